// Loading the file: what survives a restart, and what damage or odd file is passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "registry_file.h"
#include "support.h"
#include "sys_calls.h"
#include "file_fixture.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor_test::FileTest;
using plakor_test::kFile;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::Touch;
using plakor_test::WriteBytes;
using Bytes = std::vector<unsigned char>;

TEST_F(FileTest, RecordsSurviveInFileOrder) {
    Touch("z.so");
    Touch("a.so");
    Touch("m.so");
    std::string before;
    {
        CManage registry;
        for (auto [type, path] : {std::pair{2, "z.so"}, {0, "a.so"}, {1, "m.so"}, {0, "z.so"}}) {
            TDllInfo info = Record(type, path);
            ASSERT_EQ(registry.AddDllInfo(&info), 0);
        }
        ASSERT_EQ(registry.DelDllInfo(6002), 0);
        before = Listing(registry);
    }
    CManage reloaded;
    EXPECT_EQ(Listing(reloaded), before);
    EXPECT_EQ(Listing(reloaded),
              "list size = 3, all list info:\n6001    robot     z.so\n"
              "6003    motor     m.so\n6004    vision    z.so\n\n");
}

TEST_F(FileTest, BoundaryIdentifiersAndKinds) {
    WriteRecords({Record(0, "a", 6000), Record(0, "b", 60000), Record(0, "c", 5999),
                  Record(0, "d", 60001), Record(-1, "e", 6100), Record(3, "f", 6101),
                  Record(2, "g", 6102)});
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6000, 60000, 6102}));
}

TEST_F(FileTest, PathsThatDoNotFitAreSkipped) {
    WriteRecords({Record(0, "good", 6001), Record(0, "bad", 6002), Record(0, "joined", 6003)});
    Bytes bytes = ReadBytes(kFile);
    std::memset(bytes.data() + 96, 'a', 36);  // no NUL in the first part
    // A second part of 16 characters after a first of 16: 32 in all.
    char cipher[36] = {0};
    encrypt_str(cipher, "0123456789abcdef", plakor::kDefaultStringKey);
    std::memcpy(bytes.data() + 176, cipher, 36);
    std::memcpy(bytes.data() + 176 + 36, cipher, 36);
    WriteBytes(kFile, bytes);
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001}));
}

TEST_F(FileTest, DamagedFilesLoadNothing) {
    WriteRecords({Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    const Bytes good = ReadBytes(kFile);
    auto with_int = [&](std::size_t offset, int value) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<unsigned char>(value >> (8 * i));
        return b;
    };
    int key = plakor::kDefaultIntKey;
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"short header", Bytes(good.begin(), good.begin() + 15)},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"wrong magic", with_int(0, 1613)},
        {"wrong length field", with_int(4, encrypt_int(16 + 80 * 3, key))},
        {"wrong count", with_int(8, encrypt_int(3, plakor::kDefaultCountKey))},
        {"wrong check", with_int(12, encrypt_int(2 ^ 176 ^ 1, key))},
        {"count key used for length", with_int(4, encrypt_int(176, plakor::kDefaultCountKey))},
    };
    for (const Case& c : cases) {
        WriteBytes(kFile, c.bytes);
        CManage registry;
        EXPECT_TRUE(All(registry).empty()) << c.name;
    }
    WriteBytes(kFile, good);
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001, 6002}));
}

TEST_F(FileTest, RemovedPluginDroppedAndGoneAfterNextChange) {
    WriteRecords({Record(0, "a.so", 6001), Record(0, "gone.so", 6002), Record(1, "c.so", 6003)});
    ASSERT_EQ(unlink("gone.so"), 0);
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001, 6003}));
    Touch("gone.so");  // back again, but the file no longer lists it
    TDllInfo info = Record(2, "c.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(info.id, 6004);
    Bytes bytes = ReadBytes(kFile);
    plakor::DecodedImage image = plakor::DecodeImage(bytes.data(), bytes.size(), CipherKeys());
    ASSERT_EQ(image.records.size(), 3u);
    for (const auto& r : image.records) EXPECT_STRNE(r.info.filepath, "gone.so");
}

// Runs body in a child process that the alarm ends should it hang; true
// when the child exited with 0.
template <typename Body>
bool InChildWithin(unsigned seconds, Body body) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        alarm(seconds);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that is there but cannot be opened leaves the library
// uninitialised; once it can be opened again, every record is back.
TEST_F(FileTest, InitAtTheDescriptorLimitFailsAndChangesNothing) {
    WriteRecords({Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    const Bytes before = ReadBytes(kFile);
    EXPECT_TRUE(InChildWithin(60, [&] {
        // A first run, before the limit, also warms what the sanitizers
        // need descriptors for.
        if (plakor_init() != 0 || plakor_deinit() != 0) return false;
        std::vector<int> held;
        held.reserve(1 << 20);
        for (int fd; (fd = open("a.so", O_RDONLY)) >= 0;) held.push_back(fd);
        if (errno != EMFILE || held.empty()) return false;
        bool refused = plakor_init() == ERR_LOAD_FAILED && errno == EMFILE &&
                       plakor_deinit() == ERR_NOT_INITIALIZED;
        for (int fd : held) close(fd);
        bool loaded = plakor_init() == 0 && get_dll_info(6002, nullptr) == 0;
        return refused && loaded;
    }));
    EXPECT_EQ(ReadBytes(kFile), before);
    EXPECT_TRUE(Kept().empty());
}

// A FIFO where the file should be neither blocks the load nor is taken
// for a registry: nothing loads, and the first save keeps it aside.
TEST_F(FileTest, FifoAtTheFileDoesNotBlock) {
    ASSERT_EQ(mkfifo(kFile, 0644), 0);
    Touch("a.so");
    EXPECT_TRUE(InChildWithin(60, [] {
        if (plakor_init() != 0 || get_vision_dll_list(nullptr) != 0) return false;
        TDllInfo info = Record(0, "a.so");
        return add_dll_info(&info) == 0 && plakor_deinit() == 0 && plakor_init() == 0 &&
               get_dll_info(info.id, nullptr) == 0;
    }));
    struct stat st;
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat("data/plakor.dat.kept-1", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Reads only what a registry can hold: a huge file is judged by its
// header, without reading it all.
class CountingSysCalls : public plakor::SysCalls {
public:
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        ssize_t n = SysCalls::Read(fd, buf, size);
        if (n > 0) read_ += static_cast<std::size_t>(n);
        return n;
    }
    std::size_t read_ = 0;
};

TEST_F(FileTest, HugeSparseFileIsJudgedByItsHeader) {
    WriteRecords({Record(0, "a.so", 6001)});
    ASSERT_EQ(truncate(kFile, 2LL << 30), 0);  // 2 GB, sparse after the record
    CountingSysCalls sys;
    {
        CManage registry(CipherKeys(), sys);
        EXPECT_EQ(registry.LoadResult(), PLAKOR_OK);
        EXPECT_TRUE(All(registry).empty());
    }
    EXPECT_LE(sys.read_, 1u << 16);
    EXPECT_TRUE(InChildWithin(120, [] {
        return plakor_init() == 0 && get_vision_dll_list(nullptr) == 0;
    }));
}

// A file from another writer may repeat an identifier or a kind and path
// pair.  The first of each loads, the rest are dropped, and the file is
// kept aside before it is first replaced, so that nothing is lost.
TEST_F(FileTest, DuplicatesLoadOnceAndTheFileIsKept) {
    WriteRecords({Record(0, "a.so", 6001), Record(1, "b.so", 6002), Record(0, "a.so", 6003),
                  Record(2, "c.so", 6002), Record(2, "c.so", 6004), Record(1, "a.so", 6005)});
    const Bytes before = ReadBytes(kFile);
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001, 6002, 6005, 6004}));  // by kind
    TDllInfo back{};
    ASSERT_EQ(registry.GetDllInfo(6002, &back), 0);
    EXPECT_STREQ(back.filepath, "b.so");
    for (TDllInfo same : {Record(0, "a.so", 6001), Record(2, "c.so", 6004)})
        EXPECT_EQ(registry.UpdateDllInfo(&same), 0) << same.id;
    EXPECT_EQ(ReadBytes(kFile), before);  // unchanged updates write nothing
    TDllInfo moved = Record(2, "a.so", 6004);
    ASSERT_EQ(registry.UpdateDllInfo(&moved), 0);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), before);
    CManage reloaded;
    EXPECT_EQ(Listing(reloaded), Listing(registry));
}

}  // namespace

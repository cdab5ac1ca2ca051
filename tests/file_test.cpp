// The registry file: what survives a restart, and what damage is ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plakor.h"
#include "command.h"
#include "manage.h"
#include "registry_file.h"
#include "support.h"
#include "test_util.h"

namespace {

using plakor::CipherKeys;
using plakor::EncodeImage;
using plakor_test::Exists;
using plakor_test::ListDir;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using plakor_test::WriteBytes;
using Bytes = std::vector<unsigned char>;

const char* kFile = "data/plakor.dat";

class FileTest : public ::testing::Test {
protected:
    // Writes records to the file with the project's own encoder.
    void WriteRecords(const std::vector<TDllInfo>& records, bool touch = true) {
        if (touch)
            for (const TDllInfo& r : records) Touch(r.filepath);
        WriteBytes(kFile, EncodeImage(records, CipherKeys()));
    }
    static std::vector<TDllInfo> All(CManage& registry) {
        std::vector<TDllInfo> all;
        for (int type = 0; type <= 2; ++type) {
            std::vector<TDllInfo> some(static_cast<std::size_t>(registry.GetDllList(type, nullptr)));
            registry.GetDllList(type, some.data());
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    static std::vector<int> Ids(CManage& registry) {
        std::vector<int> ids;
        for (const TDllInfo& r : All(registry)) ids.push_back(r.id);
        return ids;
    }
    static std::string Listing(CManage& registry) {
        std::string text;
        plakor::Command(registry, "dir", &text);
        return text;
    }
    std::vector<std::string> Kept() {
        std::vector<std::string> kept;
        for (const std::string& name : ListDir("data"))
            if (name != "plakor.dat") kept.push_back(name);
        return kept;
    }

    ScratchDir dir_;
};

TEST_F(FileTest, EmptyRegistryWritesSixteenBytes) {
    Touch("a.so");
    CManage registry;
    TDllInfo info = Record(0, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    ASSERT_EQ(registry.DelDllInfo(info.id), 0);
    Bytes bytes = ReadBytes(kFile);
    ASSERT_EQ(bytes.size(), 16u);
    plakor::Header header = plakor::DecodeHeader(bytes.data(), bytes.size(), CipherKeys());
    EXPECT_EQ(header.verdict, plakor::HeaderVerdict::kOk);
    EXPECT_EQ(header.count, 0);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 1612);
    EXPECT_EQ(decrypt_int(static_cast<int>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 |
                                           static_cast<unsigned>(bytes[7]) << 24),
                          plakor::kDefaultIntKey),
              16);
    CManage reloaded;
    EXPECT_TRUE(All(reloaded).empty());
}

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

TEST_F(FileTest, PathsOfOneAndThirtyOneCharacters) {
    std::string longest(31, 'p');
    longest[0] = 'q';
    WriteRecords({Record(0, "x", 6001), Record(1, longest, 6002)});
    Bytes bytes = ReadBytes(kFile);
    char part[32];
    const char* key = plakor::kDefaultStringKey;
    auto at = [&](std::size_t offset) { return reinterpret_cast<const char*>(bytes.data() + offset); };
    EXPECT_EQ(decrypt_str(part, sizeof part, at(16), 36, key), 0);
    EXPECT_EQ(decrypt_str(part, sizeof part, at(16 + 36), 36, key), 1);
    EXPECT_STREQ(part, "x");
    EXPECT_EQ(decrypt_str(part, sizeof part, at(96), 36, key), 15);
    EXPECT_EQ(decrypt_str(part, sizeof part, at(96 + 36), 36, key), 16);
    CManage registry;
    TDllInfo back{};
    ASSERT_EQ(registry.GetDllInfo(6001, &back), 0);
    EXPECT_STREQ(back.filepath, "x");
    ASSERT_EQ(registry.GetDllInfo(6002, &back), 0);
    EXPECT_EQ(back.filepath, longest);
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

TEST_F(FileTest, UnchangedUpdateDoesNotTouchTheFile) {
    WriteRecords({Record(0, "a.so", 6001)});
    CManage registry;
    struct stat before;
    ASSERT_EQ(stat(kFile, &before), 0);
    TDllInfo same = Record(0, "a.so", 6001);
    EXPECT_EQ(registry.UpdateDllInfo(&same), 0);
    TDllInfo taken = Record(0, "a.so", 7000);
    EXPECT_EQ(registry.UpdateDllInfo(&taken), ERR_ALREADY_EXISTS);
    EXPECT_EQ(registry.DelDllInfo(7001), ERR_NOT_FOUND);
    struct stat after;
    ASSERT_EQ(stat(kFile, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // a save would rename a new file in
}

TEST_F(FileTest, SaveLeavesNoTemporaryFiles) {
    Touch("a.so");
    CManage registry;
    for (int type = 0; type <= 2; ++type) {
        TDllInfo info = Record(type, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
    }
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

TEST(NoDataDir, ChangesStayInMemoryAndNoDirectoryIsMade) {
    ScratchDir dir(false);
    Touch("a.so");
    CManage registry;
    TDllInfo info = Record(0, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(registry.GetDllInfo(info.id, nullptr), 0);
    EXPECT_EQ(registry.DelDllInfo(info.id), 0);
    EXPECT_FALSE(Exists("data"));
}

// A failed save returns -984 and leaves memory and file as they were.
using FailedSave = FileTest;

TEST_F(FailedSave, FileIsADirectory) {
    Touch("a.so");
    Touch("b.so");
    ASSERT_EQ(mkdir(kFile, 0755), 0);
    CManage registry;
    EXPECT_TRUE(All(registry).empty());
    TDllInfo info = Record(0, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_TRUE(All(registry).empty());
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

TEST_F(FailedSave, FileSizeLimit) {
    WriteRecords({Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    const Bytes before = ReadBytes(kFile);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Too small for three records; SIGXFSZ ignored, so write fails.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200, 200};
        setrlimit(RLIMIT_FSIZE, &limit);
        CManage registry;
        Touch("new.so");
        TDllInfo add = Record(0, "new.so");
        int rc = registry.AddDllInfo(&add);
        bool unchanged = registry.GetDllInfo(6003, nullptr) == ERR_NOT_FOUND;
        _exit(rc == ERR_SAVE_FAILED && unchanged && ReadBytes(kFile) == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(kFile), before);
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

// A file that did not load whole is kept before it is first replaced.
TEST_F(FileTest, DamagedFileIsKeptAsideAtFirstSave) {
    const Bytes junk = {1, 2, 3, 4, 5};
    WriteBytes(kFile, junk);
    Touch("a.so");
    {
        CManage registry;
        EXPECT_TRUE(Kept().empty());  // loading alone keeps nothing
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        ASSERT_EQ(registry.DelDllInfo(info.id), 0);  // only the first save keeps
    }
    EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1"}));
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);

    const Bytes junk2 = {9, 9};
    WriteBytes(kFile, junk2);
    {
        CManage registry;
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
    }
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-2"), junk2);
}

TEST_F(FileTest, FileWithSkippedRecordIsKept) {
    WriteRecords({Record(0, "a.so", 6001), Record(0, "b.so", 5999)});
    const Bytes before = ReadBytes(kFile);
    CManage registry;
    TDllInfo info = Record(1, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), before);
}

TEST_F(FileTest, WholeFileIsNotKept) {
    WriteRecords({Record(0, "a.so", 6001)});
    CManage registry;
    TDllInfo info = Record(1, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_TRUE(Kept().empty());
}

// The cipher keys as settings.
class KeySettings : public plakor_test::LibraryTest {
protected:
    void SetUp() override { dir_ = new ScratchDir(); }
    void TearDown() override {
        for (const char* name : {"PLAKOR_STRING_KEY", "PLAKOR_INT_KEY", "PLAKOR_COUNT_KEY"})
            unsetenv(name);
        plakor_test::LibraryTest::TearDown();
    }
};

TEST_F(KeySettings, MalformedKeysLeaveLibraryUninitialised) {
    const char* cases[][2] = {
        {"PLAKOR_STRING_KEY", ""},         {"PLAKOR_INT_KEY", ""},
        {"PLAKOR_INT_KEY", "12x"},         {"PLAKOR_INT_KEY", "4294967296"},
        {"PLAKOR_COUNT_KEY", " 5"},        {"PLAKOR_COUNT_KEY", "-2147483649"},
    };
    WriteBytes(kFile, {7, 7, 7});
    for (auto& c : cases) {
        setenv(c[0], c[1], 1);
        EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM) << c[0] << "=" << c[1];
        EXPECT_EQ(plakor_deinit(), ERR_NOT_INITIALIZED);
        unsetenv(c[0]);
    }
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

// Each setting chooses its key: a file written with a set of keys loads
// exactly when the settings name those keys (unset means the default).
TEST_F(KeySettings, EachSettingChoosesItsKey) {
    struct Case {
        const char* string_key;
        const char* int_key;
        const char* count_key;
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"quarbendifol", "527304816", "918273645"},
        {"another key", nullptr, nullptr},
        {nullptr, "-17", nullptr},
        {nullptr, nullptr, "123456"},
    };
    Touch("a.so");
    for (const Case& written : cases) {
        CipherKeys keys;
        ASSERT_TRUE(plakor::ParseCipherKeys(written.string_key, written.int_key,
                                            written.count_key, &keys));
        WriteBytes(kFile, EncodeImage({Record(0, "a.so", 6001)}, keys));
        for (const Case& set : cases) {
            const char* names[] = {"PLAKOR_STRING_KEY", "PLAKOR_INT_KEY", "PLAKOR_COUNT_KEY"};
            const char* values[] = {set.string_key, set.int_key, set.count_key};
            for (int i = 0; i < 3; ++i) {
                if (values[i] != nullptr) setenv(names[i], values[i], 1);
                else unsetenv(names[i]);
            }
            CipherKeys chosen;
            ASSERT_TRUE(plakor::ParseCipherKeys(set.string_key, set.int_key, set.count_key,
                                                &chosen));
            bool same = chosen.string_key == keys.string_key && chosen.int_key == keys.int_key &&
                        chosen.count_key == keys.count_key;
            ASSERT_EQ(plakor_init(), 0);
            EXPECT_EQ(get_dll_info(6001, nullptr), same ? 0 : ERR_NOT_FOUND)
                << (written.string_key ? written.string_key : "-") << " read with "
                << (set.string_key ? set.string_key : "-") << ", "
                << (set.int_key ? set.int_key : "-") << ", "
                << (set.count_key ? set.count_key : "-");
            ASSERT_EQ(plakor_deinit(), 0);
        }
    }
}

TEST_F(KeySettings, OwnKeysRoundTripAndOtherKeysCannotRead) {
    setenv("PLAKOR_STRING_KEY", "another secret", 1);
    setenv("PLAKOR_INT_KEY", "-17", 1);
    setenv("PLAKOR_COUNT_KEY", "4000000000", 1);  // out of range: rejected
    EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM);
    setenv("PLAKOR_COUNT_KEY", "123456", 1);
    ASSERT_EQ(plakor_init(), 0);
    int id = Add(1, "m.so");
    Restart();
    EXPECT_EQ(get_dll_info(id, nullptr), 0);
    const Bytes written = ReadBytes(kFile);
    ASSERT_EQ(plakor_deinit(), 0);

    // The default keys cannot read it: empty registry, file kept at first save.
    unsetenv("PLAKOR_STRING_KEY");
    unsetenv("PLAKOR_INT_KEY");
    unsetenv("PLAKOR_COUNT_KEY");
    ASSERT_EQ(plakor_init(), 0);
    EXPECT_EQ(get_motor_dll_list(nullptr), 0);
    EXPECT_EQ(ReadBytes(kFile), written);
    Add(0, "v.so");
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), written);
}

}  // namespace

namespace {

// Every save removes every temporary file of an earlier save, however
// recent and whatever process its name says made it: only the holder of
// the directory lock makes them.  Other files are left alone.
TEST_F(FileTest, TemporaryFilesAreRemovedAtEverySave) {
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    auto temp = [](pid_t pid, int n) {
        return "data/.plakor.dat." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
    };
    const std::string running = temp(getppid(), 0);
    const std::string random = "data/.plakor.dat.0123456789abcdef.tmp";
    const std::string other = "data/plakor.notes.tmp";
    for (const std::string& path : {temp(dead, 0), running, random, other}) Touch(path);
    Touch("a.so");
    CManage registry;
    EXPECT_TRUE(Exists(temp(dead, 0)));  // loading removes nothing
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE(save);
        Touch(temp(dead, save));  // just left by a killed process
        TDllInfo info = Record(save, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        EXPECT_FALSE(Exists(temp(dead, 0)));
        EXPECT_FALSE(Exists(temp(dead, save)));
        EXPECT_FALSE(Exists(running));
        EXPECT_FALSE(Exists(random));
        EXPECT_TRUE(Exists(other));
    }
}

// A process killed after it kept the file aside and before its rename
// leaves the file in place and its kept copy: the next save does not keep
// the same file again, whether the copy is a link or a copy of it.
TEST_F(FileTest, FileIsKeptAsideOnce) {
    const Bytes junk = {1, 2, 3, 4, 5};
    Touch("a.so");
    enum Earlier { kLink, kCopy, kOtherFile };
    for (Earlier earlier : {kLink, kCopy, kOtherFile}) {
        SCOPED_TRACE(earlier);
        WriteBytes(kFile, junk);
        for (const std::string& name : Kept()) unlink(("data/" + name).c_str());
        if (earlier == kLink) {
            ASSERT_EQ(link(kFile, "data/plakor.dat.kept-1"), 0);
        } else {
            WriteBytes("data/plakor.dat.kept-1", earlier == kCopy ? junk : Bytes{1, 2, 3, 4, 6});
        }
        CManage registry;
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        if (earlier == kOtherFile) {
            EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1", "plakor.dat.kept-2"}));
            EXPECT_EQ(ReadBytes("data/plakor.dat.kept-2"), junk);
        } else {
            EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1"}));
            EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);
        }
    }
}

}  // namespace

namespace {

// After every kind of change, at the front, middle and end, the file holds
// exactly the image of the list in memory.
TEST_F(FileTest, FileIsTheImageOfTheListAfterEveryChange) {
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) Touch(path);
    CManage registry;
    auto expect_file_matches = [&](const char* step) {
        std::vector<TDllInfo> list;
        std::string listing;
        plakor::Command(registry, "dir", &listing);
        for (int id = 6000; id <= 6010; ++id) {
            TDllInfo info{};
            if (registry.GetDllInfo(id, &info) == 0) list.push_back(info);
        }
        EXPECT_EQ(ReadBytes(kFile), EncodeImage(list, CipherKeys())) << step;
        CManage reloaded;
        EXPECT_EQ(Listing(reloaded), listing) << step;
    };
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) {
        TDllInfo info = Record(1, path);
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        expect_file_matches(path);
    }
    for (TDllInfo info : {Record(0, "b.so", 6001), Record(2, "a.so", 6003), Record(0, "c.so", 6004)}) {
        ASSERT_EQ(registry.UpdateDllInfo(&info), 0) << info.id;
        expect_file_matches("update");
    }
    for (int id : {6002, 6001, 6004}) {
        ASSERT_EQ(registry.DelDllInfo(id), 0);
        expect_file_matches("del");
    }
    TDllInfo again = Record(0, "d.so");
    ASSERT_EQ(registry.AddDllInfo(&again), 0);
    expect_file_matches("add after deletes");
}

}  // namespace

namespace {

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

}  // namespace

namespace {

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

namespace {

// A save keeps the permission bits and, where the process may, the owner
// of the file it replaces.
TEST_F(FileTest, SaveKeepsModeAndOwner) {
    Touch("a.so");
    for (mode_t mode : {0600, 0640, 0444, 0604}) {
        SCOPED_TRACE(mode);
        // A new file each time: a user other than root cannot write over
        // the read-only file of the turn before.
        unlink(kFile);
        WriteRecords({Record(0, "a.so", 6001)});
        ASSERT_EQ(chmod(kFile, mode), 0);
        bool chowned = chown(kFile, 4321, 4322) == 0;  // only as root
        CManage registry;
        TDllInfo info = Record(1, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        struct stat st;
        ASSERT_EQ(stat(kFile, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (chowned) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
}

// A symbolic link at data/plakor.dat is read through, but never replaced
// by a regular file: changes fail with ERR_SAVE_FAILED and change nothing.
TEST_F(FileTest, SymlinkedFileLoadsButIsNotReplaced) {
    WriteRecords({Record(0, "a.so", 6001)});
    ASSERT_EQ(rename(kFile, "real.dat"), 0);
    ASSERT_EQ(symlink("../real.dat", kFile), 0);
    const Bytes before = ReadBytes("real.dat");
    CManage registry;
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001}));
    TDllInfo info = Record(1, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_EQ(registry.DelDllInfo(6001), ERR_SAVE_FAILED);
    EXPECT_EQ(Ids(registry), (std::vector<int>{6001}));
    struct stat st;
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes("real.dat"), before);
    EXPECT_EQ(ListDir("data"), (std::vector<std::string>{"plakor.dat"}));
}

}  // namespace

namespace {

// A registry file written once with the default keys and committed, its
// bytes listed in docs/file-format.md.  The loader must read it and the
// saver reproduce it byte for byte, so that an encoder and a decoder that
// are wrong the same way cannot pass.
const std::vector<TDllInfo>& KnownRecords() {
    static const std::vector<TDllInfo> records = {
        Record(0, "a.so", 6001), Record(1, "plugins/arm.so", 6002), Record(2, "r", 6000)};
    return records;
}

Bytes KnownFile() { return ReadBytes(std::string(PLAKOR_TEST_DATA) + "/known-registry.dat"); }

TEST(KnownAnswer, DecoderReadsTheCommittedFile) {
    const Bytes known = KnownFile();
    ASSERT_EQ(known.size(), 256u);
    plakor::DecodedImage image = plakor::DecodeImage(known.data(), known.size(), CipherKeys());
    ASSERT_EQ(image.header.verdict, plakor::HeaderVerdict::kOk);
    ASSERT_EQ(image.records.size(), KnownRecords().size());
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        EXPECT_EQ(image.records[i].verdict, plakor::RecordVerdict::kOk) << i;
        EXPECT_TRUE(plakor_test::SameRecord(image.records[i].info, KnownRecords()[i])) << i;
    }
}

TEST(KnownAnswer, EncoderWritesTheCommittedFile) {
    EXPECT_EQ(EncodeImage(KnownRecords(), CipherKeys()), KnownFile());
}

TEST_F(FileTest, LibraryLoadsAndSavesTheCommittedFile) {
    const Bytes known = KnownFile();
    WriteBytes(kFile, known);
    for (const TDllInfo& r : KnownRecords()) Touch(r.filepath);
    CManage registry;
    for (const TDllInfo& r : KnownRecords()) {
        TDllInfo back{};
        ASSERT_EQ(registry.GetDllInfo(r.id, &back), 0) << r.id;
        EXPECT_TRUE(plakor_test::SameRecord(back, r)) << r.id;
    }
    // One save of the whole list and one of a change to it, back to the
    // same registry.
    TDllInfo extra = Record(0, "r");
    ASSERT_EQ(registry.AddDllInfo(&extra), 0);
    ASSERT_EQ(registry.DelDllInfo(extra.id), 0);
    EXPECT_EQ(ReadBytes(kFile), known);
}

}  // namespace

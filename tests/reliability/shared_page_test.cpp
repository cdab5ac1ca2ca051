// The page the processes of one registry share: a read makes no system
// call while no change committed, sees another process's change at once,
// and a page that is missing, damaged, foreign or untrusted only costs the
// reads their stat again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manage.h"
#include "paths.h"
#include "registry_file.h"
#include "shared_page.h"
#include "sys_calls.h"
#include "host_process.h"
#include "test_util.h"

namespace {

using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Counts the stats of the registry file; can make the page unavailable.
class CountingSysCalls : public plakor::SysCalls {
public:
    int Fstatat(int dir, const char* path, struct stat* st, int flags) override {
        ++stats;
        return SysCalls::Fstatat(dir, path, st, flags);
    }
    int ShmOpen(const char* name, int flags, mode_t mode) override {
        if (no_page) {
            errno = ENOENT;
            return -1;
        }
        return SysCalls::ShmOpen(name, flags, mode);
    }
    std::atomic<int> stats{0};
    bool no_page = false;
};

std::string PagePath() {
    struct stat st;
    if (stat(plakor::kDataDir, &st) != 0) return std::string();
    return std::string("/dev/shm") + plakor::SharedPage::NameOf(st).text;
}

// A look interval no test outlasts: only the page tells of a change.
constexpr int kHour = 60 * 60 * 1000;

bool Holds(CManage& registry, int id) { return registry.GetDllInfo(id, nullptr) == PLAKOR_OK; }

// Reads until registry holds id, for at most a few seconds: a bound for a
// loaded machine, far beyond the look interval.
bool SeenSoon(CManage& registry, int id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Holds(registry, id)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SharedPage, ReadsMakeNoSystemCallWhileNothingChanged) {
    ScratchDir dir;
    Touch("a.so");
    CountingSysCalls sys;
    CManage registry(plakor::CipherKeys(), sys, 5000, kHour);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    ASSERT_FALSE(PagePath().empty());
    ASSERT_TRUE(Holds(registry, info.id));
    sys.stats = 0;
    constexpr int kReads = 10000;
    for (int i = 0; i < kReads; ++i) ASSERT_TRUE(Holds(registry, info.id));
    EXPECT_EQ(sys.stats.load(), 0);
}

// Another process's change, acknowledged before the read began, is seen by
// that very read: its change moved the page before it returned.
TEST(SharedPage, AnotherProcesssChangeIsSeenByTheNextRead) {
    ScratchDir dir;
    for (int i = 0; i < 40; ++i) Touch("p/" + std::to_string(i) + ".so");
    CManage registry(plakor::CipherKeys(), plakor::PosixSysCalls(), 5000, kHour);
    TDllInfo first = Record(DLL_TYPE_VISION, "p/0.so");
    ASSERT_EQ(registry.AddDllInfo(&first), PLAKOR_OK);
    for (int i = 1; i < 40; ++i) {
        ASSERT_TRUE(Holds(registry, first.id));  // a look, just before
        pid_t pid = fork();
        if (pid == 0) {
            alarm(plakor_reliability::kAlarmSeconds);
            CManage other;
            TDllInfo info = Record(DLL_TYPE_MOTOR, "p/" + std::to_string(i) + ".so");
            _exit(other.AddDllInfo(&info) == PLAKOR_OK ? 0 : 1);
        }
        ASSERT_TRUE(plakor_reliability::ChildSucceeded(pid));
        EXPECT_EQ(registry.GetMotorDllList(nullptr), i) << "change " << i;
    }
}

TEST(SharedPage, AFileReplacedByHandIsSeenWithinTheLookInterval) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    CManage registry;
    TDllInfo a = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&a), PLAKOR_OK);
    ASSERT_TRUE(Holds(registry, a.id));
    const std::vector<TDllInfo> records = {a, Record(DLL_TYPE_MOTOR, "b.so", 7000)};
    plakor_test::WriteBytes("data/next", plakor::EncodeImage(records, plakor::CipherKeys()));
    ASSERT_EQ(rename("data/next", plakor::kDataFile), 0);
    EXPECT_TRUE(SeenSoon(registry, 7000));
}

// Each way the page can be unfit; with each, a change of one registry is
// still seen by the other's next read, or soon after when the reader keeps
// the page it had, and nothing is lost.
TEST(SharedPage, AnUnfitPageCostsOnlyAStat) {
    struct Case {
        const char* name;
        std::function<void(const std::string& page)> spoil;
        bool no_page;
        bool seen_at_once;
    };
    const Case cases[] = {
        {"missing (no shared memory)", [](const std::string&) {}, true, true},
        {"removed while in use", [](const std::string& page) { unlink(page.c_str()); }, false,
         false},
        {"damaged",
         [](const std::string& page) {
             int fd = open(page.c_str(), O_WRONLY);
             (void)!write(fd, "garbage!", 8);
             close(fd);
         },
         false, true},
        {"made by another build",
         [](const std::string& page) {
             int fd = open(page.c_str(), O_WRONLY);
             const std::uint32_t version = 99;
             (void)!pwrite(fd, &version, sizeof version, 8);
             close(fd);
         },
         false, true},
        // By a trusted hand (only the owner may chmod): the page mapped
        // before stays in use.
        {"writable by others", [](const std::string& page) { chmod(page.c_str(), 0666); }, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Touch("a.so");
        Touch("b.so");
        Touch("c.so");
        CountingSysCalls sys;
        sys.no_page = c.no_page;
        CManage first(plakor::CipherKeys(), sys);
        TDllInfo a = Record(DLL_TYPE_VISION, "a.so");
        ASSERT_EQ(first.AddDllInfo(&a), PLAKOR_OK);
        c.spoil(PagePath());
        CManage second(plakor::CipherKeys(), sys);
        TDllInfo b = Record(DLL_TYPE_MOTOR, "b.so");
        ASSERT_EQ(second.AddDllInfo(&b), PLAKOR_OK);
        if (c.seen_at_once) {
            EXPECT_TRUE(Holds(first, b.id));
        }
        EXPECT_TRUE(SeenSoon(first, b.id));
        TDllInfo c3 = Record(DLL_TYPE_ROBOT, "c.so");
        ASSERT_EQ(first.AddDllInfo(&c3), PLAKOR_OK);
        EXPECT_TRUE(SeenSoon(second, c3.id));
        CManage fresh;
        EXPECT_EQ(fresh.GetDllList(DLL_TYPE_VISION, nullptr) +
                      fresh.GetDllList(DLL_TYPE_MOTOR, nullptr) +
                      fresh.GetDllList(DLL_TYPE_ROBOT, nullptr),
                  3);
    }
}

// Reads the registry file's bytes through pread, counting them.
class CountingReads : public plakor::SysCalls {
public:
    ssize_t Pread(int fd, void* buf, std::size_t size, off_t offset) override {
        ssize_t n = SysCalls::Pread(fd, buf, size, offset);
        if (n > 0) bytes += static_cast<std::size_t>(n);
        return n;
    }
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        ssize_t n = SysCalls::Read(fd, buf, size);
        if (n > 0) bytes += static_cast<std::size_t>(n);
        return n;
    }
    std::size_t bytes = 0;
};

// A reader a few changes behind another process reads only the records
// those changes spliced in, as the page tells them, and then holds what a
// fresh load holds.
TEST(SharedPage, AReaderAFewChangesBehindReadsOnlyWhatChanged) {
    ScratchDir dir;
    constexpr int kRecords = 5000;
    std::vector<TDllInfo> records;
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(Record(i % 3, "p/" + std::to_string(i) + ".so", 6001 + i));
        Touch(records.back().filepath);
    }
    plakor_test::WriteBytes(plakor::kDataFile, plakor::EncodeImage(records, plakor::CipherKeys()));
    for (const char* name : {"n0.so", "n1.so", "n2.so"}) Touch(std::string("p/") + name);
    CountingReads sys;
    CManage reader(plakor::CipherKeys(), sys, 5000, kHour);
    CManage writer;
    TDllInfo first = Record(DLL_TYPE_VISION, "p/n0.so");
    ASSERT_EQ(writer.AddDllInfo(&first), PLAKOR_OK);  // makes the page
    ASSERT_TRUE(Holds(reader, first.id));              // the reader catches up once
    TDllInfo second = Record(DLL_TYPE_MOTOR, "p/n1.so");
    ASSERT_EQ(writer.AddDllInfo(&second), PLAKOR_OK);
    TDllInfo moved = records[17];
    moved.type = DLL_TYPE_ROBOT;
    std::strcpy(moved.filepath, "p/n2.so");
    ASSERT_EQ(writer.UpdateDllInfo(&moved), PLAKOR_OK);
    ASSERT_EQ(writer.DelDllInfo(records[4000].id), PLAKOR_OK);
    sys.bytes = 0;
    ASSERT_TRUE(Holds(reader, second.id));
    const std::size_t file_bytes = plakor_test::ReadBytes(plakor::kDataFile).size();
    EXPECT_LT(sys.bytes, file_bytes / 4) << "read " << sys.bytes << " of " << file_bytes;
    std::vector<TDllInfo> held(kRecords + 2);
    std::vector<TDllInfo> fresh(kRecords + 2);
    std::size_t held_count = held.size();
    std::size_t fresh_count = fresh.size();
    ASSERT_EQ(reader.ExportDllList(held.data(), held.size(), &held_count), PLAKOR_OK);
    CManage fresh_load;
    ASSERT_EQ(fresh_load.ExportDllList(fresh.data(), fresh.size(), &fresh_count), PLAKOR_OK);
    ASSERT_EQ(held_count, fresh_count);
    for (std::size_t i = 0; i < held_count; ++i)
        EXPECT_TRUE(plakor_test::SameRecord(held[i], fresh[i])) << i;
}

// data/ read-only: a change fails, the page it took does not move, and the
// other registry's reads stay with the file there.
TEST(SharedPage, AChangeRefusedByAReadOnlyDataMovesNothing) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    struct ReadOnlyData : CountingSysCalls {
        int Openat(int dir, const char* path, int flags, mode_t mode) override {
            if (read_only && (flags & O_CREAT) != 0) {
                errno = EROFS;
                return -1;
            }
            return SysCalls::Openat(dir, path, flags, mode);
        }
        bool read_only = false;
    } sys;
    CManage writer(plakor::CipherKeys(), sys, 5000, kHour);
    CManage reader(plakor::CipherKeys(), plakor::PosixSysCalls(), 5000, kHour);
    TDllInfo a = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(writer.AddDllInfo(&a), PLAKOR_OK);
    ASSERT_TRUE(Holds(reader, a.id));
    struct stat st;
    ASSERT_EQ(stat(plakor::kDataDir, &st), 0);
    std::unique_ptr<plakor::SharedPage> page =
        plakor::SharedPage::Open(plakor::PosixSysCalls(), st, false);
    ASSERT_NE(page, nullptr);
    const std::uint64_t before = page->Sequence();
    sys.read_only = true;
    TDllInfo b = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(writer.AddDllInfo(&b), ERR_SAVE_FAILED);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(page->Sequence(), before);
    EXPECT_TRUE(Holds(reader, a.id));
    EXPECT_EQ(reader.GetMotorDllList(nullptr), 0);
}

}  // namespace

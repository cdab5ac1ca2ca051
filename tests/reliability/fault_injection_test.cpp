// Saves whose system calls fail one at a time: every failure is reported,
// undone in memory, and leaves the previous file loadable.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "plakor.h"
#include "paths.h"
#include "sys_calls.h"
#include "command.h"
#include "manage.h"
#include "registry_file.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::Snapshot;
using plakor_reliability::StrayFiles;
using plakor_reliability::Take;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

// Makes call number fail_at (counted from 1 after Arm) fail with error;
// when persistent, every call after it fails too.  With only set, just
// the calls of that name are counted and failed.
class FailingSysCalls : public plakor::SysCalls {
public:
    void Arm(int fail_at, bool persistent = false, int error = EIO,
             const char* only = nullptr) {
        fail_at_ = fail_at;
        fail_at_armed_ = fail_at;
        persistent_ = persistent;
        error_ = error;
        only_ = only;
        calls_.clear();
        failed_.clear();
        failed_read_only_close_ = false;
    }
    // Stops failing and counting; what was recorded stays.
    void Disarm() { fail_at_ = 0; }
    // Every link fails with error, as on a file system without hard links.
    void WithoutLinks(int error) { link_error_ = error; }
    const std::vector<std::string>& calls() const { return calls_; }
    const std::string& failed() const { return failed_; }
    // The failed call was the close of a descriptor opened for reading.
    bool failed_read_only_close() const { return failed_read_only_close_; }
    std::size_t failed_at() const { return static_cast<std::size_t>(fail_at_armed_); }

    int Openat(int dir, const char* path, int flags, mode_t mode) override {
        if (Fail("open")) return -1;
        int fd = SysCalls::Openat(dir, path, flags, mode);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY) read_only_.insert(fd);
        return fd;
    }
    ssize_t Read(int fd, void* buf, std::size_t size) override {
        return Fail("read") ? -1 : SysCalls::Read(fd, buf, size);
    }
    ssize_t Write(int fd, const void* buf, std::size_t size) override {
        return Fail("write") ? -1 : SysCalls::Write(fd, buf, size);
    }
    int Fstat(int fd, struct stat* st) override {
        return Fail("fstat") ? -1 : SysCalls::Fstat(fd, st);
    }
    int Fstatat(int dir, const char* path, struct stat* st, int flags) override {
        return Fail(flags & AT_SYMLINK_NOFOLLOW ? "lstat" : "stat")
                   ? -1
                   : SysCalls::Fstatat(dir, path, st, flags);
    }
    int Fchmod(int fd, mode_t mode) override {
        return Fail("fchmod") ? -1 : SysCalls::Fchmod(fd, mode);
    }
    int Fchown(int fd, uid_t owner, gid_t group) override {
        return Fail("fchown") ? -1 : SysCalls::Fchown(fd, owner, group);
    }
    int Fsync(int fd) override { return Fail("fsync") ? -1 : SysCalls::Fsync(fd); }
    int Close(int fd) override {
        bool read_only = read_only_.erase(fd) > 0;
        // A failed close still releases the descriptor, as on Linux.
        if (!Fail("close")) return SysCalls::Close(fd);
        if (calls_.size() == static_cast<std::size_t>(fail_at_))
            failed_read_only_close_ = read_only;
        SysCalls::Close(fd);
        errno = EIO;
        return -1;
    }
    int Renameat(int from_dir, const char* from, int to_dir, const char* to,
                 unsigned flags) override {
        return Fail("rename") ? -1 : SysCalls::Renameat(from_dir, from, to_dir, to, flags);
    }
    int Linkat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (Fail("link")) return -1;
        if (link_error_ == 0) return SysCalls::Linkat(from_dir, from, to_dir, to);
        errno = link_error_;
        return -1;
    }
    int Unlinkat(int dir, const char* path) override {
        return Fail("unlink") ? -1 : SysCalls::Unlinkat(dir, path);
    }
    int Flock(int fd, int operation) override {
        return Fail("flock") ? -1 : SysCalls::Flock(fd, operation);
    }

private:
    bool Fail(const char* name) {
        if (fail_at_ == 0 || (only_ != nullptr && std::strcmp(only_, name) != 0))
            return false;
        calls_.push_back(name);
        int n = static_cast<int>(calls_.size());
        if (n < fail_at_ || (n > fail_at_ && !persistent_)) return false;
        if (n == fail_at_) failed_ = name;
        errno = error_;
        return true;
    }

    int fail_at_ = 0;
    std::set<int> read_only_;
    bool failed_read_only_close_ = false;
    int fail_at_armed_ = 0;
    bool persistent_ = false;
    int error_ = EIO;
    const char* only_ = nullptr;
    int link_error_ = 0;
    std::vector<std::string> calls_;
    std::string failed_;
};

// Writes at most a few bytes per call; every other write and every other
// sync is interrupted.
class ChoppySysCalls : public plakor::SysCalls {
public:
    ssize_t Write(int fd, const void* buf, std::size_t size) override {
        if (++writes_ % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        return SysCalls::Write(fd, buf, size < 7 ? size : 7);
    }
    int Fsync(int fd) override {
        if (++syncs_ % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return SysCalls::Fsync(fd);
    }

private:
    int writes_ = 0;
    int syncs_ = 0;
};

struct Change {
    const char* name;
    std::function<int(CManage&)> run;
};

const std::vector<Change>& Changes() {
    static const std::vector<Change> changes = {
        {"add",
         [](CManage& r) {
             TDllInfo info = Record(DLL_TYPE_ROBOT, "new/e.so");
             return r.AddDllInfo(&info);
         }},
        {"update",
         [](CManage& r) {
             TDllInfo info = Record(DLL_TYPE_VISION, "new/e.so", 6002);
             return r.UpdateDllInfo(&info);
         }},
        {"delete", [](CManage& r) { return r.DelDllInfo(6002); }},
        {"delete first", [](CManage& r) { return r.DelDllInfo(6001); }},
        {"command add",
         [](CManage& r) {
             std::string text;
             return plakor::Command(r, "add 1,new/e.so", &text);
         }},
        {"command del",
         [](CManage& r) {
             std::string text;
             return plakor::Command(r, "del 6003", &text);
         }},
        // Keeps the record another process adds in ReloadFault (6006).
        {"import",
         [](CManage& r) {
             const std::vector<TDllInfo> records = {Record(DLL_TYPE_ROBOT, "new/e.so", 6010),
                                                    Record(DLL_TYPE_VISION, "a.so", 6001),
                                                    Record(DLL_TYPE_MOTOR, "other/x.so", 6006)};
             std::size_t bad = 0;
             return r.ImportDllList(records.data(), records.size(), &bad);
         }},
    };
    return changes;
}

// The registry file a test starts from.  A damaged one holds a record
// whose plug-in file is gone, so it does not load whole and the first
// save keeps it aside before replacing it.
Bytes WriteStartingFile(bool damaged) {
    std::vector<TDllInfo> records = {
        Record(DLL_TYPE_VISION, "a.so", 6001), Record(DLL_TYPE_MOTOR, "lib/b.so", 6002),
        Record(DLL_TYPE_ROBOT, "c.so", 6003), Record(DLL_TYPE_VISION, "d.so", 6005)};
    for (const TDllInfo& r : records) Touch(r.filepath);
    Touch("new/e.so");
    Touch("other/x.so");
    if (damaged) records.insert(records.begin() + 1, Record(DLL_TYPE_MOTOR, "gone.so", 6004));
    Bytes image = plakor::EncodeImage(records, plakor::CipherKeys());
    plakor_test::WriteBytes(plakor::kDataFile, image);
    return image;
}

std::vector<std::string> KeptCopies() {
    std::vector<std::string> kept;
    for (const std::string& name : plakor_test::ListDir(plakor::kDataDir))
        if (name.rfind("plakor.dat.kept-", 0) == 0) kept.push_back(name);
    return kept;
}

// The starting bytes are still on disk: in place, or as the kept copy.
::testing::AssertionResult StartingBytesSurvive(const Bytes& start) {
    if (ReadBytes(plakor::kDataFile) == start) return ::testing::AssertionSuccess();
    for (const std::string& name : KeptCopies())
        if (ReadBytes(std::string(plakor::kDataDir) + "/" + name) == start)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the starting file is lost";
}

std::string Trace(const FailingSysCalls& sys) {
    std::string trace;
    for (const std::string& call : sys.calls()) trace += call + " ";
    return trace;
}

// Between the new file's sync and its rename, the save opens the file
// again for reading, to keep that descriptor instead of the one it wrote
// through: a call of that failing costs only the swap.
bool FailedInReadOnlyReopen(const std::vector<std::string>& c, std::size_t failed) {
    auto in_reopen = [](const std::string& call) {
        return call == "open" || call == "fstat" || call == "close";
    };
    if (failed >= c.size() || !in_reopen(c[failed])) return false;
    std::size_t before = failed;
    while (before > 0 && in_reopen(c[before - 1])) --before;
    std::size_t after = failed + 1;
    while (after < c.size() && in_reopen(c[after])) ++after;
    return before >= 2 && c[before - 1] == "fsync" && c[before - 2] == "write" &&
           after < c.size() && c[after] == "rename";
}

// A call that fails once the new file is in place and its directory
// synced loses nothing: the change then stands.
bool HarmlessFailure(const FailingSysCalls& sys) {
    // Nothing written depends on closing what was only read.
    if (sys.failed_read_only_close()) return true;
    const std::vector<std::string>& c = sys.calls();
    const std::size_t failed = c.size() < sys.failed_at() ? c.size() : sys.failed_at() - 1;
    for (std::size_t i = 0; i + 1 < failed; ++i)
        if (c[i] == "rename" && c[i + 1] == "fsync") return true;
    return FailedInReadOnlyReopen(c, failed);
}

// After a failed save, memory and disk hold what they held before.
void ExpectNothingChanged(CManage& registry, const Snapshot& before, const Bytes& start,
                          bool damaged) {
    EXPECT_EQ(Take(registry), before);
    EXPECT_TRUE(StartingBytesSurvive(start));
    std::vector<TDllInfo> on_disk;
    if (!damaged) {
        EXPECT_TRUE(FileLoadsWhole(&on_disk));
    }
    CManage fresh;
    EXPECT_EQ(Take(fresh), before);
}

// The same change, without the fault, goes through and is kept; a file
// that did not load whole is kept aside exactly once.
void ExpectRetryKept(const Change& change, CManage& registry, const Snapshot& before,
                     const Bytes& start, bool damaged) {
    EXPECT_EQ(change.run(registry), PLAKOR_OK);
    EXPECT_NE(Take(registry), before);
    std::vector<TDllInfo> on_disk;
    EXPECT_TRUE(FileLoadsWhole(&on_disk));
    CManage fresh;
    EXPECT_EQ(Take(fresh), Take(registry));
    EXPECT_TRUE(StrayFiles().empty());
    if (damaged) {
        EXPECT_EQ(KeptCopies().size(), 1u);
        EXPECT_TRUE(StartingBytesSurvive(start));
    }
}

// Runs the change with call fail_at failing; false once the save made
// fewer calls than that, so that nothing failed.
bool RunFailingAt(const Change& change, bool damaged, int fail_at, int link_error = 0) {
    SCOPED_TRACE(std::string(change.name) + (damaged ? ", damaged file" : "") +
                 ", failing call " + std::to_string(fail_at) +
                 (link_error != 0 ? std::string(", link fails with ") + std::strerror(link_error)
                                  : std::string()));
    ScratchDir dir;
    Bytes start = WriteStartingFile(damaged);
    FailingSysCalls sys;
    sys.WithoutLinks(link_error);
    CManage registry(plakor::CipherKeys(), sys);
    Snapshot before = Take(registry);

    sys.Arm(fail_at);
    int result = change.run(registry);
    sys.Disarm();
    if (sys.failed().empty()) {
        EXPECT_EQ(result, PLAKOR_OK);
        return false;
    }
    SCOPED_TRACE("calls: " + Trace(sys));
    EXPECT_TRUE(StrayFiles().empty()) << StrayFiles().front();
    EXPECT_LE(KeptCopies().size(), 1u);
    if (result == PLAKOR_OK) {
        EXPECT_TRUE(HarmlessFailure(sys)) << "failed " << sys.failed();
        return true;
    }
    EXPECT_EQ(result, ERR_SAVE_FAILED) << "failed " << sys.failed();
    ExpectNothingChanged(registry, before, start, damaged);
    ExpectRetryKept(change, registry, before, start, damaged);
    return true;
}

class FaultInjection : public ::testing::TestWithParam<bool> {};

TEST_P(FaultInjection, EveryFailingCallOfASaveIsUndone) {
    const bool damaged = GetParam();
    for (const Change& change : Changes()) {
        int fail_at = 1;
        while (RunFailingAt(change, damaged, fail_at) && !HasFailure()) ++fail_at;
        // Each save makes at least: open dir, open, write, fsync, close,
        // rename, fsync dir, close dir.
        EXPECT_GE(fail_at, 9) << change.name;
    }
}

// Without hard links the file is copied to its kept name; each call of
// that copy may fail as well.
TEST(FaultInjectionWithoutLinks, DamagedFileIsCopiedAsideAndEveryFailureUndone) {
    for (int link_error : {EPERM, EXDEV, ENOTSUP}) {
        const Change& change = Changes().front();
        int fail_at = 1;
        while (RunFailingAt(change, true, fail_at, link_error) && !HasFailure()) ++fail_at;
        // The copy adds at least: open, fstat, open, read, write, fsync, close.
        EXPECT_GE(fail_at, 15) << std::strerror(link_error);
    }
}

INSTANTIATE_TEST_SUITE_P(StartingFile, FaultInjection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Damaged" : "Whole";
                         });

// A fault that lasts from one call of a save on, as when the disk turns
// read-only in the middle of it.  Whatever the call returns, memory and a
// fresh load agree once the fault is gone.
TEST(PersistentFault, RegistryAndFileAgreeWhereverTheFaultStarts) {
    for (const Change& change : Changes()) {
        for (int fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(std::string(change.name) + ", failing from call " +
                         std::to_string(fail_at));
            ScratchDir dir;
            WriteStartingFile(false);
            FailingSysCalls sys;
            CManage registry(plakor::CipherKeys(), sys);
            Snapshot before = Take(registry);
            sys.Arm(fail_at, true);
            int result = change.run(registry);
            sys.Disarm();
            if (sys.failed().empty()) break;
            EXPECT_TRUE(result == ERR_SAVE_FAILED || result == PLAKOR_OK) << result;
            // Once the new file is renamed into place, a failed save may
            // leave either file there: the registry then reads it back.
            const std::vector<std::string>& calls = sys.calls();
            const bool renamed =
                std::find(calls.begin(), calls.begin() + (fail_at - 1), "rename") !=
                calls.begin() + (fail_at - 1);
            if (result == ERR_SAVE_FAILED && !renamed) {
                EXPECT_EQ(Take(registry), before);
            }
            CManage fresh;
            EXPECT_EQ(Take(fresh), Take(registry)) << "calls: " << Trace(sys);
        }
    }
}

// Another process's add: in the file, not yet in a registry loaded before.
TDllInfo AddFromAnotherProcess() {
    Touch("other/x.so");
    CManage other;
    TDllInfo info = Record(DLL_TYPE_MOTOR, "other/x.so");
    EXPECT_EQ(other.AddDllInfo(&info), PLAKOR_OK);
    return info;
}

bool Holds(const Snapshot& s, const TDllInfo& record) {
    for (const TDllInfo& r : s.records)
        if (plakor_test::SameRecord(r, record)) return true;
    return false;
}

// A change after another process's: its directory lock, the stat that
// finds the other file and the reload of it fail call by call (and so
// does the save after them).  A failed change leaves the other process's
// file as it was; whatever the result, the registry's reads and a fresh
// load agree and hold the other process's record.
TEST(ReloadFault, EveryFailingCallOfTheLockOrTheReloadLeavesMemoryAndFileAgreeing) {
    for (const Change& change : Changes()) {
        for (int fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(std::string(change.name) + ", failing call " + std::to_string(fail_at));
            ScratchDir dir;
            WriteStartingFile(false);
            FailingSysCalls sys;
            CManage registry(plakor::CipherKeys(), sys);
            TDllInfo foreign = AddFromAnotherProcess();
            Snapshot after_other;
            {
                CManage loaded;
                after_other = Take(loaded);
            }
            sys.Arm(fail_at);
            int result = change.run(registry);
            sys.Disarm();
            if (sys.failed().empty()) {
                EXPECT_EQ(result, PLAKOR_OK);
                EXPECT_GE(fail_at, 12) << "lock, stat, reload and save";
                break;
            }
            SCOPED_TRACE("calls: " + Trace(sys));
            EXPECT_TRUE(StrayFiles().empty()) << StrayFiles().front();
            EXPECT_TRUE(KeptCopies().empty());
            CManage fresh;
            Snapshot now = Take(registry);
            EXPECT_EQ(now, Take(fresh));
            EXPECT_TRUE(Holds(now, foreign));
            if (result == PLAKOR_OK) {
                EXPECT_NE(now, after_other);
            } else {
                EXPECT_EQ(result, ERR_SAVE_FAILED);
                EXPECT_EQ(now, after_other);
            }
        }
    }
}

TEST(ShortWrites, InterruptedCallsAndPartialWritesStillSaveWholeFiles) {
    for (const Change& change : Changes()) {
        SCOPED_TRACE(change.name);
        ScratchDir dir;
        WriteStartingFile(false);
        ChoppySysCalls sys;
        CManage registry(plakor::CipherKeys(), sys);
        ASSERT_EQ(change.run(registry), PLAKOR_OK);
        std::vector<TDllInfo> on_disk;
        EXPECT_TRUE(FileLoadsWhole(&on_disk));
        CManage fresh;
        EXPECT_EQ(Take(fresh), Take(registry));
    }
}

// Loading: a file that is there but cannot be opened or read is not a
// damaged file.  The registry reports it and no save may replace it.
TEST(LoadFault, UnreadableFileFailsTheLoad) {
    const struct {
        const char* call;
        int error;
    } cases[] = {{"open", EMFILE}, {"open", EACCES}, {"open", EIO},
                 {"fstat", EIO}, {"read", EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " failing with " + std::strerror(c.error));
        ScratchDir dir;
        Bytes start = WriteStartingFile(false);
        FailingSysCalls sys;
        sys.Arm(1, true, c.error, c.call);
        CManage registry(plakor::CipherKeys(), sys);
        sys.Disarm();
        EXPECT_EQ(sys.failed(), c.call);
        EXPECT_EQ(registry.LoadResult(), ERR_LOAD_FAILED);
        EXPECT_EQ(registry.LoadError(), c.error);
        EXPECT_EQ(registry.DelDllInfo(6001), ERR_NOT_FOUND);
        TDllInfo info = Record(DLL_TYPE_ROBOT, "new/e.so");
        EXPECT_EQ(registry.AddDllInfo(&info), ERR_LOAD_FAILED);
        EXPECT_EQ(ReadBytes(plakor::kDataFile), start);
        EXPECT_TRUE(KeptCopies().empty());
    }
}

TEST(LoadFault, InterruptedCallsAreRetried) {
    for (const char* call : {"open", "read"}) {
        SCOPED_TRACE(call);
        ScratchDir dir;
        WriteStartingFile(false);
        FailingSysCalls sys;
        sys.Arm(1, false, EINTR, call);
        CManage registry(plakor::CipherKeys(), sys);
        sys.Disarm();
        EXPECT_EQ(sys.failed(), call);
        EXPECT_EQ(registry.LoadResult(), PLAKOR_OK);
        CManage fresh;
        EXPECT_EQ(Take(registry), Take(fresh));
        EXPECT_EQ(registry.GetDllInfo(6005, nullptr), PLAKOR_OK);
    }
}

}  // namespace

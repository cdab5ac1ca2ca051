// Several processes on one registry directory: every acknowledged change
// of each is in the file, identifiers are unique across them, each sees
// the others' changes on its next read, and a process killed at any point
// leaves the others free to change the registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "directory_lock.h"
#include "paths.h"
#include "sys_calls.h"
#include "manage.h"
#include "registry_check.h"
#include "test_util.h"
#ifdef PLAKOR_CONSOLE_PATH
#include "console/console_process.h"
#endif

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InvariantsHold;
using plakor_reliability::StartWriter;
using plakor_reliability::WaitReadable;
using plakor_reliability::Writer;
using plakor_test::Record;
using plakor_test::SameRecord;
using plakor_test::ScratchDir;
using plakor_test::Touch;

constexpr int kProcesses = 4;
constexpr int kAddsPerProcess = 40;
constexpr const char* kSharedPath = "shared.so";

// A forked child that reports through a pipe and ends with _exit.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

// The child waits for EOF on the gate's read end (when gate is not null)
// before it starts.
template <typename Body>
Child Fork(const int* gate, Body body) {
    int fds[2];
    Child child;
    if (pipe(fds) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        close(fds[0]);
        if (gate != nullptr) {
            close(gate[1]);
            char byte;
            (void)!read(gate[0], &byte, 1);
        }
        std::string report = body();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    child.out = fds[0];
    return child;
}

// Waits for the child and returns what it reported; empty when it failed.
std::string Finish(const Child& child) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(child.out, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return text;
}

std::string Line(const TDllInfo& r) {
    return std::to_string(r.id) + " " + std::to_string(r.type) + " " + r.filepath + "\n";
}

// One process's share: adds of its own paths, some updated, some deleted,
// and one add of the pair every process tries.  Reports its surviving
// records, and "shared CODE" for the contested add.
std::string OwnChanges(int process) {
    CManage registry;
    std::string report;
    std::map<int, TDllInfo> own;
    for (int n = 0; n < kAddsPerProcess; ++n) {
        TDllInfo info =
            Record(n % 3, "p" + std::to_string(process) + "/" + std::to_string(n) + ".so");
        int result = registry.AddDllInfo(&info);
        if (result != PLAKOR_OK) return "add failed " + std::to_string(result) + "\n";
        own[info.id] = info;
        if (n % 4 == 1) {
            info.type = (info.type + 1) % 3;
            if (registry.UpdateDllInfo(&info) != PLAKOR_OK) return "update failed\n";
            own[info.id] = info;
        }
        if (n % 5 == 2) {
            if (registry.DelDllInfo(info.id) != PLAKOR_OK) return "delete failed\n";
            own.erase(info.id);
        }
        if (n == kAddsPerProcess / 2) {
            TDllInfo shared = Record(DLL_TYPE_VISION, kSharedPath);
            int code = registry.AddDllInfo(&shared);
            report += "shared " + std::to_string(code) + " " + Line(shared);
        }
    }
    for (const auto& entry : own) report += Line(entry.second);
    return report;
}

struct Report {
    std::map<int, TDllInfo> records;
    int shared_result = 1;
    TDllInfo shared{};
    bool ok = true;
};

Report Parse(const std::string& text) {
    Report report;
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        if (word == "shared") {
            std::string path;
            lines >> report.shared_result >> report.shared.id >> report.shared.type >> path;
            report.shared = Record(report.shared.type, path, report.shared.id);
            continue;
        }
        TDllInfo r{};
        std::string path;
        r.id = std::atoi(word.c_str());
        if (r.id == 0 || !(lines >> r.type >> path)) {
            report.ok = false;
            break;
        }
        report.records[r.id] = Record(r.type, path, r.id);
    }
    return report;
}

TEST(Processes, ConcurrentChangesOfFourProcessesAreAllKeptWithUniqueIdentifiers) {
    ScratchDir dir;
    Touch(kSharedPath);
    for (int p = 0; p < kProcesses; ++p)
        for (int n = 0; n < kAddsPerProcess; ++n)
            Touch("p" + std::to_string(p) + "/" + std::to_string(n) + ".so");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<Child> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(Fork(gate, [p] { return OwnChanges(p); }));
    close(gate[0]);
    close(gate[1]);  // all start together

    std::map<int, TDllInfo> expected;
    int shared_winners = 0;
    for (const Child& child : children) {
        ASSERT_GT(child.pid, 0);
        std::string text = Finish(child);
        Report report = Parse(text);
        ASSERT_TRUE(report.ok) << text;
        for (const auto& entry : report.records) {
            EXPECT_TRUE(expected.emplace(entry.first, entry.second).second)
                << "identifier " << entry.first << " given twice";
        }
        if (report.shared_result == PLAKOR_OK) {
            ++shared_winners;
            EXPECT_TRUE(expected.emplace(report.shared.id, report.shared).second);
        } else {
            EXPECT_EQ(report.shared_result, ERR_ALREADY_EXISTS);
        }
    }
    EXPECT_EQ(shared_winners, 1);

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    EXPECT_TRUE(InvariantsHold(on_disk));
    ASSERT_EQ(on_disk.size(), expected.size());
    for (const TDllInfo& r : on_disk) {
        auto it = expected.find(r.id);
        ASSERT_NE(it, expected.end()) << "unacknowledged record " << r.id;
        EXPECT_TRUE(SameRecord(r, it->second)) << r.id;
    }
}

// Two registries on one directory behave as two processes: each holds
// its own directory lock descriptor and its own snapshot.  The other's
// updates keep the file's size, and come faster than file times change;
// a freed inode number is soon used again.  Each must still be seen.
TEST(Processes, EveryQuickChangeOfAnotherRegistryIsSeenAtTheNextRead) {
    ScratchDir dir;
    Touch("a/1.so");
    Touch("a/2.so");
    CManage other;
    TDllInfo info = Record(DLL_TYPE_VISION, "a/1.so");
    ASSERT_EQ(other.AddDllInfo(&info), PLAKOR_OK);
    CManage host;
    for (int n = 0; n < 300 && !HasFailure(); ++n) {
        TDllInfo changed = Record(n % 3, n % 2 ? "a/1.so" : "a/2.so", info.id);
        ASSERT_EQ(other.UpdateDllInfo(&changed), PLAKOR_OK);
        TDllInfo seen{};
        ASSERT_EQ(host.GetDllInfo(info.id, &seen), PLAKOR_OK);
        EXPECT_TRUE(SameRecord(seen, changed)) << "change " << n << " not seen";
    }
}

// What another registry on the directory did to the pairs since this
// one's last change decides this one's next change: a pair it freed by a
// delete or moved away from by an update is free, one it took is not.
TEST(Processes, PairsAnotherRegistryFreedOrTookDecideTheNextChange) {
    ScratchDir dir;
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) Touch(path);
    CManage host;
    TDllInfo a = Record(DLL_TYPE_VISION, "a.so");
    TDllInfo b = Record(DLL_TYPE_VISION, "b.so");
    ASSERT_EQ(host.AddDllInfo(&a), PLAKOR_OK);
    ASSERT_EQ(host.AddDllInfo(&b), PLAKOR_OK);
    CManage other;
    ASSERT_EQ(other.DelDllInfo(a.id), PLAKOR_OK);
    TDllInfo moved = Record(DLL_TYPE_VISION, "c.so", b.id);
    ASSERT_EQ(other.UpdateDllInfo(&moved), PLAKOR_OK);
    TDllInfo d = Record(DLL_TYPE_VISION, "d.so");
    ASSERT_EQ(other.AddDllInfo(&d), PLAKOR_OK);

    TDllInfo again_a = Record(DLL_TYPE_VISION, "a.so");
    EXPECT_EQ(host.AddDllInfo(&again_a), PLAKOR_OK);
    EXPECT_EQ(again_a.id, d.id + 1);
    TDllInfo again_b = Record(DLL_TYPE_VISION, "b.so");
    EXPECT_EQ(host.AddDllInfo(&again_b), PLAKOR_OK);
    TDllInfo c = Record(DLL_TYPE_VISION, "c.so");
    EXPECT_EQ(host.AddDllInfo(&c), ERR_ALREADY_EXISTS);
    TDllInfo d_again = Record(DLL_TYPE_VISION, "d.so");
    EXPECT_EQ(host.AddDllInfo(&d_again), ERR_ALREADY_EXISTS);
    TDllInfo onto_d = Record(DLL_TYPE_VISION, "d.so", again_a.id);
    EXPECT_EQ(host.UpdateDllInfo(&onto_d), ERR_ALREADY_EXISTS);
    EXPECT_EQ(host.UpdateDllInfo(&moved), PLAKOR_OK) << "its own pair: nothing to change";
    EXPECT_TRUE(InvariantsHold(plakor_reliability::Take(host).records));
}

// The library of this process is the host; a forked process changes the
// registry beside it.
class HostTest : public plakor_test::LibraryTest {};

TEST_F(HostTest, SeesAnotherProcessesAddAndDeleteOnItsNextRead) {
    const int kept = Add(DLL_TYPE_VISION, "host/a.so");
    const int doomed = Add(DLL_TYPE_MOTOR, "host/b.so");
    Touch("other/c.so");
    Child child = Fork(nullptr, [doomed] {
        CManage registry;
        TDllInfo info = Record(DLL_TYPE_ROBOT, "other/c.so");
        if (registry.AddDllInfo(&info) != PLAKOR_OK || registry.DelDllInfo(doomed) != PLAKOR_OK)
            return std::string("failed");
        return std::to_string(info.id);
    });
    const int added = std::atoi(Finish(child).c_str());
    ASSERT_GT(added, doomed) << "the other process reused an identifier";

    TDllInfo out{};
    ASSERT_EQ(get_dll_info(added, &out), PLAKOR_OK);
    EXPECT_TRUE(SameRecord(out, Record(DLL_TYPE_ROBOT, "other/c.so", added)));
    EXPECT_EQ(get_dll_info(doomed, &out), ERR_NOT_FOUND);
    EXPECT_EQ(get_dll_info(kept, &out), PLAKOR_OK);
    EXPECT_EQ(get_dll_list(DLL_TYPE_MOTOR, nullptr, 0), 0);
    EXPECT_EQ(Run("dir"), "list size = 2, all list info:\n" + std::to_string(kept) +
                              "    vision    host/a.so\n" + std::to_string(added) +
                              "    robot     other/c.so\n\n");
    // The host's next add is decided against the file, too.
    EXPECT_EQ(Add(DLL_TYPE_MOTOR, "host/d.so"), added + 1);
    TDllInfo again = Record(DLL_TYPE_ROBOT, "other/c.so");
    EXPECT_EQ(add_dll_info(&again), ERR_ALREADY_EXISTS);
}

// Fails the test, rather than hanging it, when data/ stays locked.
bool DirectoryLockIsFree() {
    int fd = open(plakor::kDataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Stops in the middle of a save, directory lock held, until killed.
class StallingSysCalls : public plakor::SysCalls {
public:
    explicit StallingSysCalls(int signal_fd) : signal_fd_(signal_fd) {}
    int Fsync(int fd) override {
        (void)!write(signal_fd_, "s", 1);
        for (;;) pause();
        return SysCalls::Fsync(fd);
    }

private:
    int signal_fd_;
};

TEST(Processes, ProcessKilledHoldingTheLockLeavesOthersFreeAtOnce) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    int stalled[2];
    ASSERT_EQ(pipe(stalled), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(stalled[0]);
        StallingSysCalls sys(stalled[1]);
        CManage registry(plakor::CipherKeys(), sys);
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        registry.AddDllInfo(&info);
        _exit(1);
    }
    close(stalled[1]);
    ASSERT_TRUE(WaitReadable(stalled[0], 20000)) << "the child never reached its save";
    EXPECT_FALSE(DirectoryLockIsFree()) << "the save runs without the directory lock";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(stalled[0]);

    ASSERT_TRUE(DirectoryLockIsFree());
    CManage registry;
    TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_TRUE(SameRecord(on_disk[0], info));
}


TEST(Processes, WriterKilledWhileAddingInALoopLeavesOthersFreeAtOnce) {
    ScratchDir dir;
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 rng(seed);
    std::set<int> ids;
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        // Killed at a random point of its loop.
        const int delay_us = std::uniform_int_distribution<int>(0, 20000)(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay_us) +
                     " us after the first acknowledgement");
        Writer w = StartWriter(PLAKOR_CRASH_WRITER, "w" + std::to_string(round));
        ASSERT_GT(w.pid, 0);
        ASSERT_TRUE(WaitReadable(w.out, 20000)) << "the writer acknowledged nothing";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(w.pid, SIGKILL);
        waitpid(w.pid, nullptr, 0);
        close(w.out);

        ASSERT_TRUE(DirectoryLockIsFree());
        const std::string path = "mine" + std::to_string(round) + ".so";
        Touch(path);
        CManage registry;
        TDllInfo info = Record(DLL_TYPE_ROBOT, path);
        ASSERT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
        EXPECT_TRUE(ids.insert(info.id).second);
        std::vector<TDllInfo> on_disk;
        ASSERT_TRUE(FileLoadsWhole(&on_disk));
        EXPECT_TRUE(InvariantsHold(on_disk));
    }
}

#ifdef PLAKOR_CONSOLE_PATH
TEST_F(HostTest, ConsolePointedAtTheHostsDirectoryLosesNoneOfItsChanges) {
    const int host_first = Add(DLL_TYPE_VISION, "p/a.so");
    Touch("p/b.so");
    console_test::Outcome console = console_test::RunConsole(
        {"-C", dir_->path(), "-c", "add 2,p/b.so", "-c", "del " + std::to_string(host_first)},
        "", "/");
    ASSERT_EQ(console.status, 0) << console.err;
    EXPECT_EQ(console.out, "dll add success.\ndll delete success.\n");

    EXPECT_EQ(Run("dir 2"), "list size = 1, all list info:\n" + std::to_string(host_first + 1) +
                                "    robot     p/b.so\n\n");
    const int host_second = Add(DLL_TYPE_MOTOR, "p/c.so");
    EXPECT_EQ(host_second, host_first + 2);

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    ASSERT_EQ(on_disk.size(), 2u);
    EXPECT_TRUE(SameRecord(on_disk[0], Record(DLL_TYPE_ROBOT, "p/b.so", host_first + 1)));
    EXPECT_TRUE(SameRecord(on_disk[1], Record(DLL_TYPE_MOTOR, "p/c.so", host_second)));
}
#endif

}  // namespace

// Hosts as they run: they fork workers that go on using the registry,
// change directory, run as PID 1 in a container, meet a process that holds
// the lock for long, and share data/ with an operator who swaps it.  Each
// host is a real process; one that would hang is ended by an alarm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "paths.h"
#include "sys_calls.h"
#include "registry_check.h"
#include "test_util.h"
#ifdef PLAKOR_CONSOLE_PATH
#include "console/console_process.h"
#endif

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InvariantsHold;
using plakor_test::Exists;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// How long a host may take before its alarm ends it: far beyond what any
// of these hosts needs, so that only a hang sets it off.
constexpr unsigned kAlarmSeconds = 30;

// Runs body in a forked process under an alarm.  body returns what went
// wrong, or an empty text; the result is that text, or why the process
// did not end by itself.
template <typename Body>
std::string InHost(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        alarm(kAlarmSeconds);
        std::string problem = body();
        (void)!write(fds[1], problem.data(), problem.size());
        _exit(problem.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return text + " (host ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text.empty() ? "host failed" : text;
    return text;
}

// Waits for a forked child; true when it exited with status 0.
bool ChildSucceeded(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stops the first stalls syncs of saves in the process that made it, each
// until Release(), with the directory lock held; other processes (forked
// children among them) go through.
class StallingSysCalls : public plakor::SysCalls {
public:
    explicit StallingSysCalls(int stalls = 1) : owner_(getpid()), stalls_(stalls) {}
    int Fsync(int fd) override {
        if (getpid() == owner_) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stalled_ < stalls_) {
                const int mine = ++stalled_;
                changed_.notify_all();
                changed_.wait(lock, [this, mine] { return released_ >= mine; });
            }
        }
        return SysCalls::Fsync(fd);
    }
    // Waits until a save is stopped that Release() has not let go.
    void WaitStalled() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stalled_ > released_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        changed_.notify_all();
    }

private:
    const pid_t owner_;
    const int stalls_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int stalled_ = 0;
    int released_ = 0;
};

std::string Problem(const std::string& what, int result) {
    return what + " returned " + std::to_string(result) + " (" + plakor_error_text(result) + ")\n";
}

// A registry whose add of a.so, in a thread of its own, is held inside its
// save until Finish.  The members are made in the order they are listed.
struct HeldAdd {
    HeldAdd() : saver([this] {
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        result = registry.AddDllInfo(&info);
    }) {
        sys.WaitStalled();
    }
    ~HeldAdd() {
        if (saver.joinable()) Finish();
    }
    // Lets the save go on; the add's result.
    int Finish() {
        sys.Release();
        saver.join();
        return result;
    }

    StallingSysCalls sys;
    CManage registry{plakor::CipherKeys(), sys};
    int result = -1;
    std::thread saver;
};

// A worker forked while a thread of the host was saving, that lives on
// without exec and touches nothing: the host's next change does not wait
// for it.
TEST(Fork, WorkerForkedDuringASaveDoesNotHoldTheLock) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    std::string problem = InHost([] {
        HeldAdd held;
        int worker_gate[2];
        if (pipe(worker_gate) != 0) return std::string("pipe failed");
        pid_t worker = fork();
        if (worker == 0) {
            close(worker_gate[1]);
            char byte;
            (void)!read(worker_gate[0], &byte, 1);  // until the host is done
            _exit(0);
        }
        close(worker_gate[0]);
        const int first = held.Finish();
        // The worker is alive and blocked: this change must not wait for it.
        TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
        int second = held.registry.AddDllInfo(&info);
        close(worker_gate[1]);
        bool worker_ok = ChildSucceeded(worker);
        std::string report;
        if (first != PLAKOR_OK) report += Problem("the first add", first);
        if (second != PLAKOR_OK) report += Problem("the add beside the worker", second);
        if (!worker_ok) report += "the worker failed\n";
        return report;
    });
    EXPECT_EQ(problem, "");
}

// A child forked while another thread of the host is inside a change
// makes changes of its own: they wait only for the parent's lock, and the
// parent's change and the child's are both kept.
TEST(Fork, ChildForkedDuringAChangeMakesItsOwn) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    std::string problem = InHost([] {
        HeldAdd held;
        pid_t child = fork();
        if (child == 0) {
            alarm(kAlarmSeconds);
            TDllInfo info = Record(DLL_TYPE_MOTOR, "b.so");
            int result = held.registry.AddDllInfo(&info);
            TDllInfo read_back;
            bool seen = held.registry.GetDllInfo(info.id, &read_back) == PLAKOR_OK;
            _exit(result == PLAKOR_OK && seen ? 0 : 1);
        }
        const int parents = held.Finish();
        bool child_ok = ChildSucceeded(child);
        std::vector<TDllInfo> on_disk;
        bool whole = FileLoadsWhole(&on_disk);
        std::string report;
        if (parents != PLAKOR_OK) report += Problem("the parent's add", parents);
        if (!child_ok) report += "the child's add failed or hung\n";
        if (!whole || on_disk.size() != 2) report += "the file does not hold both adds\n";
        return report;
    });
    EXPECT_EQ(problem, "");
}

// The parent keeps adding on a thread while it forks four children, each
// while that thread is inside a change; the children go on adding through
// the registry they inherited.
TEST(Fork, ParentAndFourChildrenAddingAtOnceKeepEveryAdd) {
    ScratchDir dir;
    constexpr int kChildren = 4;
    constexpr int kAdds = 25;
    for (int p = 0; p <= kChildren; ++p)
        for (int n = 0; n < kAdds; ++n) Touch("p" + std::to_string(p) + "/" + std::to_string(n));
    std::string problem = InHost([] {
        StallingSysCalls sys(kChildren);
        CManage registry(plakor::CipherKeys(), sys);
        auto add_all = [&registry](int process) {
            std::string ids;
            for (int n = 0; n < kAdds; ++n) {
                TDllInfo info = Record(n % 3, "p" + std::to_string(process) + "/" + std::to_string(n));
                int result = registry.AddDllInfo(&info);
                if (result != PLAKOR_OK) return Problem("an add", result);
                ids += std::to_string(info.id) + "\n";
            }
            return ids;
        };
        std::string parent_ids;
        std::thread parent([&] { parent_ids = add_all(0); });
        std::vector<std::pair<pid_t, int>> children;
        for (int c = 1; c <= kChildren; ++c) {
            int fds[2];
            if (pipe(fds) != 0) break;
            sys.WaitStalled();
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                alarm(kAlarmSeconds);
                std::string ids = add_all(c);
                (void)!write(fds[1], ids.data(), ids.size());
                _exit(0);
            }
            sys.Release();
            close(fds[1]);
            children.emplace_back(pid, fds[0]);
        }
        parent.join();
        std::string all = parent_ids;
        std::string report;
        for (auto& child : children) {
            char buf[4096];
            for (ssize_t n; (n = read(child.second, buf, sizeof buf)) > 0;)
                all.append(buf, static_cast<std::size_t>(n));
            close(child.second);
            if (!ChildSucceeded(child.first)) report += "a child failed or hung\n";
        }
        std::set<int> acknowledged;
        std::istringstream lines(all);
        int acknowledged_count = 0;
        for (std::string line; std::getline(lines, line);) {
            char* end = nullptr;
            long id = std::strtol(line.c_str(), &end, 10);
            if (*end != '\0') {
                report += line + "\n";
                continue;
            }
            acknowledged.insert(static_cast<int>(id));
            ++acknowledged_count;
        }
        if (acknowledged_count != (kChildren + 1) * kAdds)
            report += std::to_string(acknowledged_count) + " adds acknowledged\n";
        if (static_cast<int>(acknowledged.size()) != acknowledged_count)
            report += "an identifier was given twice\n";
        std::vector<TDllInfo> on_disk;
        if (!FileLoadsWhole(&on_disk)) report += "the file does not load whole\n";
        std::set<int> kept;
        for (const TDllInfo& r : on_disk) kept.insert(r.id);
        if (kept != acknowledged) report += "the file does not hold exactly the adds\n";
        return report;
    });
    EXPECT_EQ(problem, "");
}

// A host that changes directory after init keeps using the registry of
// the directory it started in; a directory without data/ gives it no
// registry of its own either.
TEST(Chdir, ChangesLandInTheRegistryOfTheDirectoryCurrentAtInit) {
    ScratchDir dir;
    for (const char* sub : {"start", "elsewhere"}) {
        ASSERT_EQ(mkdir(sub, 0755), 0);
        ASSERT_EQ(mkdir((std::string(sub) + "/data").c_str(), 0755), 0);
        Touch(std::string(sub) + "/a.so");
        Touch(std::string(sub) + "/b.so");
    }
    ASSERT_EQ(mkdir("bare", 0755), 0);
    Touch("bare/c.so");
    Touch("start/c.so");
    std::string problem = InHost([] {
        if (chdir("start") != 0) return std::string("chdir failed");
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        std::string report;
        TDllInfo first = Record(DLL_TYPE_VISION, "a.so");
        if (add_dll_info(&first) != PLAKOR_OK) report += "the add at start failed\n";
        if (chdir("../elsewhere") != 0) return std::string("chdir failed");
        TDllInfo second = Record(DLL_TYPE_MOTOR, "b.so");
        int result = add_dll_info(&second);
        if (result != PLAKOR_OK) report += Problem("the add after chdir", result);
        if (Exists("data/plakor.dat")) report += "the add went to the other directory\n";
        if (chdir("../bare") != 0) return std::string("chdir failed");
        TDllInfo third = Record(DLL_TYPE_ROBOT, "c.so");
        result = add_dll_info(&third);
        if (result != PLAKOR_OK) report += Problem("the add in a directory without data/", result);
        if (get_dll_info(second.id, nullptr) != PLAKOR_OK) report += "the add is not read back\n";
        plakor_deinit();
        if (chdir("../start") != 0) return std::string("chdir failed");
        std::vector<TDllInfo> on_disk;
        if (!FileLoadsWhole(&on_disk) || on_disk.size() != 3)
            report += "the starting directory's file does not hold the three adds\n";
        return report;
    });
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(Exists("bare/data"));
}

// data/ moved away while the host runs: its changes fail and nothing is
// written anywhere, neither in the moved directory nor in a new data/.
TEST(DataDir, ChangesFailOnceDataIsGone) {
    ScratchDir dir;
    Touch("a.so");
    Touch("b.so");
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    TDllInfo first = Record(DLL_TYPE_VISION, "a.so");
    ASSERT_EQ(add_dll_info(&first), PLAKOR_OK);
    const std::vector<unsigned char> before = plakor_test::ReadBytes("data/plakor.dat");
    ASSERT_EQ(rename("data", "moved"), 0);
    TDllInfo second = Record(DLL_TYPE_MOTOR, "b.so");
    EXPECT_EQ(add_dll_info(&second), ERR_SAVE_FAILED);
    EXPECT_EQ(del_dll_info(first.id), ERR_SAVE_FAILED);
    EXPECT_FALSE(Exists("data"));
    EXPECT_EQ(plakor_test::ReadBytes("moved/plakor.dat"), before);
    EXPECT_EQ(plakor_test::ListDir("moved").size(), 1u);
    EXPECT_EQ(get_dll_info(first.id, nullptr), PLAKOR_OK);
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
}

// How an operator replaces data/ with a copy of it while hosts run, under
// the directory lock.
enum class Swap { kExchange, kMoveAside, kSymlink };

// Replaces data (the directory or the link) with a copy of what it holds,
// holding the lock on the directory it names meanwhile.
bool SwapData(Swap how, int round) {
    int fd = open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
    const std::string copy = "copy" + std::to_string(round);
    bool ok = mkdir(copy.c_str(), 0755) == 0;
    if (ok && Exists("data/plakor.dat"))
        plakor_test::WriteBytes(copy + "/plakor.dat", plakor_test::ReadBytes("data/plakor.dat"));
    switch (how) {
        case Swap::kExchange:
            ok = ok && renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, "data", RENAME_EXCHANGE) == 0;
            break;
        case Swap::kMoveAside:
            ok = ok && rename("data", ("old" + std::to_string(round)).c_str()) == 0 &&
                 rename(copy.c_str(), "data") == 0;
            break;
        case Swap::kSymlink:
            ok = ok && symlink(copy.c_str(), "data.new") == 0 && rename("data.new", "data") == 0;
            break;
    }
    close(fd);
    return ok;
}

// Four writer processes add, and delete some of their adds, while the
// operator swaps data/ for a copy again and again: every acknowledged
// change is in the final file and no identifier is given twice.
void ExpectNothingLostWhileSwapping(Swap how) {
    ScratchDir dir;
    if (how == Swap::kSymlink) {
        ASSERT_EQ(rename("data", "copy-first"), 0);
        ASSERT_EQ(symlink("copy-first", "data"), 0);
    }
    constexpr int kWriters = 4;
    constexpr int kAdds = 150;
    for (int w = 0; w < kWriters; ++w)
        for (int n = 0; n < kAdds; ++n) Touch("w" + std::to_string(w) + "/" + std::to_string(n));
    // Each writer has loaded the registry before the first swap.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<std::pair<pid_t, int>> writers;
    for (int w = 0; w < kWriters; ++w) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(ready[0]);
            alarm(kAlarmSeconds);
            CManage registry;
            (void)!write(ready[1], "r", 1);
            close(ready[1]);
            std::string kept;
            for (int n = 0; n < kAdds; ++n) {
                TDllInfo info = Record(n % 3, "w" + std::to_string(w) + "/" + std::to_string(n));
                int result = registry.AddDllInfo(&info);
                if (result != PLAKOR_OK) continue;  // not acknowledged: may be anywhere
                if (n % 4 == 3 && registry.DelDllInfo(info.id) == PLAKOR_OK) continue;
                kept += std::to_string(info.id) + "\n";
            }
            (void)!write(fds[1], kept.data(), kept.size());
            _exit(0);
        }
        close(fds[1]);
        writers.emplace_back(pid, fds[0]);
    }
    close(ready[1]);
    char byte;
    for (int w = 0; w < kWriters; ++w) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    int swaps = 0;
    for (int round = 0; round < 40; ++round) {
        if (SwapData(how, round)) ++swaps;
        usleep(2000);
    }
    std::set<int> expected;
    int acknowledged = 0;
    for (auto& writer : writers) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(writer.second, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        close(writer.second);
        EXPECT_TRUE(ChildSucceeded(writer.first));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line); ++acknowledged)
            expected.insert(std::atoi(line.c_str()));
    }
    EXPECT_EQ(swaps, 40);
    EXPECT_EQ(static_cast<int>(expected.size()), acknowledged) << "an identifier given twice";
    EXPECT_GT(acknowledged, 0);
    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    EXPECT_TRUE(InvariantsHold(on_disk));
    std::set<int> kept;
    for (const TDllInfo& r : on_disk) kept.insert(r.id);
    EXPECT_EQ(kept, expected);
}

TEST(DataDir, NothingLostWhileDataIsExchangedForACopy) {
    ExpectNothingLostWhileSwapping(Swap::kExchange);
}

TEST(DataDir, NothingLostWhileDataIsMovedAsideForACopy) {
    ExpectNothingLostWhileSwapping(Swap::kMoveAside);
}

TEST(DataDir, NothingLostWhileTheDataLinkIsPointedAtACopy) {
    ExpectNothingLostWhileSwapping(Swap::kSymlink);
}

// A host running as PID 1 in a container meets the temporary files of
// earlier PID-1 hosts that crashed.  A forked child plays that host: the
// files carry its own process id and id 1, as it would find them.
TEST(Container, PidOneHostSweepsTheTemporaryFilesOfEarlierOnes) {
    ScratchDir dir;
    Touch("a.so");
    std::string problem = InHost([] {
        std::vector<std::string> stale;
        for (pid_t pid : {getpid(), static_cast<pid_t>(1)})
            for (int n = 0; n < 100; ++n)
                stale.push_back("data/.plakor.dat." + std::to_string(pid) + "." +
                                std::to_string(n) + ".tmp");
        for (const std::string& path : stale) Touch(path);
        CManage registry;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        int result = registry.AddDllInfo(&info);
        std::string report;
        if (result != PLAKOR_OK) report += Problem("the first add", result);
        int left = 0;
        for (const std::string& path : stale) left += Exists(path);
        if (left != 0) report += std::to_string(left) + " stale temporary files left\n";
        return report;
    });
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(plakor_reliability::StrayFiles().empty());
}

// Holds the directory lock of data/ in a child until its pipe closes.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;
};

LockHolder HoldLock() {
    int gate[2], held[2];
    LockHolder holder;
    if (pipe(gate) != 0 || pipe(held) != 0) return holder;
    holder.pid = fork();
    if (holder.pid == 0) {
        close(gate[1]);
        close(held[0]);
        int fd = open("data", O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(held[1], "h", 1);
        char byte;
        (void)!read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    close(held[1]);
    char byte;
    if (read(held[0], &byte, 1) != 1) holder.pid = -1;
    close(held[0]);
    holder.release = gate[1];
    return holder;
}

bool Release(const LockHolder& holder) {
    close(holder.release);
    return ChildSucceeded(holder.pid);
}

// A setting of the lock wait: set for one scope.
class LockTimeout {
public:
    explicit LockTimeout(const char* value) { setenv("PLAKOR_LOCK_TIMEOUT_MS", value, 1); }
    ~LockTimeout() { unsetenv("PLAKOR_LOCK_TIMEOUT_MS"); }
    LockTimeout(const LockTimeout&) = delete;
    LockTimeout& operator=(const LockTimeout&) = delete;
};

// flock refused, as some network file systems refuse it on a directory.
class NoFlock : public plakor::SysCalls {
public:
    int Flock(int, int) override {
        errno = ENOLCK;
        return -1;
    }
};

// Where the lock cannot be taken, a change fails with ERR_SAVE_FAILED and
// errno says why; nothing is written.
TEST(LockWait, ALockThatCannotBeTakenFailsTheChangeWithErrnoSet) {
    ScratchDir dir;
    Touch("a.so");
    NoFlock sys;
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    errno = 0;
    EXPECT_EQ(registry.AddDllInfo(&info), ERR_SAVE_FAILED);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

// Another process holds the lock for longer than a change waits: the
// change returns ERR_BUSY, changes nothing, and succeeds once the lock is
// free.  The holder is stopped, as in a debugger.
TEST(LockWait, ChangeGivesUpOnALockHeldTooLong) {
    ScratchDir dir;
    Touch("a.so");
    LockTimeout setting("50");
    ASSERT_EQ(plakor_init(), PLAKOR_OK);
    LockHolder holder = HoldLock();
    ASSERT_GT(holder.pid, 0);
    kill(holder.pid, SIGSTOP);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    EXPECT_EQ(add_dll_info(&info), ERR_BUSY);
    EXPECT_EQ(plakor_command_n("add 0,a.so", nullptr, 0, nullptr), ERR_BUSY);
    EXPECT_EQ(get_vision_dll_list(nullptr), 0);
    EXPECT_FALSE(Exists("data/plakor.dat"));
    kill(holder.pid, SIGCONT);
    ASSERT_TRUE(Release(holder));
    EXPECT_EQ(add_dll_info(&info), PLAKOR_OK);
    EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
}

// A SIGTERM pending while the caller blocks it ends the wait at once,
// whatever the setting.
TEST(LockWait, PendingSigtermEndsTheWait) {
    ScratchDir dir;
    Touch("a.so");
    LockTimeout setting("600000");
    std::string problem = InHost([] {
        if (plakor_init() != PLAKOR_OK) return std::string("init failed");
        LockHolder holder = HoldLock();
        if (holder.pid < 0) return std::string("no holder");
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        std::thread([] {
            usleep(20000);
            kill(getpid(), SIGTERM);
        }).detach();
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        int result = add_dll_info(&info);
        Release(holder);
        if (result != ERR_BUSY) return Problem("the add", result);
        return std::string();
    });
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(Exists("data/plakor.dat"));
}

TEST(LockWait, MalformedSettingFailsInit) {
    ScratchDir dir;
    for (const char* value : {"", "x", "-1", "10ms", " 5", "99999999999", "86400001"}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        LockTimeout setting(value);
        EXPECT_EQ(plakor_init(), ERR_INVALID_PARAM);
        EXPECT_EQ(get_dll_info(6001, nullptr), ERR_NOT_INITIALIZED);
    }
    for (const char* value : {"0", "250", "86400000"}) {
        SCOPED_TRACE(value);
        LockTimeout setting(value);
        EXPECT_EQ(plakor_init(), PLAKOR_OK);
        EXPECT_EQ(plakor_deinit(), PLAKOR_OK);
    }
}

#ifdef PLAKOR_CONSOLE_PATH
// Whether process pid runs the console and blocks SIGTERM: the console does
// so only inside a call of the library.  (A child between fork and exec may
// show other masks.)
bool ConsoleBlocksSigterm(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "plakor-console") return false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// Waits until the console has blocked SIGTERM for a while, as it does
// through a change's wait for the lock, and not only for a moment; gives
// up after 20 s (a console that never got there fails the checks after).
void AwaitConsoleInLockWait(pid_t pid) {
    for (int steady = 0, tries = 0; steady < 10 && tries < 10000; ++tries) {
        steady = ConsoleBlocksSigterm(pid) ? steady + 1 : 0;
        usleep(2000);
    }
}

// The console told to stop while its change waits for the lock: it says
// the change was not made and exits with a failure, and the change is not
// made once the lock is free either.
TEST(LockWait, ConsoleStopsWaitingAtSigterm) {
    ScratchDir dir;
    Touch("a.so");
    LockHolder holder = HoldLock();
    ASSERT_GT(holder.pid, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t console = fork();
    if (console == 0) {
        dup2(out[1], STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        setenv("PLAKOR_LOCK_TIMEOUT_MS", "600000", 1);
        execl(PLAKOR_CONSOLE_PATH, PLAKOR_CONSOLE_PATH, "-c", "add 0,a.so", "-c", "dir",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    AwaitConsoleInLockWait(console);
    kill(console, SIGTERM);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(console, &status, 0), console);
    ASSERT_TRUE(Release(holder));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(text.find("error -979"), std::string::npos) << text;
    EXPECT_NE(text.find("the change was not made"), std::string::npos) << text;
    EXPECT_EQ(text.find("list size"), std::string::npos) << "the run went on: " << text;
    EXPECT_FALSE(Exists("data/plakor.dat"));
}
#endif

}  // namespace

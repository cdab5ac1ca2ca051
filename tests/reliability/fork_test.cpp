// Hosts that fork while saving: workers and children neither hold the lock nor lose adds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "sys_calls.h"
#include "host_process.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::ChildSucceeded;
using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InHost;
using plakor_reliability::kAlarmSeconds;
using plakor_reliability::Problem;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;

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
                TDllInfo info =
                    Record(n % 3, "p" + std::to_string(process) + "/" + std::to_string(n));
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

// Children forked while other threads of the parent read: each child's
// first read returns, whatever lock a reader held at the fork.
TEST(Fork, ChildrenForkedBesideReadersRead) {
    ScratchDir dir;
    Touch("a.so");
    std::string problem = InHost([] {
        CManage registry;
        TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
        if (registry.AddDllInfo(&info) != PLAKOR_OK) return std::string("the add failed\n");
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                TDllInfo out;
                while (!stop.load()) registry.GetDllInfo(info.id, &out);
            });
        int hung = 0;
        int failed = 0;
        for (int f = 0; f < 300 && hung == 0; ++f) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(3);
                TDllInfo out;
                _exit(registry.GetDllInfo(info.id, &out) == PLAKOR_OK ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        stop.store(true);
        for (std::thread& reader : readers) reader.join();
        std::string report;
        if (hung > 0) report += "a child hung on its read\n";
        if (failed > 0) report += std::to_string(failed) + " of 300 children failed to read\n";
        return report;
    });
    EXPECT_EQ(problem, "");
}

// Forks a worker at the moment the first change of the process that made
// it takes the directory lock, before the registry knows it holds one:
// the worker has a copy of the locked descriptor and lives on, touching
// nothing, until EndWorker().
class ForkingAtTheLock : public plakor::SysCalls {
public:
    ForkingAtTheLock() : owner_(getpid()) {}
    int Flock(int fd, int operation) override {
        const int result = SysCalls::Flock(fd, operation);
        if (result == 0 && (operation & LOCK_EX) != 0 && worker_ < 0 && getpid() == owner_)
            StartWorker();
        return result;
    }
    pid_t worker() const { return worker_; }
    bool EndWorker() {
        close(gate_);
        return ChildSucceeded(worker_);
    }

private:
    void StartWorker() {
        int fds[2];
        if (pipe(fds) != 0) return;
        worker_ = fork();
        if (worker_ == 0) {
            alarm(kAlarmSeconds);
            close(fds[1]);
            char byte;
            (void)!read(fds[0], &byte, 1);
            _exit(0);
        }
        close(fds[0]);
        gate_ = fds[1];
    }

    const pid_t owner_;
    pid_t worker_ = -1;
    int gate_ = -1;
};

// Whether another process takes the lock of data/ without waiting.
bool LockFreeForAnotherProcess() {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("data", O_RDONLY | O_DIRECTORY);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    return pid > 0 && ChildSucceeded(pid);
}

// A worker forked inside the change's successful lock: once the change
// returns, another process gets the lock at once, the worker alive.
TEST(Fork, WorkerForkedAsTheLockIsTakenDoesNotKeepIt) {
    ScratchDir dir;
    Touch("a.so");
    ForkingAtTheLock sys;
    CManage registry(plakor::CipherKeys(), sys);
    TDllInfo info = Record(DLL_TYPE_VISION, "a.so");
    EXPECT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
    ASSERT_GT(sys.worker(), 0) << "no worker forked";
    EXPECT_TRUE(LockFreeForAnotherProcess()) << "the worker holds the lock";
    EXPECT_TRUE(sys.EndWorker());
}

}  // namespace

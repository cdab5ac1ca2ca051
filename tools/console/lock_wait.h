// Feedback while a change waits for another process's lock on data/: the
// library waits in silence (up to PLAKOR_LOCK_TIMEOUT_MS), so the console
// watches beside the call and says, soon after the wait begins, who holds
// the lock and for how long it will wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace console {

// The process, other than this one, that holds a flock on the inode
// inode according to the text of /proc/locks; 0 when there is none.
pid_t LockHolderIn(const std::string& proc_locks, ino_t inode, pid_t self);

// The line said when a change waits, newline included.
std::string LockWaitLine(pid_t holder, int timeout_ms);

// Watches from its construction to its destruction, on a thread of its
// own that blocks every signal, whether another process holds the lock
// on data/ of the current directory; says so on err once.
class LockWaitNotice {
public:
    explicit LockWaitNotice(std::FILE* err);
    ~LockWaitNotice();
    LockWaitNotice(const LockWaitNotice&) = delete;
    LockWaitNotice& operator=(const LockWaitNotice&) = delete;

    // True once the notice was given.
    bool Said() const { return said_; }

private:
    void Watch(ino_t inode, int timeout_ms);

    std::FILE* err_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::atomic<bool> said_{false};
    std::thread watcher_;
};

// Ends a line that Ctrl-C left open: at a terminal that echoes control
// characters, the ^C it showed stands where the next message would start.
void EndInterruptedLine(std::FILE* err);

}  // namespace console

// One writer at a time among the processes that share data/.
#pragma once

#include <sys/stat.h>

#include "sys_calls.h"

namespace plakor {

// How long a change waits for another process's lock unless
// PLAKOR_LOCK_TIMEOUT_MS says otherwise.
constexpr int kDefaultLockTimeoutMs = 5000;
constexpr int kMaxLockTimeoutMs = 24 * 60 * 60 * 1000;

// An exclusive lock on data/ shared by every process using this
// directory: flock on a descriptor of data/ itself, so that it leaves no
// file behind and dies with its holder.  data/ is opened relative to a
// descriptor of the registry's base directory, and once locked it is
// checked to still be what base names data (an operator may have swapped
// it meanwhile); every file of the change is then reached through fd().
class DirectoryLock {
public:
    enum class State {
        kHeld,
        kNoDataDir,  // data/ is missing or not a directory
        kBusy,       // another process held it for the whole wait, or
                     // SIGINT or SIGTERM is pending while blocked
        kFailed,     // data/ could not be opened or locked; error() says why
    };

    // Waits at most timeout_ms for the lock.
    DirectoryLock(SysCalls& sys, int base, int timeout_ms);
    // Unlocks before closing, so that a forked child that inherited the
    // descriptor does not go on holding the lock.
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    State state() const { return state_; }
    int error() const { return error_; }
    // data/ as locked, while held.
    int fd() const { return fd_; }
    // Whether base no longer names the locked directory data: another
    // directory or nothing is there (false when that cannot be told).
    bool Replaced() const;
    // The stat of the directory locked, taken when it was locked.
    const struct stat& locked() const { return locked_; }

private:
    enum class DataDirCheck { kSame, kReplaced, kGone, kUnknown };
    // What base names data now, against the directory locked (locked_):
    // that directory, another, none (or no directory), or what cannot be
    // told.
    DataDirCheck CheckDataDir() const;
    State Acquire(int timeout_ms);
    State WaitForLock(int fd, long long deadline_us);
    void Release();

    SysCalls& sys_;
    int base_;
    int fd_ = -1;
    struct stat locked_ {};  // fd_'s, stated once it is locked
    State state_ = State::kFailed;
    int error_ = 0;
};

}  // namespace plakor

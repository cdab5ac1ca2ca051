#include "directory_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace plakor {

namespace {

// A waiting change polls the lock, starting fast so that a lock held for
// one save is taken soon after it is free.
constexpr long kFirstPollUs = 50;
constexpr long kLongestPollUs = 1000;
// Swaps of data/ seen one after another before the change gives up.
constexpr int kMaxRelocks = 100;

long long NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SameDirectory(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A host that blocks SIGINT or SIGTERM around a call, and is sent one,
// wants the call to end soon: the wait for the lock ends there.
bool StopPending(SysCalls& sys) {
    sigset_t pending, blocked;
    if (sys.Sigpending(&pending) != 0 || sys.BlockedSignals(&blocked) != 0) return false;
    for (int signal : {SIGINT, SIGTERM})
        if (sigismember(&pending, signal) == 1 && sigismember(&blocked, signal) == 1)
            return true;
    return false;
}

}  // namespace

DirectoryLock::DirectoryLock(SysCalls& sys, int base, int timeout_ms)
    : sys_(sys), base_(base) {
    state_ = Acquire(timeout_ms);
}

DirectoryLock::~DirectoryLock() { Release(); }

void DirectoryLock::Release() {
    if (fd_ < 0) return;
    sys_.Flock(fd_, LOCK_UN);
    // Closing releases the lock too, whatever close reports.
    sys_.Close(fd_);
    fd_ = -1;
}

DirectoryLock::State DirectoryLock::Acquire(int timeout_ms) {
    const long long deadline = NowUs() + 1000LL * timeout_ms;
    for (int relocks = 0; relocks < kMaxRelocks; ++relocks) {
        int fd = OpenFile(sys_, base_, kDataDir, O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            error_ = errno;
            return error_ == ENOENT || error_ == ENOTDIR ? State::kNoDataDir : State::kFailed;
        }
        State state = WaitForLock(fd, deadline);
        if (state != State::kHeld) {
            error_ = errno;
            sys_.Close(fd);
            errno = error_;
            return state;
        }
        fd_ = fd;
        DataDirCheck check =
            sys_.Fstat(fd_, &locked_) == 0 ? CheckDataDir() : DataDirCheck::kUnknown;
        if (check == DataDirCheck::kSame) return State::kHeld;
        error_ = errno;
        Release();
        if (check == DataDirCheck::kGone) return State::kNoDataDir;
        if (check == DataDirCheck::kUnknown) {
            errno = error_;
            return State::kFailed;
        }
        // data/ was swapped for another directory while we waited: lock
        // that one instead.
    }
    error_ = EAGAIN;
    return State::kFailed;
}

DirectoryLock::State DirectoryLock::WaitForLock(int fd, long long deadline_us) {
    long poll_us = kFirstPollUs;
    for (;;) {
        if (sys_.Flock(fd, LOCK_EX | LOCK_NB) == 0) return State::kHeld;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return State::kFailed;
        long long left = deadline_us - NowUs();
        if (left <= 0 || StopPending(sys_)) {
            errno = EWOULDBLOCK;
            return State::kBusy;
        }
        sys_.Sleep(static_cast<long>(std::min<long long>(poll_us, left)));
        poll_us = std::min(poll_us * 2, kLongestPollUs);
    }
}

DirectoryLock::DataDirCheck DirectoryLock::CheckDataDir() const {
    struct stat named;
    if (sys_.Fstatat(base_, kDataDir, &named, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR ? DataDirCheck::kGone : DataDirCheck::kUnknown;
    if (!S_ISDIR(named.st_mode)) {
        errno = ENOTDIR;
        return DataDirCheck::kGone;
    }
    return SameDirectory(locked_, named) ? DataDirCheck::kSame : DataDirCheck::kReplaced;
}

bool DirectoryLock::Replaced() const {
    DataDirCheck check = CheckDataDir();
    return check == DataDirCheck::kReplaced || check == DataDirCheck::kGone;
}

}  // namespace plakor

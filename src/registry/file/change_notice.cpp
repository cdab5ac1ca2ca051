#include "change_notice.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "paths.h"

namespace plakor {

namespace {

// What replaces or removes data/plakor.dat: a save's rename, an edit in
// place, an operator's mv or rm, a kept copy.  Reads make no event.
constexpr std::uint32_t kDataEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// data/ itself appearing in the base directory (made, or moved there).
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// The data/ watch is gone or names a directory no longer at data/.
constexpr std::uint32_t kDataWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

bool AddToSet(SysCalls& sys, int set, int fd) {
    struct epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.fd = fd;
    return sys.EpollCtl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

ChangeNotice::ChangeNotice(SysCalls& sys, int base)
    : sys_(sys),
      base_path_(base == AT_FDCWD ? "." : "/proc/self/fd/" + std::to_string(base)),
      data_path_(base_path_ + "/" + kDataDir) {}

std::unique_ptr<ChangeNotice> ChangeNotice::Open(SysCalls& sys, int base) {
    std::unique_ptr<ChangeNotice> notice(new ChangeNotice(sys, base));
    if (notice->Start()) return notice;
    int error = errno;
    notice.reset();
    errno = error;
    return nullptr;
}

bool ChangeNotice::Take(int made, int* fd, DescriptorIdentity* identity) {
    *fd = AboveStandardStreams(made);
    if (*fd < 0) return false;
    if (IdentifyDescriptor(*fd, identity)) return true;
    const int error = errno;
    sys_.Close(*fd);
    *fd = -1;
    errno = error;
    return false;
}

bool ChangeNotice::Start() {
    if (!Take(sys_.EpollCreate(EPOLL_CLOEXEC), &set_, &set_identity_)) return false;
    if (!Take(sys_.InotifyInit(IN_NONBLOCK | IN_CLOEXEC), &inotify_, &inotify_identity_))
        return false;
    if (!Take(sys_.EventFd(0, EFD_NONBLOCK | EFD_CLOEXEC), &signal_, &signal_identity_))
        return false;
    parent_watch_ = sys_.InotifyAddWatch(inotify_, base_path_.c_str(), kParentEvents);
    if (parent_watch_ < 0 || !WatchDataDir()) return false;
    return AddToSet(sys_, set_, inotify_) && AddToSet(sys_, set_, signal_);
}

ChangeNotice::~ChangeNotice() {
    if (set_ >= 0) CloseIfIntact(sys_, set_, set_identity_);
    if (inotify_ >= 0) CloseIfIntact(sys_, inotify_, inotify_identity_);
    if (signal_ >= 0) CloseIfIntact(sys_, signal_, signal_identity_);
}

bool ChangeNotice::StillOurs(bool set, bool inotify, bool signal) {
    if (lost_) return false;
    lost_ = (set && !DescriptorIntact(set_, set_identity_)) ||
            (inotify && !DescriptorIntact(inotify_, inotify_identity_)) ||
            (signal && !DescriptorIntact(signal_, signal_identity_));
    return !lost_;
}

// A missing data/ (or a file in its place) is watched for through its
// parent; any other failure leaves changes to data/ unseen.
bool ChangeNotice::WatchDataDir() {
    data_watch_ = sys_.InotifyAddWatch(inotify_, data_path_.c_str(), kDataEvents);
    return data_watch_ >= 0 || errno == ENOENT || errno == ENOTDIR;
}

bool ChangeNotice::ReadEvents(bool* any) {
    alignas(struct inotify_event) char buf[4096];
    bool rewatch = data_watch_ < 0;
    for (;;) {
        ssize_t n = sys_.Read(inotify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return rewatch;
        *any = true;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (event->mask & IN_Q_OVERFLOW) rewatch = true;
            if (event->wd == data_watch_ && (event->mask & kDataWatchLost)) rewatch = true;
            if (event->wd == parent_watch_ && event->len > 0 &&
                std::strcmp(event->name, kDataDir) == 0)
                rewatch = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

void ChangeNotice::ReadSignals() {
    std::uint64_t count;
    while (sys_.Read(signal_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void ChangeNotice::DrainSignals() {
    if (StillOurs(false, false, true)) ReadSignals();
}

bool ChangeNotice::Drain() {
    if (!StillOurs(true, true, true)) return false;
    ReadSignals();
    // A data/ that cannot be watched yet keeps the descriptor awake, so
    // that the host goes on looking until it can.
    bool any = false;
    if (ReadEvents(&any) && !WatchDataDir()) Signal();
    return any;
}

void ChangeNotice::Signal() {
    if (!StillOurs(false, false, true)) return;
    const std::uint64_t one = 1;
    while (sys_.Write(signal_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace plakor

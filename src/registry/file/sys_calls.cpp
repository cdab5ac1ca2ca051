#include "sys_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plakor {

int SysCalls::Openat(int dir, const char* path, int flags, mode_t mode) {
    return ::openat(dir, path, flags | O_CLOEXEC, mode);
}
ssize_t SysCalls::Read(int fd, void* buf, std::size_t size) {
    return ::read(fd, buf, size);
}
ssize_t SysCalls::Pread(int fd, void* buf, std::size_t size, off_t offset) {
    return ::pread(fd, buf, size, offset);
}
ssize_t SysCalls::Write(int fd, const void* buf, std::size_t size) {
    return ::write(fd, buf, size);
}
int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SysCalls::Fstatat(int dir, const char* path, struct stat* st, int flags) {
    return ::fstatat(dir, path, st, flags);
}
int SysCalls::StatPluginFile(int dir, const char* path, struct stat* st) {
    return ::fstatat(dir, path, st, 0);
}
int SysCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysCalls::ShmOpen(const char* name, int flags, mode_t mode) {
    return ::shm_open(name, flags | O_CLOEXEC, mode);
}
int SysCalls::ShmUnlink(const char* name) { return ::shm_unlink(name); }
int SysCalls::Fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
int SysCalls::Fsync(int fd) { return ::fsync(fd); }
int SysCalls::Close(int fd) { return ::close(fd); }
int SysCalls::Renameat(int from_dir, const char* from, int to_dir, const char* to,
                       unsigned flags) {
    if (flags == 0) return ::renameat(from_dir, from, to_dir, to);
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
int SysCalls::Linkat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::linkat(from_dir, from, to_dir, to, 0);
}
int SysCalls::Unlinkat(int dir, const char* path) { return ::unlinkat(dir, path, 0); }
int SysCalls::StartThread(pthread_t* thread, void* (*start)(void*), void* arg) {
    return ::pthread_create(thread, nullptr, start, arg);
}
int SysCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
int SysCalls::InotifyInit(int flags) { return ::inotify_init1(flags); }
int SysCalls::InotifyAddWatch(int fd, const char* path, std::uint32_t mask) {
    return ::inotify_add_watch(fd, path, mask);
}
int SysCalls::EpollCreate(int flags) { return ::epoll_create1(flags); }
int SysCalls::EpollCtl(int epfd, int op, int fd, struct epoll_event* event) {
    return ::epoll_ctl(epfd, op, fd, event);
}
int SysCalls::EventFd(unsigned int initval, int flags) { return ::eventfd(initval, flags); }
int SysCalls::Random(void* buf, std::size_t size) {
    ssize_t n = ::getrandom(buf, size, GRND_NONBLOCK);
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) errno = EAGAIN;
    return -1;
}
void SysCalls::Sleep(long microseconds) {
    struct timespec interval {};
    interval.tv_sec = microseconds / 1000000;
    interval.tv_nsec = microseconds % 1000000 * 1000;
    ::nanosleep(&interval, nullptr);
}
int SysCalls::Sigpending(sigset_t* set) { return ::sigpending(set); }
int SysCalls::BlockedSignals(sigset_t* set) {
    return ::pthread_sigmask(SIG_BLOCK, nullptr, set);
}

SysCalls& PosixSysCalls() {
    static SysCalls* sys = new SysCalls();  // stateless, lives until exit
    return *sys;
}

int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

int OpenFile(SysCalls& sys, int dir, const char* path, int flags, mode_t mode) {
    int fd;
    do fd = sys.Openat(dir, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return AboveStandardStreams(fd);
}

// Unlike close, an interrupted fsync may be repeated.
int SyncFile(SysCalls& sys, int fd) {
    int result;
    do result = sys.Fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

ssize_t ReadFully(SysCalls& sys, int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = sys.Read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool ReadFullyAt(SysCalls& sys, int fd, unsigned char* data, std::size_t size,
                 std::size_t offset) {
    while (size > 0) {
        ssize_t n = sys.Pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += static_cast<std::size_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(SysCalls& sys, int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = sys.Write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace plakor

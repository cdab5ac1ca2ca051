#include "registry/sys_calls.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plakor {

int SysCalls::Open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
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
int SysCalls::Lstat(const char* path, struct stat* st) {
    return ::lstat(path, st);
}
int SysCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysCalls::Fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
int SysCalls::Fsync(int fd) { return ::fsync(fd); }
int SysCalls::Close(int fd) { return ::close(fd); }
int SysCalls::Rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int SysCalls::Link(const char* from, const char* to) {
    return ::link(from, to);
}
int SysCalls::Unlink(const char* path) { return ::unlink(path); }
int SysCalls::StartThread(pthread_t* thread, void* (*start)(void*), void* arg) {
    return ::pthread_create(thread, nullptr, start, arg);
}
int SysCalls::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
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

SysCalls& PosixSysCalls() {
    // Never deleted, so code that runs during exit can still use it.
    static SysCalls* sys = new SysCalls();  // stateless, lives until exit
    return *sys;
}

int OpenFile(SysCalls& sys, const char* path, int flags, mode_t mode) {
    int fd;
    do fd = sys.Open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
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
        // Bytes read before the error are not reported, though the file position has moved past
        // them.
        if (n < 0) return -1;
        // End of file: asking 100 bytes of a file with 60 left returns 60.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool ReadFullyAt(SysCalls& sys, int fd, unsigned char* data, std::size_t size,
                 std::size_t offset) {
    while (size > 0) {
        // Leaves the descriptor's file position alone, so users of one descriptor do not disturb
        // each other.
        ssize_t n = sys.Pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; errno is then not set.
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
        // Zero counts as failure, since repeating it might never end. Earlier pieces stay written.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace plakor

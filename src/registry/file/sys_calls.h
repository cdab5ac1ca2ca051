// The seam between the registry's file code and the system.  The reads,
// saves, keeping aside and the directory lock make their system calls
// through a SysCalls object, so that a test can make any one of them fail;
// the exceptions are named where they are made (the listing of data/ by
// the sweep of stale temporary files and the check for a kept copy, the
// close of a pinned file, the closing thread's own calls, the checks that
// a kept descriptor is still what it was, and the calls on the shared
// page once it is open).  Paths are relative to a directory descriptor
// (AT_FDCWD for the current directory), so that a change works in the
// directory it locked whatever the names say by then.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct epoll_event;

namespace plakor {

// The system calls the file code makes.  The default forwards to POSIX.
class SysCalls {
public:
    virtual ~SysCalls() = default;
    virtual int Openat(int dir, const char* path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* buf, std::size_t size);
    virtual ssize_t Pread(int fd, void* buf, std::size_t size, off_t offset);
    virtual ssize_t Write(int fd, const void* buf, std::size_t size);
    virtual int Fstat(int fd, struct stat* st);
    // flags: 0 follows a symbolic link, AT_SYMLINK_NOFOLLOW does not.
    virtual int Fstatat(int dir, const char* path, struct stat* st, int flags);
    // The stat of a plug-in file (links followed): an entry of its own, so
    // that a test fails the tests of plug-in files apart from the calls
    // on the registry file and its directory.
    virtual int StatPluginFile(int dir, const char* path, struct stat* st);
    virtual int Fchmod(int fd, mode_t mode);
    // A POSIX shared-memory object (shm_open), close-on-exec.
    virtual int ShmOpen(const char* name, int flags, mode_t mode);
    virtual int ShmUnlink(const char* name);
    virtual int Fchown(int fd, uid_t owner, gid_t group);
    virtual int Fsync(int fd);
    virtual int Close(int fd);
    // flags: 0, or RENAME_NOREPLACE (EINVAL where the file system has it not).
    virtual int Renameat(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags);
    virtual int Linkat(int from_dir, const char* from, int to_dir, const char* to);
    virtual int Unlinkat(int dir, const char* path);
    // Starts a thread running start(arg), as pthread_create does: 0 or
    // an errno value.
    virtual int StartThread(pthread_t* thread, void* (*start)(void*), void* arg);
    virtual int Flock(int fd, int operation);
    // The descriptors of the change notice (change_notice.h).
    virtual int InotifyInit(int flags);
    virtual int InotifyAddWatch(int fd, const char* path, std::uint32_t mask);
    virtual int EpollCreate(int flags);
    virtual int EpollCtl(int epfd, int op, int fd, struct epoll_event* event);
    virtual int EventFd(unsigned int initval, int flags);
    // Fills buf with random bytes: 0, or -1 with errno.
    virtual int Random(void* buf, std::size_t size);
    // Sleeps for about the given time; interrupted by a signal, it returns early.
    virtual void Sleep(long microseconds);
    // The signals pending for the calling thread, and those it blocks.
    virtual int Sigpending(sigset_t* set);
    virtual int BlockedSignals(sigset_t* set);
};

SysCalls& PosixSysCalls();

// fd, moved to 3 or above when it is a standard stream's number (0, 1 or
// 2: a host started with them closed), so that the library never holds a
// descriptor a host's stdin, stdout or stderr is meant to be; -1 with
// errno when it cannot be moved (fd is then closed).
int AboveStandardStreams(int fd);

// The calls above as the file code uses them: an open or a sync that a
// signal interrupts is started again, reads and writes go on until done,
// and no descriptor is a standard stream's.
int OpenFile(SysCalls& sys, int dir, const char* path, int flags, mode_t mode = 0);
int SyncFile(SysCalls& sys, int fd);
// Reads up to size bytes; the count read (short only at the end of the
// file), or -1 with errno on an error.
ssize_t ReadFully(SysCalls& sys, int fd, unsigned char* data, std::size_t size);
// Reads exactly size bytes at offset; false on an error or a short file.
bool ReadFullyAt(SysCalls& sys, int fd, unsigned char* data, std::size_t size,
                 std::size_t offset);
bool WriteAll(SysCalls& sys, int fd, const unsigned char* data, std::size_t size);

}  // namespace plakor

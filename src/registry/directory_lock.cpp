/*
 * Holds an exclusive flock on data/ from constructor to destructor, keeping a missing directory
 * apart from other failures.
 */
#include "registry/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "registry/paths.h"

namespace plakor {

DirectoryLock::DirectoryLock(SysCalls& sys) : sys_(sys) {
    int fd = OpenFile(sys_, kDataDir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        no_data_dir_ = errno == ENOENT || errno == ENOTDIR;
        return;
    }
    int result;
    do result = sys_.Flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        sys_.Close(fd);
        return;
    }
    // Set only once locked, so after a failed flock failed() is true and the destructor closes
    // nothing.
    fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
    // Closing the descriptor releases the lock, whatever close reports.
    if (fd_ >= 0) sys_.Close(fd_);
}

}  // namespace plakor

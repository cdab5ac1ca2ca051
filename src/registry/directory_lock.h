// One writer at a time among the processes that share data/.
#pragma once

#include "registry/sys_calls.h"

namespace plakor {

// An exclusive lock on data/ shared by every process using this
// directory: flock on a descriptor of data/ itself, so that it leaves no
// file behind and dies with its holder.
class DirectoryLock {
public:
    explicit DirectoryLock(SysCalls& sys);  // blocks until held
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // data/ is missing or not a directory: nothing to lock, nothing saved.
    bool no_data_dir() const { return no_data_dir_; }
    // data/ is there and could not be opened or locked.
    bool failed() const { return !no_data_dir_ && fd_ < 0; }

private:
    SysCalls& sys_;
    int fd_ = -1;
    bool no_data_dir_ = false;
};

}  // namespace plakor

// Closing the descriptors of files that no name refers to any more.  The
// last close of such a file frees its blocks, and on a file system mounted
// with online discard that waits for the disk: a read that lets go of a
// registry file another process has replaced must not wait for it.  Those
// closes are done by a thread of their own; every other close at once.
#pragma once

#include <sys/types.h>

namespace plakor {

// Closes fd, which the caller gives up: at once when its file still has a
// name (or cannot be stated), else on the closing thread, started when
// first needed.  When that thread cannot be had, and in a child of fork,
// fd is closed at once.  The thread is named "plakor-close".  fd is closed
// only while it is still the file (dev, ino) opened with flags: a number
// a host closed and used again is its own.
void CloseReleasedFile(int fd, dev_t dev, ino_t ino, int flags) noexcept;

// Returns once every descriptor handed to CloseReleasedFile before the
// call is closed and the closing thread has ended (joined): plakor_deinit
// leaves no thread of the library behind.
void FinishBackgroundCloses() noexcept;

}  // namespace plakor

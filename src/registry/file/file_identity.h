// Which file data/plakor.dat is, and holding that file open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "paths.h"
#include "sys_calls.h"

namespace plakor {

// What a stat of data/plakor.dat says about the file there.  While a
// descriptor of a regular file is open its inode cannot be reused, so
// device and inode name it exactly among files replaced by rename; size
// and both times tell a rewrite in place.
struct FileIdentity {
    enum class Kind {
        kUnknown,  // never the same as anything: compare means reload
        kAbsent,   // no file (or no data/)
        kOther,    // something that is not a regular file
        kError,    // the stat failed for another reason
        kRegular,
    };
    Kind kind = Kind::kUnknown;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

FileIdentity IdentityOf(const struct stat& st);
bool SameFile(const FileIdentity& a, const FileIdentity& b);
// One stat of the registry file at file (symbolic links followed).
FileIdentity StatRegistryFile(SysCalls& sys, PathAt file);

// Holds a file open so that its identity stays exact: read-only, but for
// a save that could not reopen what it wrote.  Closed by CloseReleasedFile
// rather than through the seam (a destructor has no one to report to): a
// file replaced since on the closing thread, since that close can wait.
class PinnedFile {
public:
    explicit PinnedFile(int fd) : fd_(fd) {}
    ~PinnedFile();
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;
    int fd() const { return fd_; }
    // Holds fd instead of what it held.
    void Adopt(int fd) noexcept;

private:
    int fd_;
};

// Opens the registry file at file read-only and returns it pinned with
// its identity; null (and identity kAbsent, kOther or kError) when no
// regular file could be held.
std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, PathAt file, FileIdentity* identity);
// Pins the open file fd (taking it over) with its identity, into a pin
// allocated beforehand, without allocating: false when fd is no regular
// file or cannot be stated (pin then holds nothing, fd closed).
bool PinOpenFileInto(SysCalls& sys, int fd, FileIdentity* identity, PinnedFile* pin) noexcept;

// Reads bytes [offset, offset + size) of a pinned file; false on any
// failure or a short file.
bool ReadPinned(SysCalls& sys, const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out);

}  // namespace plakor

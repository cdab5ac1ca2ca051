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

// What a descriptor the library keeps across calls is: device, inode and
// type as fstat gives them (for an epoll set, an inotify instance or an
// eventfd, those of its anonymous inode), and its open flags.  A host
// that closes every descriptor after start-up, or dup2s over one, leaves
// the number naming something else: such a number is never read,
// written or closed again.
struct DescriptorIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    int flags = -1;
};

// False when fd cannot be stated.  These checks of the library's own
// descriptors do not go through the seam, whose fault tables are about
// the calls on the registry's files.
bool IdentifyDescriptor(int fd, DescriptorIdentity* identity);
// Whether fd is still what identity says.
bool DescriptorIntact(int fd, const DescriptorIdentity& identity);
// Closes fd when it is still what identity says; leaves it alone
// otherwise (it is someone else's now).
void CloseIfIntact(SysCalls& sys, int fd, const DescriptorIdentity& identity);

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
    // Holds fd, which is what identity says, instead of what it held.
    void Adopt(int fd, const DescriptorIdentity& identity) noexcept;
    // Whether the descriptor is still the file pinned (a host may have
    // closed or replaced it since).
    bool Intact() const;

private:
    int fd_;
    DescriptorIdentity identity_;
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
// failure or a short file.  The caller has checked that the pin of an
// earlier call is Intact.
bool ReadPinned(SysCalls& sys, const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out);

}  // namespace plakor

#include "replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "keep_aside.h"
#include "paths.h"
#include "temp_file.h"

namespace plakor {

namespace {

// Whether the process has CAP_CHOWN, as its status says; without /proc,
// whether it is root.
bool MayGiveAnyOwner(SysCalls& sys) {
    const int fd = OpenFile(sys, AT_FDCWD, "/proc/self/status", O_RDONLY | O_NOCTTY);
    if (fd < 0) return geteuid() == 0;
    char text[4096];
    const ssize_t n = ReadFully(sys, fd, reinterpret_cast<unsigned char*>(text), sizeof text - 1);
    sys.Close(fd);
    text[n > 0 ? n : 0] = '\0';
    const char* line = std::strstr(text, "\nCapEff:");
    if (line == nullptr) return geteuid() == 0;
    return (std::strtoull(line + std::strlen("\nCapEff:"), nullptr, 16) & 1u) != 0;  // CAP_CHOWN
}

// Whether group is the process's effective or one of its supplementary groups.
bool InGroupsOfProcess(gid_t group) {
    if (group == getegid()) return true;
    gid_t groups[256];  // a process in more groups is given none but its own
    const int n = getgroups(256, groups);
    return n > 0 && std::find(groups, groups + n, group) != groups + n;
}

// Gives the new file fd the owner and group of the file it replaces,
// where it lacks them and the process may give them: a call that can only
// fail is never made, since a service's filter of system calls may end
// the process at it.  The change itself is best effort; false when the
// new file's own status cannot be had.
bool TakeOverOwnership(SysCalls& sys, int fd, const struct stat& old) {
    struct stat now;
    if (sys.Fstat(fd, &now) != 0) return false;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return true;
    const bool any_owner = MayGiveAnyOwner(sys);
    // Without CAP_CHOWN, the file's owner may only give it a group of its own.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    if (now.st_uid != old.st_uid && any_owner) owner = old.st_uid;
    if (now.st_gid != old.st_gid &&
        (any_owner || (now.st_uid == geteuid() && InGroupsOfProcess(old.st_gid))))
        group = old.st_gid;
    if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1))
        sys.Fchown(fd, owner, group);
    return true;
}

// Gives the new file fd the owner (where needed and possible) and the
// permission bits of the file it replaces; old is null when none is there.
bool TakeOverAttributes(SysCalls& sys, int fd, const struct stat* old) {
    if (old == nullptr) return true;
    // Before the mode, which a change of owner may clear.
    return TakeOverOwnership(sys, fd, *old) && sys.Fchmod(fd, old->st_mode & 07777) == 0;
}

// The largest piece of an image held at once while it is written.
constexpr std::size_t kPieceSize = 3276 * 80;  // 3,276 whole records, near 256 KiB

// Writes the image to fd, one piece at a time through piece.
bool WriteImage(SysCalls& sys, int fd, ImageSource& image, std::vector<unsigned char>* piece) {
    for (std::size_t offset = 0; offset < image.size();) {
        const std::size_t n = std::min(piece->size(), image.size() - offset);
        if (!image.Fill(offset, n, piece->data()) || !WriteAll(sys, fd, piece->data(), n))
            return false;
        offset += n;
    }
    return true;
}

// A read-only descriptor of the file written through fd, which is named
// name in dir, with fd closed; fd itself when none can be had.  The
// registry keeps the written file open as long as it is current, and the
// last close of a descriptor open for writing tells watchers of data/ that
// the file was written, long after the change that wrote it.
int ReadOnlyDescriptor(SysCalls& sys, int dir, const std::string& name, int fd) {
    const int reader = OpenFile(sys, dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
    if (reader < 0) return fd;
    struct stat read_side, written;
    if (sys.Fstat(reader, &read_side) != 0 || sys.Fstat(fd, &written) != 0 ||
        read_side.st_dev != written.st_dev || read_side.st_ino != written.st_ino) {
        sys.Close(reader);
        return fd;
    }
    sys.Close(fd);  // synced: nothing is left for the close to report
    return reader;
}

// Closes fd and removes the temporary file name it was written as, with
// errno left as the call that failed the save left it.
void RemoveTempFile(SysCalls& sys, int dir, const std::string& name, int fd) {
    const int error = errno;
    sys.Close(fd);
    sys.Unlinkat(dir, name.c_str());
    errno = error;
}

// Writes image to a new temporary file and makes it durable: a read-only
// descriptor of it where one can be had, or -1 (and nothing left behind).
int WriteTempFile(SysCalls& sys, int dir, ImageSource& image, const struct stat* old,
                  std::string* name) {
    std::vector<unsigned char> piece(std::max<std::size_t>(1, std::min(image.size(), kPieceSize)));
    int fd = CreateTempFile(sys, dir, name);
    if (fd < 0) return -1;
    if (TakeOverAttributes(sys, fd, old) && WriteImage(sys, fd, image, &piece) &&
        SyncFile(sys, fd) == 0)
        return ReadOnlyDescriptor(sys, dir, *name, fd);
    RemoveTempFile(sys, dir, *name, fd);
    return -1;
}

// Whether the registry file's name in dir is the file open as fd: after a
// rename that reported an error, it tells whether the rename took effect
// all the same (as over some network file systems).  errno stays the
// rename's.
bool NamesFile(SysCalls& sys, int dir, int fd) {
    const int error = errno;
    struct stat named, written;
    const bool names = sys.Fstatat(dir, kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       sys.Fstat(fd, &written) == 0 && named.st_dev == written.st_dev &&
                       named.st_ino == written.st_ino;
    errno = error;
    return names;
}

SaveStatus ReplaceInDirectory(SysCalls& sys, int dir, ImageSource& image,
                              bool* keep_aside, int* written) {
    struct stat old;
    bool exists = sys.Fstatat(dir, kFileName, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return SaveStatus::kFailed;
    // A symbolic link is not replaced by a regular file.
    if (exists && S_ISLNK(old.st_mode)) return SaveStatus::kFailed;
    // Without its kept copy, a file that did not load whole is not replaced.
    if (*keep_aside && !KeepAside(sys, dir)) return SaveStatus::kFailed;
    *keep_aside = false;
    std::string temp;
    int fd = WriteTempFile(sys, dir, image, exists && S_ISREG(old.st_mode) ? &old : nullptr,
                           &temp);
    if (fd < 0) return SaveStatus::kFailed;
    if (sys.Renameat(dir, temp.c_str(), dir, kFileName, 0) != 0 && !NamesFile(sys, dir, fd)) {
        RemoveTempFile(sys, dir, temp, fd);
        return SaveStatus::kFailed;
    }
    *written = fd;
    return SyncFile(sys, dir) == 0 ? SaveStatus::kSaved : SaveStatus::kFailedAfterReplace;
}

}  // namespace

SaveStatus ReplaceRegistryFile(SysCalls& sys, int data_dir, ImageSource& image,
                               bool* keep_aside, int* written) noexcept {
    *written = -1;
    try {
        return ReplaceInDirectory(sys, data_dir, image, keep_aside, written);
    } catch (const std::bad_alloc&) {
        return SaveStatus::kOutOfMemory;
    }
}

}  // namespace plakor

/*
 * Turns stat results into identities that can be compared to learn whether the registry file
 * changed, and keeps open descriptors together with what they were when taken. PinRegistryFile
 * opens the file and hands the descriptor to PinOpenFileInto, which stats it, fills in the
 * identity and gives both to the pin through Adopt. A kept descriptor number may come to name
 * something else, so Adopt and CloseIfIntact state it again and compare before they close it.
 */
#include "file_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "background_close.h"


namespace plakor {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ENOTDIR counts as absent too: a part of the path is no directory, so no file can be there.
// Something like EACCES leaves it open whether a file exists and gives kError.
FileIdentity::Kind KindOfOpenFailure(int error) {
    return error == ENOENT || error == ENOTDIR ? FileIdentity::Kind::kAbsent
                                               : FileIdentity::Kind::kError;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.kind = S_ISREG(st.st_mode) ? FileIdentity::Kind::kRegular
                                  : FileIdentity::Kind::kOther;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    using Kind = FileIdentity::Kind;
    // kUnknown differs even from itself, so a default-constructed identity never passes for a
    // match.
    if (a.kind == Kind::kUnknown || b.kind == Kind::kUnknown || a.kind != b.kind)
        return false;
    // Outside kRegular the kind alone decides: two absent files are the same, and so are two
    // directories with different inodes.
    if (a.kind != Kind::kRegular) return true;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

FileIdentity StatRegistryFile(SysCalls& sys, PathAt file) {
    struct stat st;
    if (sys.Fstatat(file.dir, file.path, &st, 0) == 0) return IdentityOf(st);
    FileIdentity id;
    id.kind = KindOfOpenFailure(errno);
    return id;
}

bool IdentifyDescriptor(int fd, DescriptorIdentity* identity) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    identity->dev = st.st_dev;
    identity->ino = st.st_ino;
    // The permission bits are masked out, so a chmod does not make the descriptor look foreign.
    identity->type = st.st_mode & S_IFMT;
    identity->flags = flags;
    return true;
}

bool DescriptorIntact(int fd, const DescriptorIdentity& identity) {
    DescriptorIdentity now;
    return IdentifyDescriptor(fd, &now) && now.dev == identity.dev &&
           now.ino == identity.ino && now.type == identity.type && now.flags == identity.flags;
}

void CloseIfIntact(SysCalls& sys, int fd, const DescriptorIdentity& identity) {
    if (DescriptorIntact(fd, identity)) sys.Close(fd);
}

PinnedFile::~PinnedFile() {
    if (fd_ >= 0) CloseReleasedFile(fd_, identity_.dev, identity_.ino, identity_.flags);
}

void PinnedFile::Adopt(int fd, const DescriptorIdentity& identity) noexcept {
    // Not through the seam, which a destructor cannot report to.
    if (fd_ >= 0 && DescriptorIntact(fd_, identity_)) ::close(fd_);
    fd_ = fd;
    identity_ = identity;
}

bool PinnedFile::Intact() const {
    return fd_ >= 0 && DescriptorIntact(fd_, identity_);
}

std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, PathAt file, FileIdentity* identity) {
    // Allocated before the open: if this throws, there is no descriptor to leak.
    auto pin = std::make_shared<PinnedFile>(-1);
    // Non-blocking, so that a FIFO in the file's place cannot hang us.
    int fd = OpenFile(sys, file.dir, file.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        identity->kind = KindOfOpenFailure(errno);
        return nullptr;
    }
    return PinOpenFileInto(sys, fd, identity, pin.get()) ? pin : nullptr;
}

bool PinOpenFileInto(SysCalls& sys, int fd, FileIdentity* identity, PinnedFile* pin) noexcept {
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (sys.Fstat(fd, &st) != 0 || flags < 0) {
        // Only kind is set here; the identity's other fields stay as the caller passed them.
        identity->kind = FileIdentity::Kind::kError;
        ::close(fd);
        pin->Adopt(-1, DescriptorIdentity());
        return false;
    }
    *identity = IdentityOf(st);
    if (identity->kind != FileIdentity::Kind::kRegular) {
        ::close(fd);
        pin->Adopt(-1, DescriptorIdentity());
        return false;
    }
    // Built from the stat already taken, so the pin and *identity describe the same moment.
    pin->Adopt(fd, DescriptorIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT, flags});
    return true;
}

bool ReadPinned(SysCalls& sys, const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out) {
    return ReadFullyAt(sys, file.fd(), out, size, offset);
}

}  // namespace plakor

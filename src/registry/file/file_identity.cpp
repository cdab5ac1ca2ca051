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
    if (a.kind == Kind::kUnknown || b.kind == Kind::kUnknown || a.kind != b.kind)
        return false;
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

PinnedFile::~PinnedFile() { CloseReleasedFile(fd_); }

void PinnedFile::Adopt(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, PathAt file, FileIdentity* identity) {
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
    pin->Adopt(fd);
    struct stat st;
    if (sys.Fstat(fd, &st) != 0) {
        identity->kind = FileIdentity::Kind::kError;
        pin->Adopt(-1);
        return false;
    }
    *identity = IdentityOf(st);
    if (identity->kind == FileIdentity::Kind::kRegular) return true;
    pin->Adopt(-1);
    return false;
}

bool ReadPinned(SysCalls& sys, const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out) {
    return ReadFullyAt(sys, file.fd(), out, size, offset);
}

}  // namespace plakor

#include "keep_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "paths.h"
#include "temp_file.h"

namespace plakor {

namespace {

constexpr const char* kKeptPrefix = "plakor.dat.kept-";

enum class KeepResult { kKept, kNameTaken, kFailed };

// The N of a kept copy's name, or 0 when it is no such name.
long KeptNumber(const char* name) {
    const std::size_t prefix = std::strlen(kKeptPrefix);
    if (std::strncmp(name, kKeptPrefix, prefix) != 0) return 0;
    char* end = nullptr;
    long n = std::strtol(name + prefix, &end, 10);
    return *end == '\0' && n > 0 ? n : 0;
}

// Errors of a link that a copy can stand in for: file systems without
// hard links, or with too many of them.
bool LinkUnavailable(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EXDEV || error == EMLINK;
}

// The clean-up after a failed call, which leaves errno as that call left
// it for the change to report.
void CloseKeepingErrno(SysCalls& sys, int fd) {
    const int error = errno;
    sys.Close(fd);
    errno = error;
}

void UnlinkKeepingErrno(SysCalls& sys, int dir, const std::string& name) {
    const int error = errno;
    sys.Unlinkat(dir, name.c_str());
    errno = error;
}

// Copies the file in place to a new temporary file, made durable; its
// name, or empty (and nothing left behind).  *absent is set when there is
// no file to copy.
std::string CopyToTemp(SysCalls& sys, int dir, bool* absent) {
    int from = OpenFile(sys, dir, kFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (from < 0) {
        *absent = errno == ENOENT;
        return std::string();
    }
    struct stat st;
    std::string name;
    int to = -1;
    if (sys.Fstat(from, &st) == 0 && S_ISREG(st.st_mode))
        to = CreateTempFile(sys, dir, &name, st.st_mode & 0777);
    if (to < 0) {
        CloseKeepingErrno(sys, from);
        return std::string();
    }
    unsigned char chunk[16384];
    bool ok = true;
    for (ssize_t n; ok && (n = ReadFully(sys, from, chunk, sizeof chunk)) != 0;)
        ok = n > 0 && WriteAll(sys, to, chunk, static_cast<std::size_t>(n));
    ok = ok && SyncFile(sys, to) == 0;
    if (ok) {
        ok = sys.Close(to) == 0;
    } else {
        CloseKeepingErrno(sys, to);
    }
    CloseKeepingErrno(sys, from);
    if (ok) return name;
    UnlinkKeepingErrno(sys, dir, name);
    return std::string();
}

// Gives the complete copy temp the kept name, unless a file has it.
KeepResult GiveName(SysCalls& sys, int dir, const std::string& temp, const char* name) {
    if (sys.Renameat(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0)
        return KeepResult::kKept;
    if (errno == EEXIST) return KeepResult::kNameTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return KeepResult::kFailed;
    // No RENAME_NOREPLACE here; only the holder of the directory lock
    // makes kept copies, so the name stays free between test and rename.
    struct stat st;
    if (sys.Fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return KeepResult::kNameTaken;
    if (errno != ENOENT) return KeepResult::kFailed;
    return sys.Renameat(dir, temp.c_str(), dir, name, 0) == 0 ? KeepResult::kKept
                                                              : KeepResult::kFailed;
}

// The kept copy's name for number n.
std::string KeptName(int n) { return kKeptPrefix + std::to_string(n); }

// Keeps the file in place as a copy, under the first free kept name.
bool KeepCopy(SysCalls& sys, int dir) {
    bool absent = false;
    std::string temp = CopyToTemp(sys, dir, &absent);
    if (temp.empty()) return absent;
    for (int n = 1; n < 1000000; ++n) {
        KeepResult result = GiveName(sys, dir, temp, KeptName(n).c_str());
        if (result == KeepResult::kNameTaken) continue;
        if (result == KeepResult::kKept) return true;
        break;
    }
    UnlinkKeepingErrno(sys, dir, temp);
    return false;
}

// Whether the open files a and b hold the same bytes.
bool SameContents(SysCalls& sys, int a, int b) {
    unsigned char chunk_a[8192];
    unsigned char chunk_b[sizeof chunk_a];
    for (;;) {
        ssize_t n = ReadFully(sys, a, chunk_a, sizeof chunk_a);
        if (n < 0 || ReadFully(sys, b, chunk_b, sizeof chunk_b) != n) return false;
        if (n == 0) return true;
        if (std::memcmp(chunk_a, chunk_b, static_cast<std::size_t>(n)) != 0) return false;
    }
}

// Whether the kept copy name in dir is the regular file in place (whose
// status is st) or holds the same bytes.
bool IsCopyOf(SysCalls& sys, int dir, const std::string& name, const struct stat& st) {
    struct stat kept;
    if (sys.Fstatat(dir, name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(kept.st_mode))
        return false;
    if (kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return true;
    if (kept.st_size != st.st_size) return false;
    int a = OpenFile(sys, dir, kFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (a < 0) return false;
    int b = OpenFile(sys, dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    bool same = b >= 0 && SameContents(sys, a, b);
    if (b >= 0) sys.Close(b);
    sys.Close(a);
    return same;
}

// The kept copies in the directory listed by dir, as names, sorted by
// their number; closes dir.
std::vector<std::string> KeptCopiesListed(DIR* dir) {
    std::vector<std::pair<long, std::string>> found;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(dir, closedir);
    if (listing == nullptr) return {};
    while (dirent* entry = readdir(listing.get()))
        if (long n = KeptNumber(entry->d_name)) found.emplace_back(n, entry->d_name);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& kept : found) names.push_back(std::move(kept.second));
    return names;
}

// Whether a kept copy of the file in place exists already.  Best effort:
// when it cannot tell, the file is kept once more, so it does not go
// through the seam.
bool AlreadyKept(int dir) {
    SysCalls& sys = PosixSysCalls();
    struct stat st;
    if (sys.Fstatat(dir, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    int listing = AboveStandardStreams(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing < 0) return false;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return false;
    }
    for (const std::string& name : KeptCopiesListed(entries))
        if (IsCopyOf(sys, dir, name, st)) return true;
    return false;
}

}  // namespace

std::vector<std::string> KeptCopyNames(int data_dir) {
    // Listed through a descriptor of its own, which closedir closes.
    int listing = AboveStandardStreams(::openat(data_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing < 0) return {};
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return {};
    }
    return KeptCopiesListed(entries);
}

bool KeepAside(SysCalls& sys, int data_dir) {
    if (AlreadyKept(data_dir)) return true;
    for (int n = 1; n < 1000000; ++n) {
        std::string name = KeptName(n);
        if (sys.Linkat(data_dir, kFileName, data_dir, name.c_str()) == 0 || errno == ENOENT)
            return true;
        if (errno == EEXIST) continue;
        if (!LinkUnavailable(errno)) return false;
        return KeepCopy(sys, data_dir);
    }
    return false;
}

}  // namespace plakor

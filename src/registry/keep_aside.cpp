#include "registry/keep_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "registry/paths.h"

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

// Copies the file in place to a new file name, made durable.  A copy cut
// short is removed.
KeepResult CopyTo(SysCalls& sys, const char* name) {
    int from = OpenFile(sys, kDataFile, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (from < 0) return errno == ENOENT ? KeepResult::kKept : KeepResult::kFailed;
    struct stat st;
    if (sys.Fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys.Close(from);
        return KeepResult::kFailed;
    }
    int to = OpenFile(sys, name, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0777);
    if (to < 0) {
        KeepResult result = errno == EEXIST ? KeepResult::kNameTaken : KeepResult::kFailed;
        sys.Close(from);
        return result;
    }
    unsigned char chunk[16384];
    bool ok = true;
    for (ssize_t n; ok && (n = ReadFully(sys, from, chunk, sizeof chunk)) != 0;)
        ok = n > 0 && WriteAll(sys, to, chunk, static_cast<std::size_t>(n));
    ok = ok && SyncFile(sys, to) == 0;
    if (sys.Close(to) != 0) ok = false;
    sys.Close(from);
    if (ok) return KeepResult::kKept;
    sys.Unlink(name);
    return KeepResult::kFailed;
}

// Keeps the file in place as name: a hard link, or a copy once links
// turn out to be unavailable (*copy is then set for the next names).
KeepResult KeepAs(SysCalls& sys, const char* name, bool* copy) {
    if (!*copy) {
        if (sys.Link(kDataFile, name) == 0 || errno == ENOENT) return KeepResult::kKept;
        if (errno == EEXIST) return KeepResult::kNameTaken;
        if (!LinkUnavailable(errno)) return KeepResult::kFailed;
        *copy = true;
    }
    return CopyTo(sys, name);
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

// Whether the kept copy name is the regular file in place (whose status
// is st) or holds the same bytes.
bool IsCopyOf(SysCalls& sys, const std::string& name, const struct stat& st) {
    struct stat kept;
    if (sys.Lstat(name.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) return false;
    if (kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return true;
    if (kept.st_size != st.st_size) return false;
    int a = OpenFile(sys, kDataFile, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (a < 0) return false;
    int b = OpenFile(sys, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    bool same = b >= 0 && SameContents(sys, a, b);
    if (b >= 0) sys.Close(b);
    sys.Close(a);
    return same;
}

// Whether a kept copy of the file in place exists already.  Best effort:
// when it cannot tell, the file is kept once more, so it does not go
// through the seam.
bool AlreadyKept() {
    SysCalls& sys = PosixSysCalls();
    struct stat st;
    if (sys.Lstat(kDataFile, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const std::string& name : ListKeptCopies())
        if (IsCopyOf(sys, name, st)) return true;
    return false;
}

}  // namespace

std::vector<std::string> ListKeptCopies() {
    std::vector<std::pair<long, std::string>> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kDataDir), closedir);
    if (dir == nullptr) return {};
    while (dirent* entry = readdir(dir.get()))
        if (long n = KeptNumber(entry->d_name))
            found.emplace_back(n, std::string(kDataDir) + "/" + entry->d_name);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& kept : found) names.push_back(std::move(kept.second));
    return names;
}

bool KeepAside(SysCalls& sys) {
    if (AlreadyKept()) return true;
    bool copy = false;
    for (int n = 1; n < 1000000; ++n) {
        std::string name = std::string(kDataFile) + ".kept-" + std::to_string(n);
        KeepResult result = KeepAs(sys, name.c_str(), &copy);
        if (result != KeepResult::kNameTaken) return result == KeepResult::kKept;
    }
    return false;
}

}  // namespace plakor

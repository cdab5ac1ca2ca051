#include "registry/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "registry/keep_aside.h"
#include "registry/paths.h"

namespace plakor {

namespace {

constexpr const char* kTempPrefix = ".plakor.dat.";
constexpr const char* kTempSuffix = ".tmp";
constexpr std::time_t kStaleAge = 60;

// The process id in a temporary file's name, or 0 when it is no such name.
pid_t TempFileOwner(const std::string& name) {
    std::size_t prefix = std::strlen(kTempPrefix);
    std::size_t suffix = std::strlen(kTempSuffix);
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kTempPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
        return 0;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix, &end, 10);
    return pid > 0 && *end == '.' ? static_cast<pid_t>(pid) : 0;
}

// A dead owner's file is stale.  One whose owner cannot be checked (a
// process of another user) is stale only once it has not been touched
// for a minute.
bool IsStale(const std::string& path, pid_t owner) {
    if (owner == getpid() || kill(owner, 0) == 0) return false;
    bool dead = errno == ESRCH;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return dead || std::time(nullptr) - st.st_mtime >= kStaleAge;
}

// Creates a temporary file in data/ under a name unique to this process.
int CreateTempFile(SysCalls& sys, std::string* name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = std::string(kDataDir) + "/" + kTempPrefix +
                std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + kTempSuffix;
        int fd = OpenFile(sys, name->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file fd the owner (where the process may) and the
// permission bits of the file it replaces; old is null when none is there.
bool TakeOverAttributes(SysCalls& sys, int fd, const struct stat* old) {
    if (old == nullptr) return true;
    // Best effort, and before the mode, which a change of owner may clear.
    if (old->st_uid != geteuid() || old->st_gid != getegid())
        sys.Fchown(fd, old->st_uid, old->st_gid);
    return sys.Fchmod(fd, old->st_mode & 07777) == 0;
}

// Writes image to a new temporary file and makes it durable.
bool WriteTempFile(SysCalls& sys, const std::vector<unsigned char>& image,
                   const struct stat* old, std::string* name) {
    int fd = CreateTempFile(sys, name);
    if (fd < 0) return false;
    bool ok = TakeOverAttributes(sys, fd, old) &&
              WriteAll(sys, fd, image.data(), image.size()) && SyncFile(sys, fd) == 0;
    if (sys.Close(fd) != 0) ok = false;
    if (!ok) sys.Unlink(name->c_str());
    return ok;
}

// ReplaceRegistryFile with data/ open as dir.
SaveStatus ReplaceInDirectory(SysCalls& sys, int dir,
                              const std::vector<unsigned char>& image,
                              bool* keep_aside) {
    struct stat old;
    bool exists = sys.Lstat(kDataFile, &old) == 0;
    if (!exists && errno != ENOENT) return SaveStatus::kFailed;
    // A symbolic link is not replaced by a regular file.
    if (exists && S_ISLNK(old.st_mode)) return SaveStatus::kFailed;
    // Without its kept copy, a file that did not load whole is not replaced.
    if (*keep_aside && !KeepAside(sys)) return SaveStatus::kFailed;
    *keep_aside = false;
    std::string temp;
    if (!WriteTempFile(sys, image, exists && S_ISREG(old.st_mode) ? &old : nullptr, &temp))
        return SaveStatus::kFailed;
    if (sys.Rename(temp.c_str(), kDataFile) != 0) {
        sys.Unlink(temp.c_str());
        return SaveStatus::kFailed;
    }
    return SyncFile(sys, dir) == 0 ? SaveStatus::kSaved : SaveStatus::kFailedAfterReplace;
}

}  // namespace

void RemoveStaleTempFiles(SysCalls& sys) noexcept {
    DIR* dir = opendir(kDataDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    try {
        while (dirent* entry = readdir(dir)) {
            pid_t owner = TempFileOwner(entry->d_name);
            std::string path = std::string(kDataDir) + "/" + entry->d_name;
            if (owner != 0 && IsStale(path, owner)) stale.push_back(path);
        }
    } catch (const std::bad_alloc&) {
        // Best effort: what was found so far is removed.
    }
    closedir(dir);
    for (const std::string& path : stale) sys.Unlink(path.c_str());
}

SaveStatus ReplaceRegistryFile(SysCalls& sys,
                               const std::vector<unsigned char>& image,
                               bool* keep_aside) noexcept {
    int dir = OpenFile(sys, kDataDir, O_RDONLY | O_DIRECTORY);
    if (dir < 0) return errno == ENOENT || errno == ENOTDIR
                            ? SaveStatus::kNotPersisted
                            : SaveStatus::kFailed;
    SaveStatus status = SaveStatus::kFailed;
    try {
        status = ReplaceInDirectory(sys, dir, image, keep_aside);
    } catch (const std::bad_alloc&) {
        status = SaveStatus::kOutOfMemory;
    }
    sys.Close(dir);
    return status;
}

}  // namespace plakor

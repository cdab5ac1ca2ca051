#include "registry/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "registry/kind_path_index.h"
#include "registry/plugin_check.h"
#include "support/support.h"

namespace plakor {

int SysCalls::Open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
}
ssize_t SysCalls::Read(int fd, void* buf, std::size_t size) {
    return ::read(fd, buf, size);
}
ssize_t SysCalls::Write(int fd, const void* buf, std::size_t size) {
    return ::write(fd, buf, size);
}
int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SysCalls::Lstat(const char* path, struct stat* st) {
    return ::lstat(path, st);
}
int SysCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysCalls::Fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
int SysCalls::Fsync(int fd) { return ::fsync(fd); }
int SysCalls::Close(int fd) { return ::close(fd); }
int SysCalls::Rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int SysCalls::Link(const char* from, const char* to) {
    return ::link(from, to);
}
int SysCalls::Unlink(const char* path) { return ::unlink(path); }
int SysCalls::StartThread(pthread_t* thread, void* (*start)(void*), void* arg) {
    return ::pthread_create(thread, nullptr, start, arg);
}
int SysCalls::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SysCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }

SysCalls& PosixSysCalls() {
    static SysCalls* sys = new SysCalls();  // stateless, lives until exit
    return *sys;
}

namespace {

// Opens path, starting again when a signal interrupts the open.
int OpenFile(SysCalls& sys, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = sys.Open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Syncs fd, starting again when a signal interrupts the sync (unlike
// close, an interrupted fsync may be repeated).
int SyncFile(SysCalls& sys, int fd) {
    int result;
    do result = sys.Fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

// Reads up to size bytes; the count read, or -1 with errno on an error.
ssize_t ReadFully(SysCalls& sys, int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = sys.Read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteAll(SysCalls& sys, int fd, const unsigned char* data,
              std::size_t size) {
    while (size > 0) {
        ssize_t n = sys.Write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

enum class KeepResult { kKept, kNameTaken, kFailed };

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

// Whether the kept copy name is the regular file file (whose status is
// st) or holds the same bytes.
bool SameFile(SysCalls& sys, const std::string& name, const struct stat& st) {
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

// Whether a kept copy of the file in place exists already, as a process
// killed between keeping it and replacing it leaves.  Best effort: when
// it cannot tell, the file is kept once more, so like the sweep it does
// not go through the seam.
bool AlreadyKept(SysCalls& sys) {
    struct stat st;
    if (sys.Lstat(kDataFile, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kDataDir), closedir);
    if (dir == nullptr) return false;
    std::vector<std::string> kept;
    const std::string prefix = std::string(kDataFile).substr(std::strlen(kDataDir) + 1) + ".kept-";
    while (dirent* entry = readdir(dir.get()))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            kept.push_back(std::string(kDataDir) + "/" + entry->d_name);
    dir.reset();
    for (const std::string& name : kept)
        if (SameFile(sys, name, st)) return true;
    return false;
}

// Keeps the file in place under a name no earlier copy has, unless a kept
// copy of it exists already.  A missing file needs no keeping.
bool KeepAside(SysCalls& sys) {
    if (AlreadyKept(PosixSysCalls())) return true;
    bool copy = false;
    for (int n = 1; n < 1000000; ++n) {
        std::string name = std::string(kDataFile) + ".kept-" + std::to_string(n);
        KeepResult result = KeepAs(sys, name.c_str(), &copy);
        if (result != KeepResult::kNameTaken) return result == KeepResult::kKept;
    }
    return false;
}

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

// Keeps, in order, each record whose identifier and kind and path pair no
// record kept before it has; true when any was dropped.  Identifiers of
// loaded records lie within the file's range.
bool DropDuplicates(std::vector<TDllInfo>* records) {
    std::vector<bool> ids(static_cast<std::size_t>(kMaxFileId) + 1, false);
    KindPathIndex pairs;
    pairs.Rebuild(records->data(), 0);
    TDllInfo* kept = records->data();
    std::size_t count = 0;
    for (const TDllInfo& record : *records) {
        const std::size_t id = static_cast<std::size_t>(record.id);
        if (ids[id] || pairs.Find(kept, record) != KindPathIndex::kNone) continue;
        ids[id] = true;
        kept[count] = record;
        pairs.Replace(kept, count, kept, count, 0, 1);
        ++count;
    }
    bool dropped = count != records->size();
    records->resize(count);
    return dropped;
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

// Reads the open file fd, from where it stands, as ReadWholeFile does.
ReadStatus ReadOpenFile(SysCalls& sys, int fd, std::vector<unsigned char>* bytes,
                        ReadFacts* facts) {
    struct stat st;
    ReadStatus status = ReadStatus::kRead;
    if (sys.Fstat(fd, &st) != 0) {
        status = ReadStatus::kUnreadable;
    } else if (!S_ISREG(st.st_mode)) {
        status = ReadStatus::kNotRegular;
    } else {
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        bytes->resize(size > kMaxImageSize ? kHeaderSize
                                           : static_cast<std::size_t>(size));
        ssize_t n = ReadFully(sys, fd, bytes->data(), bytes->size());
        if (n < 0) {
            status = ReadStatus::kUnreadable;
            bytes->clear();
        } else {
            // A file that changed size while read is taken as it was read.
            bytes->resize(static_cast<std::size_t>(n));
            facts->size = size > kMaxImageSize ? size : bytes->size();
        }
    }
    if (status == ReadStatus::kUnreadable) facts->error = errno;
    return status;
}

// What loads of a file read with status into bytes.
LoadedRegistry LoadRead(SysCalls& sys, ReadStatus status, const std::vector<unsigned char>& bytes,
                        const ReadFacts& facts, const CipherKeys& keys,
                        const std::vector<TDllInfo>* held) {
    LoadedRegistry loaded;
    if (status == ReadStatus::kAbsent) return loaded;
    if (status == ReadStatus::kUnreadable) {
        loaded.status = LoadStatus::kFailed;
        loaded.error = facts.error;
        return loaded;
    }
    loaded.status = LoadStatus::kLoaded;
    if (status == ReadStatus::kNotRegular) {
        loaded.whole = false;
        loaded.damaged = true;
        return loaded;
    }
    DecodedImage image = DecodeImage(bytes.data(), bytes.size(), facts.size, keys);
    loaded.damaged = image.header.verdict != HeaderVerdict::kOk;
    loaded.whole = !loaded.damaged;
    loaded.records.reserve(image.records.size());
    std::vector<RecordVerdict> verdicts = LoadVerdicts(sys, image.records, held);
    auto next_verdict = verdicts.begin();
    for (const DecodedRecord& record : image.records) {
        RecordVerdict verdict = *next_verdict++;
        if (verdict == RecordVerdict::kOk) {
            loaded.records.push_back(record.info);
            continue;
        }
        loaded.whole = false;
        if (verdict != RecordVerdict::kFileMissing) loaded.damaged = true;
    }
    // A separate step after the record tests: the list keeps its promise
    // of unique identifiers and kind and path pairs.
    if (DropDuplicates(&loaded.records)) loaded.whole = false;
    return loaded;
}

}  // namespace

ReadStatus ReadWholeFile(SysCalls& sys, const char* path,
                         std::vector<unsigned char>* bytes, ReadFacts* facts) {
    ReadFacts ignored;
    if (facts == nullptr) facts = &ignored;
    *facts = ReadFacts();
    bytes->clear();
    int fd = OpenFile(sys, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::kAbsent;
        facts->error = errno;
        return ReadStatus::kUnreadable;
    }
    ReadStatus status = ReadOpenFile(sys, fd, bytes, facts);
    int error = errno;
    sys.Close(fd);
    errno = error;
    return status;
}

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

RecordVerdict LoadVerdict(const DecodedRecord& record) {
    if (record.verdict != RecordVerdict::kOk) return record.verdict;
    return is_file_exist(record.info.filepath) ? RecordVerdict::kOk
                                               : RecordVerdict::kFileMissing;
}

LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys,
                            const std::vector<TDllInfo>* held) {
    std::vector<unsigned char> bytes;
    ReadFacts facts;
    ReadStatus status = ReadWholeFile(sys, kDataFile, &bytes, &facts);
    return LoadRead(sys, status, bytes, facts, keys, held);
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

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    using Kind = FileIdentity::Kind;
    if (a.kind == Kind::kUnknown || b.kind == Kind::kUnknown || a.kind != b.kind)
        return false;
    if (a.kind != Kind::kRegular) return true;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

FileIdentity StatRegistryFile(SysCalls& sys) {
    struct stat st;
    if (sys.Stat(kDataFile, &st) == 0) return IdentityOf(st);
    FileIdentity id;
    id.kind = errno == ENOENT || errno == ENOTDIR ? FileIdentity::Kind::kAbsent
                                                  : FileIdentity::Kind::kError;
    return id;
}

PinnedFile::~PinnedFile() {
    if (fd_ >= 0) ::close(fd_);
}

void PinnedFile::Adopt(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, FileIdentity* identity) {
    auto pin = std::make_shared<PinnedFile>(-1);
    return PinRegistryFileInto(sys, identity, pin.get()) ? pin : nullptr;
}

bool PinRegistryFileInto(SysCalls& sys, FileIdentity* identity, PinnedFile* pin) noexcept {
    pin->Adopt(-1);
    // Non-blocking, so that a FIFO in the file's place cannot hang us.
    int fd = OpenFile(sys, kDataFile, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        identity->kind = errno == ENOENT || errno == ENOTDIR
                             ? FileIdentity::Kind::kAbsent
                             : FileIdentity::Kind::kError;
        return false;
    }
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

bool ReadPinned(const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out) {
    while (size > 0) {
        ssize_t n = ::pread(file.fd(), out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<std::size_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

LoadedRegistry LoadPinnedRegistry(SysCalls& sys, const CipherKeys& keys,
                                  const std::vector<TDllInfo>* held) {
    // The records are read from the pinned file itself, so they are its
    // own whatever replaces the path meanwhile; only a rewrite in place,
    // seen in its size or times, makes the load start again.  After a few
    // tries, the records stand unidentified.
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        FileIdentity before;
        std::shared_ptr<PinnedFile> pin = PinRegistryFile(sys, &before);
        if (pin == nullptr) {
            LoadedRegistry loaded = LoadRegistry(sys, keys, held);
            // Nothing to hold: what is there now says what was loaded.
            loaded.identity = before;
            if (before.kind == FileIdentity::Kind::kError ||
                (before.kind == FileIdentity::Kind::kAbsent &&
                 loaded.status != LoadStatus::kAbsent))
                loaded.identity.kind = FileIdentity::Kind::kUnknown;
            return loaded;
        }
        std::vector<unsigned char> bytes;
        ReadFacts facts;
        ReadStatus status = ReadOpenFile(sys, pin->fd(), &bytes, &facts);
        LoadedRegistry loaded = LoadRead(sys, status, bytes, facts, keys, held);
        struct stat after;
        bool unchanged =
            sys.Fstat(pin->fd(), &after) == 0 && SameFile(IdentityOf(after), before);
        if (unchanged && loaded.status == LoadStatus::kLoaded) {
            loaded.identity = before;
            loaded.pin = std::move(pin);
            return loaded;
        }
        if (attempt == kTries) {
            loaded.identity = FileIdentity();
            return loaded;
        }
    }
}

DirectoryLock::DirectoryLock(SysCalls& sys) : sys_(sys) {
    int fd = OpenFile(sys_, kDataDir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        no_data_dir_ = errno == ENOENT || errno == ENOTDIR;
        return;
    }
    int result;
    do result = sys_.Flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        sys_.Close(fd);
        return;
    }
    fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
    // Closing the descriptor releases the lock, whatever close reports.
    if (fd_ >= 0) sys_.Close(fd_);
}

}  // namespace plakor

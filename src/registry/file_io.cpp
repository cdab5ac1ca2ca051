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
#include <string>

#include "support/support.h"

namespace plakor {

int SysCalls::Open(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}
ssize_t SysCalls::Read(int fd, void* buf, std::size_t size) {
    return ::read(fd, buf, size);
}
ssize_t SysCalls::Write(int fd, const void* buf, std::size_t size) {
    return ::write(fd, buf, size);
}
int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SysCalls::Fsync(int fd) { return ::fsync(fd); }
int SysCalls::Close(int fd) { return ::close(fd); }
int SysCalls::Rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int SysCalls::Link(const char* from, const char* to) {
    return ::link(from, to);
}
int SysCalls::Unlink(const char* path) { return ::unlink(path); }
int SysCalls::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SysCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }

SysCalls& PosixSysCalls() {
    static SysCalls* sys = new SysCalls();  // stateless, lives until exit
    return *sys;
}

namespace {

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

// Keeps the file in place under a name no earlier copy has.  A missing
// file needs no keeping.
bool KeepAside(SysCalls& sys) {
    for (int n = 1; n < 1000000; ++n) {
        std::string name = std::string(kDataFile) + ".kept-" + std::to_string(n);
        if (sys.Link(kDataFile, name.c_str()) == 0) return true;
        if (errno == ENOENT) return true;
        if (errno != EEXIST) return false;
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

bool IsStale(const std::string& path, pid_t owner) {
    if (owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::time(nullptr) - st.st_mtime >= kStaleAge;
}

// Creates a temporary file in data/ under a name unique to this process.
int CreateTempFile(SysCalls& sys, std::string* name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = std::string(kDataDir) + "/" + kTempPrefix +
                std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + kTempSuffix;
        int fd = sys.Open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes image to a new temporary file and makes it durable.
bool WriteTempFile(SysCalls& sys, const std::vector<unsigned char>& image,
                   std::string* name) {
    int fd = CreateTempFile(sys, name);
    if (fd < 0) return false;
    bool ok = WriteAll(sys, fd, image.data(), image.size()) && sys.Fsync(fd) == 0;
    if (sys.Close(fd) != 0) ok = false;
    if (!ok) sys.Unlink(name->c_str());
    return ok;
}

}  // namespace

ReadStatus ReadWholeFile(SysCalls& sys, const char* path,
                         std::vector<unsigned char>* bytes) {
    bytes->clear();
    int fd = sys.Open(path, O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT ? ReadStatus::kAbsent
                                       : ReadStatus::kUnreadable;
    struct stat st;
    ReadStatus status = ReadStatus::kUnreadable;
    if (sys.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes->resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        bool failed = false;
        while (done < bytes->size()) {
            ssize_t n = sys.Read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            failed = n < 0;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // A file that changed size while read is taken as it was read; a
        // failed read is no file's contents.
        bytes->resize(done);
        if (!failed) status = ReadStatus::kRead;
    }
    sys.Close(fd);
    return status;
}

void RemoveStaleTempFiles(SysCalls& sys) {
    DIR* dir = opendir(kDataDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        pid_t owner = TempFileOwner(entry->d_name);
        std::string path = std::string(kDataDir) + "/" + entry->d_name;
        if (owner != 0 && IsStale(path, owner)) stale.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : stale) sys.Unlink(path.c_str());
}

RecordVerdict LoadVerdict(const DecodedRecord& record) {
    if (record.verdict != RecordVerdict::kOk) return record.verdict;
    return is_file_exist(record.info.filepath) ? RecordVerdict::kOk
                                               : RecordVerdict::kFileMissing;
}

LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys) {
    LoadedRegistry loaded;
    std::vector<unsigned char> bytes;
    ReadStatus status = ReadWholeFile(sys, kDataFile, &bytes);
    if (status == ReadStatus::kAbsent) return loaded;
    loaded.status = LoadStatus::kLoaded;
    if (status == ReadStatus::kUnreadable) {
        loaded.status = LoadStatus::kFailed;
        loaded.error = EIO;
        loaded.whole = false;
        loaded.damaged = true;
        return loaded;
    }
    DecodedImage image = DecodeImage(bytes.data(), bytes.size(), keys);
    loaded.damaged = image.header.verdict != HeaderVerdict::kOk;
    loaded.whole = !loaded.damaged;
    loaded.records.reserve(image.records.size());
    for (const DecodedRecord& record : image.records) {
        RecordVerdict verdict = LoadVerdict(record);
        if (verdict == RecordVerdict::kOk) {
            loaded.records.push_back(record.info);
            continue;
        }
        loaded.whole = false;
        if (verdict != RecordVerdict::kFileMissing) loaded.damaged = true;
    }
    return loaded;
}

SaveStatus ReplaceRegistryFile(SysCalls& sys,
                               const std::vector<unsigned char>& image,
                               bool* keep_aside) {
    int dir = sys.Open(kDataDir, O_RDONLY | O_DIRECTORY, 0);
    if (dir < 0) return errno == ENOENT || errno == ENOTDIR
                            ? SaveStatus::kNotPersisted
                            : SaveStatus::kFailed;
    SaveStatus status = SaveStatus::kFailed;
    // Without its kept copy, a file that did not load whole is not replaced.
    if (!*keep_aside || KeepAside(sys)) {
        *keep_aside = false;
        std::string temp;
        if (WriteTempFile(sys, image, &temp)) {
            if (sys.Rename(temp.c_str(), kDataFile) != 0)
                sys.Unlink(temp.c_str());
            else if (sys.Fsync(dir) != 0)
                status = SaveStatus::kFailedAfterReplace;
            else
                status = SaveStatus::kSaved;
        }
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

std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, FileIdentity* identity) {
    // Non-blocking, so that a FIFO in the file's place cannot hang us.
    int fd = sys.Open(kDataFile, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        identity->kind = errno == ENOENT || errno == ENOTDIR
                             ? FileIdentity::Kind::kAbsent
                             : FileIdentity::Kind::kError;
        return nullptr;
    }
    auto pin = std::make_shared<PinnedFile>(fd);
    struct stat st;
    if (sys.Fstat(fd, &st) != 0) {
        identity->kind = FileIdentity::Kind::kError;
        return nullptr;
    }
    *identity = IdentityOf(st);
    if (identity->kind != FileIdentity::Kind::kRegular) return nullptr;
    return pin;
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

LoadedRegistry LoadPinnedRegistry(SysCalls& sys, const CipherKeys& keys) {
    // Another process may replace the file between the pin and the load;
    // then load again.  After a few tries, the records stand unidentified.
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        FileIdentity before;
        std::shared_ptr<PinnedFile> pin = PinRegistryFile(sys, &before);
        LoadedRegistry loaded = LoadRegistry(sys, keys);
        if (pin == nullptr) {
            // Nothing to hold: what is there now says what was loaded.
            loaded.identity = before;
            if (before.kind == FileIdentity::Kind::kError ||
                (before.kind == FileIdentity::Kind::kAbsent &&
                 loaded.status != LoadStatus::kAbsent))
                loaded.identity.kind = FileIdentity::Kind::kUnknown;
            return loaded;
        }
        struct stat held;
        bool unchanged = sys.Fstat(pin->fd(), &held) == 0 &&
                         SameFile(IdentityOf(held), before) &&
                         SameFile(StatRegistryFile(sys), before);
        if (unchanged) {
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
    int fd = sys_.Open(kDataDir, O_RDONLY | O_DIRECTORY, 0);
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

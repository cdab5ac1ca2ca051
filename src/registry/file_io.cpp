#include "registry/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "registry/plugin_check.h"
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
int SysCalls::StartThread(pthread_t* thread, void* (*start)(void*), void* arg) {
    return ::pthread_create(thread, nullptr, start, arg);
}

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
        while (done < bytes->size()) {
            ssize_t n = sys.Read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // A file that changed size while read is taken as it was read.
        bytes->resize(done);
        status = ReadStatus::kRead;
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

LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys,
                            const std::vector<TDllInfo>* held) {
    LoadedRegistry loaded;
    std::vector<unsigned char> bytes;
    ReadStatus status = ReadWholeFile(sys, kDataFile, &bytes);
    if (status == ReadStatus::kAbsent) return loaded;
    loaded.status = LoadStatus::kLoaded;
    if (status == ReadStatus::kUnreadable) {
        loaded.whole = false;
        loaded.damaged = true;
        return loaded;
    }
    DecodedImage image = DecodeImage(bytes.data(), bytes.size(), keys);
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

}  // namespace plakor

#include "temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace plakor {

namespace {

constexpr const char* kTempPrefix = ".plakor.dat.";
constexpr const char* kTempSuffix = ".tmp";

// The random part of a temporary name, in hex.  Where no random bytes can
// be had, a counter stands in: O_EXCL keeps the name unique all the same.
std::string RandomPart(SysCalls& sys) {
    static std::atomic<unsigned long long> counter{0};
    unsigned char bytes[8];
    if (sys.Random(bytes, sizeof bytes) != 0) {
        unsigned long long n = counter.fetch_add(1) ^ static_cast<unsigned long long>(getpid());
        std::memcpy(bytes, &n, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace

bool IsTempFileName(const char* name) {
    const std::size_t length = std::strlen(name);
    const std::size_t prefix = std::strlen(kTempPrefix);
    const std::size_t suffix = std::strlen(kTempSuffix);
    return length > prefix + suffix && std::strncmp(name, kTempPrefix, prefix) == 0 &&
           std::strcmp(name + length - suffix, kTempSuffix) == 0;
}

int CreateTempFile(SysCalls& sys, int data_dir, std::string* name, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = kTempPrefix + RandomPart(sys) + kTempSuffix;
        int fd = OpenFile(sys, data_dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void RemoveStaleTempFiles(SysCalls& sys, int data_dir) noexcept {
    // Listed through a descriptor of its own, which closedir closes.
    int listing = AboveStandardStreams(::openat(data_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing < 0) return;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> stale;
    try {
        while (dirent* entry = readdir(dir)) {
            struct stat st;
            if (IsTempFileName(entry->d_name) &&
                fstatat(data_dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                stale.push_back(entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        // Best effort: what was found so far is removed.
    }
    closedir(dir);
    for (const std::string& name : stale) sys.Unlinkat(data_dir, name.c_str());
}

}  // namespace plakor

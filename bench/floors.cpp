/*
 * Carries out the bare file-system calls behind the save and load floors and reports success as a
 * bool. A save goes through a temporary file that replaces the target only once complete; a load
 * reads one file, then stats the plug-in paths. The relative paths need data/ in the current
 * directory.
 */
#include "floors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "workspace.h"

namespace bench {

namespace {

constexpr const char* kFloorTarget = "data/floor.dat";
constexpr const char* kFloorTemp = "data/floor.tmp";

bool ReadOnce(const char* path, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == size;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    // A short read counts as failure and is not resumed, which holds the floor to one read call.
    ok = ok && ::read(fd, bytes.get(), size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

bool AllExist(const std::vector<std::string>& paths) {
    bool all = true;
    for (const std::string& path : paths) {
        struct stat st;
        // stat stands before all, so a missing file does not cut short the remaining tests.
        all = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && all;
    }
    return all;
}

}  // namespace

bool SaveFloorOnce(const std::vector<unsigned char>& bytes, int dir) {
    int fd = ::open(kFloorTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) ==
              static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The rename waits for a full write, fsync and close; syncing the directory afterwards makes
    // the new name durable.
    return ok && ::rename(kFloorTemp, kFloorTarget) == 0 && ::fsync(dir) == 0;
}

bool LoadFloorOnce(const char* path, std::size_t size,
                   const std::vector<std::string>& plugins) {
    return ReadOnce(path, size) && AllExist(plugins);
}

std::vector<std::string> PluginPaths(int count) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) paths.push_back(PluginPath(i));
    return paths;
}

}  // namespace bench

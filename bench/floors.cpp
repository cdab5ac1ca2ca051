/*
 * Replaces data/floor.dat by way of a temporary file, and reads a file back while testing that a
 * list of plug-in files exists. SaveOnce keeps open the file it has just put in place and passes
 * the one before it to a closing thread, through a queue under a mutex. LoadFloorOnce finishes its
 * read before the tests start, and joins its threads before it returns.
 */
#include "floors.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "plugin_check.h"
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
    ok = ok && ::read(fd, bytes.get(), size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

// Whether every file of paths [first, end) is a regular file.
bool AllExist(const std::vector<std::string>& paths, std::size_t first, std::size_t end) {
    bool all = true;
    for (std::size_t i = first; i < end; ++i) {
        struct stat st;
        // all comes last, so a missing file does not cut short the stats of the rest.
        all = ::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode) && all;
    }
    return all;
}

}  // namespace

// closer_ is the last member declared, so the mutex, queue and flag exist before its thread uses
// them.
SaveFloor::SaveFloor(int dir)
    : dir_(dir), held_(::open(kFloorTarget, O_RDONLY | O_CLOEXEC)),
      closer_([this] { CloseQueued(); }) {}

SaveFloor::~SaveFloor() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    closer_.join();
    if (held_ >= 0) ::close(held_);
}

bool SaveFloor::SaveOnce(const std::vector<unsigned char>& bytes) {
    int fd = ::open(kFloorTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    if (!ok || ::rename(kFloorTemp, kFloorTarget) != 0) {
        ::close(fd);
        ::unlink(kFloorTemp);
        return false;
    }
    // The rename took this file's name away; on a first save with no earlier file held_ is -1 and
    // nothing is queued.
    if (held_ >= 0) CloseLater(held_);
    held_ = fd;
    return ::fsync(dir_) == 0;
}

void SaveFloor::CloseLater(int fd) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        queued_.push_back(fd);
    }
    wake_.notify_one();
}

void SaveFloor::CloseQueued() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
        std::vector<int> closing;
        // Taking the whole queue lets the closes run unlocked, so CloseLater need not wait for
        // them.
        closing.swap(queued_);
        hold.unlock();
        for (int fd : closing) ::close(fd);
        hold.lock();
        // A descriptor queued during the closes gets another round, even when stopping.
        if (stopping_ && queued_.empty()) return;
    }
}

unsigned Processors() {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::size_t LoadThreads(int count) {
    return plakor::TestThreadCount(static_cast<std::size_t>(count), Processors());
}

bool LoadFloorOnce(const char* path, std::size_t size, const std::vector<std::string>& plugins,
                   std::size_t threads) {
    if (!ReadOnce(path, size)) return false;
    const std::size_t n = plugins.size();
    // Zero would wrap threads - 1 and divide by zero below.
    if (threads == 0) threads = 1;
    std::atomic<bool> all{true};
    std::vector<std::thread> started;
    started.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
        started.emplace_back([&, t] {
            // Neighbouring ranges share a bound, so no path is missed or tested twice: 10 paths on
            // 3 threads split into 0-3, 3-6 and 6-10, ends excluded.
            if (!AllExist(plugins, n * t / threads, n * (t + 1) / threads)) all = false;
        });
    if (!AllExist(plugins, 0, n / threads)) all = false;
    for (std::thread& thread : started) thread.join();
    return all;
}

std::vector<std::string> PluginPaths(int count) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) paths.push_back(PluginPath(i));
    return paths;
}

}  // namespace bench

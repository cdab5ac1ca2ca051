// The least a whole-file registry can do to save or load n records, done
// as the library does it; the floor benchmarks time these alone, and the
// registry's save and load benchmarks time them beside each call, so that
// both see the disk in the same state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The save floor: the bytes written to data/floor.tmp with one write,
// fsync, rename over data/floor.dat and fsync of data/.  As the library
// holds the file it replaces open, the floor holds data/floor.dat open
// until the rename; the last close of the file replaced, which frees its
// blocks, runs on a thread of its own, as the library's closing thread
// does it.
class SaveFloor {
public:
    explicit SaveFloor(int dir);  // dir: data/, open; the floor does not own it
    ~SaveFloor();                 // closes what it holds, after the thread's closes
    SaveFloor(const SaveFloor&) = delete;
    SaveFloor& operator=(const SaveFloor&) = delete;

    bool SaveOnce(const std::vector<unsigned char>& bytes);

private:
    void CloseLater(int fd);
    void CloseQueued();

    int dir_;
    int held_ = -1;  // the file at data/floor.dat
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> queued_;
    bool stopping_ = false;
    std::thread closer_;
};

// The processors this process may run on, as the load counts them.
unsigned Processors();

// The load floor: the file at path, of size bytes, read with one read into
// new memory, and the existence of every plug-in file tested, spread over
// as many threads as the load's own tests use (plakor::TestThreadCount):
// the caller's thread and threads started for the call.  threads = 1 is
// the serial floor.
bool LoadFloorOnce(const char* path, std::size_t size, const std::vector<std::string>& plugins,
                   std::size_t threads);
// The threads the load uses for count records on this machine.
std::size_t LoadThreads(int count);

std::vector<std::string> PluginPaths(int count);

// Microseconds that body takes.
template <typename Body>
double MicrosecondsOf(Body body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count();
}

}  // namespace bench

// The least a whole-file registry can do to save or load n records; the
// floor benchmarks time these alone, and the registry's save and load
// benchmarks time them beside each call, so that both see the disk in
// the same state.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Writes bytes to data/floor.tmp with one write, fsyncs it, renames it
// over data/floor.dat and fsyncs data/ (open as dir).
bool SaveFloorOnce(const std::vector<unsigned char>& bytes, int dir);

// Reads the file at path, of size bytes, with one read into new memory,
// and tests that every plug-in file exists.
bool LoadFloorOnce(const char* path, std::size_t size,
                   const std::vector<std::string>& plugins);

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

// The floors alone: the least any whole-file registry of this size can
// cost, done as the library does it (see floors.h).
//   SaveFloor        the bytes of a registry file of n records written to
//                    a temporary file with one write, then fsync, rename
//                    over the file and fsync of the directory; the file
//                    replaced is held open until then and closed on a
//                    thread of its own;
//   LoadFloor        a registry file of n records read with one read into
//                    new memory, and the existence of its n plug-in files
//                    tested on the threads the load would use (counter
//                    threads);
//   LoadFloorSerial  the same with every test on the calling thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floors.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

void BM_SaveFloor(benchmark::State& state) {
    const int count = RecordCount(state);
    bench::CaseDirectory dir;
    std::vector<unsigned char> bytes(bench::RegistryFileSize(count), 0x5a);
    int data = ::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.ok() || data < 0) {
        state.SkipWithError("no case directory");
        return;
    }
    {
        bench::SaveFloor floor(data);
        for (auto _ : state)
            if (!floor.SaveOnce(bytes)) {
                state.SkipWithError("save failed");
                break;
            }
    }
    ::close(data);
    state.SetComplexityN(count);
}

void LoadFloor(benchmark::State& state, std::size_t threads) {
    const int count = RecordCount(state);
    bench::CaseDirectory dir;
    const std::vector<std::string> paths = bench::PluginPaths(count);
    const std::size_t size = bench::RegistryFileSize(count);
    if (!dir.ok() || !bench::WriteRegistryFile(count)) {
        state.SkipWithError("no registry file");
        return;
    }
    for (auto _ : state)
        if (!bench::LoadFloorOnce("data/plakor.dat", size, paths, threads)) {
            state.SkipWithError("load failed");
            break;
        }
    state.counters["threads"] = static_cast<double>(threads);
    state.SetComplexityN(count);
}

void BM_LoadFloor(benchmark::State& state) {
    LoadFloor(state, bench::LoadThreads(RecordCount(state)));
}

void BM_LoadFloorSerial(benchmark::State& state) { LoadFloor(state, 1); }

}  // namespace

BENCHMARK(BM_SaveFloor)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_LoadFloor)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_LoadFloorSerial)->Apply(bench::AtRegistrySizes);

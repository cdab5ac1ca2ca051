// The floors: the least any whole-file registry of this size can cost.
//   SaveFloor  the bytes of a registry file of n records written to a
//              temporary file with one write, then fsync, rename over the
//              file and fsync of the directory;
//   LoadFloor  a registry file of n records read with one read into new
//              memory, and the existence of its n plug-in files tested.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

constexpr const char* kTarget = "data/plakor.dat";
constexpr const char* kTemp = "data/plakor.dat.tmp";

bool SaveOnce(const std::vector<unsigned char>& bytes, int dir) {
    int fd = ::open(kTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) ==
              static_cast<ssize_t>(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(kTemp, kTarget) == 0 && ::fsync(dir) == 0;
}

void BM_SaveFloor(benchmark::State& state) {
    const int count = RecordCount(state);
    bench::CaseDirectory dir;
    std::vector<unsigned char> bytes(bench::RegistryFileSize(count), 0x5a);
    int data = ::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.ok() || data < 0) {
        state.SkipWithError("no case directory");
        return;
    }
    for (auto _ : state)
        if (!SaveOnce(bytes, data)) {
            state.SkipWithError("save failed");
            break;
        }
    ::close(data);
    state.SetComplexityN(count);
}

bool ReadOnce(std::size_t size) {
    int fd = ::open(kTarget, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == size;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    ok = ok && ::read(fd, bytes.get(), size) == static_cast<ssize_t>(size);
    benchmark::DoNotOptimize(bytes.get());
    return ::close(fd) == 0 && ok;
}

bool AllExist(const std::vector<std::string>& paths) {
    bool all = true;
    for (const std::string& path : paths) {
        struct stat st;
        all = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && all;
    }
    return all;
}

std::vector<std::string> PluginPaths(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(bench::PluginPath(i));
    return paths;
}

void BM_LoadFloor(benchmark::State& state) {
    const int count = RecordCount(state);
    bench::CaseDirectory dir;
    const std::vector<std::string> paths = PluginPaths(count);
    const std::size_t size = bench::RegistryFileSize(count);
    if (!dir.ok() || !bench::WriteRegistryFile(count)) {
        state.SkipWithError("no registry file");
        return;
    }
    for (auto _ : state)
        if (!ReadOnce(size) || !AllExist(paths)) {
            state.SkipWithError("load failed");
            break;
        }
    state.SetComplexityN(count);
}

}  // namespace

BENCHMARK(BM_SaveFloor)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_LoadFloor)->Apply(bench::AtRegistrySizes);

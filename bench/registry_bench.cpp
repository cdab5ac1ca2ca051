// The library's exported calls on registries of 10, 1,000 and 54,000
// records.
//
// A change benchmark times one call with its whole-file save; the call
// that brings the registry back to its former records runs with the
// clock paused, so that every iteration of size n saves a file of n
// records (or n - 1 for Delete):
//   Add     add_dll_info of a spare file into a registry of n - 1 records
//           (54,000 records take every identifier), then (untimed) its
//           delete;
//   Update  update_dll_info of the last record, its path alternating
//           between its own file and a spare one;
//   Delete  del_dll_info of the last record, then (untimed) its add, which
//           gives it back the same identifier.
// In the untimed part, the change benchmarks also run the save floor of
// the file they wrote, and Init the load floor of the file it read; the
// counter floor_us is that floor's mean, seen by the disk in the same
// state as the call beside it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "floors.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using bench::OpenRegistry;
using bench::RecordCount;

// The registry of count records that this benchmark's calls share.
OpenRegistry& Registry(const char* function, int count) {
    return bench::Reuse<OpenRegistry>(bench::FixtureKey(function, count), count);
}

bool Opened(benchmark::State& state, const OpenRegistry& registry) {
    if (!registry.ok()) state.SkipWithError("the registry file did not load");
    return registry.ok();
}

void Finish(benchmark::State& state, int count) {
    state.SetComplexityN(count);
}

// The save floor of a file of count records, run beside each save.
class SaveFloorBeside {
public:
    explicit SaveFloorBeside(int count)
        : bytes_(bench::RegistryFileSize(count), 0x5a),
          dir_(::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), floor_(dir_) {}
    ~SaveFloorBeside() { ::close(dir_); }
    SaveFloorBeside(const SaveFloorBeside&) = delete;
    SaveFloorBeside& operator=(const SaveFloorBeside&) = delete;

    void Run() {
        spent_us_ += bench::MicrosecondsOf([this] { floor_.SaveOnce(bytes_); });
    }
    void Report(benchmark::State& state) const {
        state.counters["floor_us"] =
            benchmark::Counter(spent_us_, benchmark::Counter::kAvgIterations);
    }

private:
    std::vector<unsigned char> bytes_;
    int dir_;
    bench::SaveFloor floor_;
    double spent_us_ = 0;
};

void BM_Add(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count - 1);
    if (!Opened(state, registry)) return;
    SaveFloorBeside floor(count);
    for (auto _ : state) {
        TDllInfo info = bench::SpareRecord(0);
        if (add_dll_info(&info) != PLAKOR_OK) {
            state.SkipWithError("add_dll_info failed");
            break;
        }
        state.PauseTiming();
        del_dll_info(info.id);
        floor.Run();
        state.ResumeTiming();
    }
    floor.Report(state);
    Finish(state, count);
}

void BM_Update(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    const TDllInfo versions[2] = {bench::SpareRecord(1), bench::RecordAt(count - 1)};
    SaveFloorBeside floor(count);
    int turn = 0;
    for (auto _ : state) {
        TDllInfo info = versions[turn];
        info.id = bench::kFirstId + count - 1;
        if (update_dll_info(&info) != PLAKOR_OK) {
            state.SkipWithError("update_dll_info failed");
            break;
        }
        turn ^= 1;
        state.PauseTiming();
        floor.Run();
        state.ResumeTiming();
    }
    floor.Report(state);
    Finish(state, count);
}

void BM_Delete(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    TDllInfo last = bench::RecordAt(count - 1);
    SaveFloorBeside floor(count - 1);
    for (auto _ : state) {
        if (del_dll_info(last.id) != PLAKOR_OK) {
            state.SkipWithError("del_dll_info failed");
            break;
        }
        state.PauseTiming();
        TDllInfo again = last;
        add_dll_info(&again);
        floor.Run();
        state.ResumeTiming();
    }
    floor.Report(state);
    Finish(state, count);
}

void BM_GetInfo(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    const int last_id = bench::kFirstId + count - 1;
    TDllInfo out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_dll_info(last_id, &out));
        benchmark::ClobberMemory();
    }
    Finish(state, count);
}

void BM_GetList(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    const int motors = get_dll_list(DLL_TYPE_MOTOR, nullptr, 0);
    std::vector<TDllInfo> buf(static_cast<std::size_t>(motors));
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_dll_list(DLL_TYPE_MOTOR, buf.data(), motors));
        benchmark::ClobberMemory();
    }
    state.counters["records_out"] = motors;
    Finish(state, count);
}

// "dir" or "dir 1" into a buffer of exactly the size the text needs.
void RunListing(benchmark::State& state, const char* command) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(command, count);
    if (!Opened(state, registry)) return;
    std::size_t needed = 0;
    plakor_command_n(command, nullptr, 0, &needed);
    std::vector<char> out(needed);
    for (auto _ : state) {
        std::size_t written = 0;
        benchmark::DoNotOptimize(
            plakor_command_n(command, out.data(), out.size(), &written));
        benchmark::ClobberMemory();
    }
    state.counters["text_bytes"] = static_cast<double>(needed);
    Finish(state, count);
}

void BM_Dir(benchmark::State& state) { RunListing(state, "dir"); }
void BM_DirKind(benchmark::State& state) { RunListing(state, "dir 1"); }

// Heap the loaded registry keeps, per record, beyond what it held before.
double HeapPerRecord(int count) {
    plakor_deinit();
    std::size_t before = bench::HeapInUse();
    plakor_init();
    std::size_t after = bench::HeapInUse();
    return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

// The same after two saves (the last record changed and changed back),
// for a registry that keeps anything from one save to the next.
double HeapPerRecordAfterSaves(int count) {
    plakor_deinit();
    std::size_t before = bench::HeapInUse();
    plakor_init();
    TDllInfo changed = bench::SpareRecord(1);
    changed.id = bench::kFirstId + count - 1;
    TDllInfo original = bench::RecordAt(count - 1);
    update_dll_info(&changed);
    update_dll_info(&original);
    std::size_t after = bench::HeapInUse();
    return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

// plakor_init loading the file; its plakor_deinit and the load floor run
// between the timed calls.
void BM_Init(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    state.counters["heap_bytes_per_record"] = HeapPerRecord(count);
    state.counters["heap_after_save"] = HeapPerRecordAfterSaves(count);
    const std::vector<std::string> plugins = bench::PluginPaths(count);
    const std::size_t size = bench::RegistryFileSize(count);
    const std::size_t threads = bench::LoadThreads(count);
    double floor_us = 0;
    for (auto _ : state) {
        plakor_deinit();
        floor_us += bench::MicrosecondsOf(
            [&] { bench::LoadFloorOnce("data/plakor.dat", size, plugins, threads); });
        int result = PLAKOR_OK;
        state.SetIterationTime(
            bench::MicrosecondsOf([&] { result = plakor_init(); }) / 1e6);
        if (result != PLAKOR_OK) {
            state.SkipWithError("plakor_init failed");
            break;
        }
    }
    state.counters["floor_us"] =
        benchmark::Counter(floor_us, benchmark::Counter::kAvgIterations);
    if (bench::LoadedRecords() != count) state.SkipWithError("records went missing");
    Finish(state, count);
}

// plakor_deinit freeing the registry; the plakor_init before it is not
// timed.
void BM_Deinit(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry = Registry(__func__, count);
    if (!Opened(state, registry)) return;
    for (auto _ : state) {
        int result = PLAKOR_OK;
        state.SetIterationTime(
            bench::MicrosecondsOf([&] { result = plakor_deinit(); }) / 1e6);
        plakor_init();
        if (result != PLAKOR_OK) {
            state.SkipWithError("plakor_deinit failed");
            break;
        }
    }
    Finish(state, count);
}

}  // namespace

BENCHMARK(BM_Add)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_Update)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_Delete)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_GetInfo)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_GetList)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_Dir)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_DirKind)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_Init)->Apply(bench::AtRegistrySizesTimedByHand);
// Each iteration reloads the registry untimed, which costs far more than
// the deinit it times: a shorter minimum keeps the run short.
BENCHMARK(BM_Deinit)->Apply(bench::AtRegistrySizesTimedByHand)->MinTime(0.02);

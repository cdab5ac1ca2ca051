// Large registries and many writers, at 10, 1,000 and 54,000 records:
//   ScaleLoad        plakor_init loading the file, timed by hand; its
//                    plakor_deinit and two load floors (one read of the
//                    file, then the n existence tests on the threads the
//                    load uses, and one after another) run between the
//                    timed calls, and the counters floor_us and
//                    serial_floor_us are their means.  test_threads is
//                    how many threads the load's tests may use here.
//   ScaleHeap        heap bytes per record after a load, and after
//                    kHeapChanges changes (adds, updates and deletes, each
//                    saved): at the end and the most seen after any one.
//                    One iteration; its time means nothing.
//   BuildInMemory    n add_dll_info calls into an empty registry without
//                    data/, so nothing is saved; timed by hand, the
//                    plakor_init before and the plakor_deinit after not.
//                    faults_per_add counts the page faults of the adds.
//   ChangeRate       threads each adding and deleting a record of their
//                    own file, beside n - kWriters records, each change
//                    saved; items_per_second is the changes all threads
//                    made together per second.  Run with one thread and
//                    with kWriters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "floors.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using bench::OpenRegistry;
using bench::RecordCount;

constexpr int kWriters = 8;
constexpr int kHeapChanges = 100;

bool Opened(benchmark::State& state, const bench::Fixture& fixture) {
    if (!fixture.ok()) state.SkipWithError("the case directory could not be set up");
    return fixture.ok();
}

void BM_ScaleLoad(benchmark::State& state) {
    const int count = RecordCount(state);
    OpenRegistry& registry =
        bench::Reuse<OpenRegistry>(bench::FixtureKey(__func__, count), count);
    if (!Opened(state, registry)) return;
    const std::vector<std::string> plugins = bench::PluginPaths(count);
    const std::size_t size = bench::RegistryFileSize(count);
    const std::size_t threads = bench::LoadThreads(count);
    double floor_us = 0, serial_floor_us = 0;
    for (auto _ : state) {
        plakor_deinit();
        floor_us += bench::MicrosecondsOf(
            [&] { bench::LoadFloorOnce("data/plakor.dat", size, plugins, threads); });
        serial_floor_us += bench::MicrosecondsOf(
            [&] { bench::LoadFloorOnce("data/plakor.dat", size, plugins, 1); });
        int result = PLAKOR_OK;
        state.SetIterationTime(bench::MicrosecondsOf([&] { result = plakor_init(); }) / 1e6);
        if (result != PLAKOR_OK) {
            state.SkipWithError("plakor_init failed");
            break;
        }
    }
    if (bench::LoadedRecords() != count) state.SkipWithError("records went missing");
    state.counters["floor_us"] = benchmark::Counter(floor_us, benchmark::Counter::kAvgIterations);
    state.counters["serial_floor_us"] =
        benchmark::Counter(serial_floor_us, benchmark::Counter::kAvgIterations);
    state.counters["test_threads"] = static_cast<double>(threads);
    state.counters["processors"] = bench::Processors();
    state.SetComplexityN(count);
}

// One change of the heap benchmark's cycle of four, each saved: the last
// record moved to a spare file and back, a spare record added and deleted.
bool ChangeOnce(int step, int count, int* spare_id) {
    TDllInfo info{};
    switch (step % 4) {
        case 0:
            info = bench::SpareRecord(1);
            info.id = bench::kFirstId + count - 1;
            return update_dll_info(&info) == PLAKOR_OK;
        case 1:
            info = bench::RecordAt(count - 1);
            return update_dll_info(&info) == PLAKOR_OK;
        case 2:
            info = bench::SpareRecord(2);
            if (add_dll_info(&info) != PLAKOR_OK) return false;
            *spare_id = info.id;
            return true;
        default:
            return del_dll_info(*spare_id) == PLAKOR_OK;
    }
}

double PerRecord(std::size_t after, std::size_t before, int count) {
    return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

void BM_ScaleHeap(benchmark::State& state) {
    const int count = RecordCount(state);
    // One record fewer, so that the cycle's add finds a free identifier.
    OpenRegistry& registry =
        bench::Reuse<OpenRegistry>(bench::FixtureKey(__func__, count - 1), count - 1);
    if (!Opened(state, registry)) return;
    for (auto _ : state) {
        plakor_deinit();
        const std::size_t before = bench::HeapInUse();
        plakor_init();
        state.counters["heap_loaded"] = PerRecord(bench::HeapInUse(), before, count - 1);
        std::size_t peak = 0;
        int spare_id = 0;
        for (int step = 0; step < kHeapChanges; ++step) {
            if (!ChangeOnce(step, count - 1, &spare_id)) {
                state.SkipWithError("a change failed");
                return;
            }
            peak = std::max(peak, bench::HeapInUse());
        }
        state.counters["heap_after_changes"] = PerRecord(bench::HeapInUse(), before, count - 1);
        state.counters["heap_peak"] = PerRecord(peak, before, count - 1);
    }
    state.SetComplexityN(count);
}

// Page faults of this process so far that needed no disk.
long MinorFaults() {
    struct rusage usage;
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

// A case directory whose data/ is gone: nothing the registry does is saved.
class DirectoryWithoutData : public bench::Fixture {
public:
    DirectoryWithoutData() { ok_ = dir_.ok() && ::rmdir("data") == 0; }
    bool ok() const override { return ok_; }
    void Enter() override { dir_.Enter(); }

private:
    bench::CaseDirectory dir_;
    bool ok_ = false;
};

void BM_BuildInMemory(benchmark::State& state) {
    const int count = RecordCount(state);
    DirectoryWithoutData& dir =
        bench::Reuse<DirectoryWithoutData>(bench::FixtureKey(__func__, count));
    if (!Opened(state, dir)) return;
    const std::vector<TDllInfo> records = bench::Records(count);
    const long faults_before = MinorFaults();
    for (auto _ : state) {
        if (plakor_init() != PLAKOR_OK) {
            state.SkipWithError("plakor_init failed");
            break;
        }
        bool all_added = true;
        state.SetIterationTime(bench::MicrosecondsOf([&] {
            for (TDllInfo info : records) all_added = add_dll_info(&info) == PLAKOR_OK && all_added;
        }) / 1e6);
        bool all_there = bench::LoadedRecords() == count;
        plakor_deinit();
        if (!all_added || !all_there) {
            state.SkipWithError("an add failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["faults_per_add"] = benchmark::Counter(
        static_cast<double>(MinorFaults() - faults_before) / count,
        benchmark::Counter::kAvgIterations);
    state.SetComplexityN(count);
}

// Set by thread 0 before the threads meet at the loop's start.
std::atomic<bool> g_change_setup_ok{false};

void BM_ChangeRate(benchmark::State& state) {
    const int count = RecordCount(state);
    if (state.thread_index() == 0) {
        // Room for every writer's record: 54,000 records take every
        // identifier.
        OpenRegistry& registry = bench::Reuse<OpenRegistry>(
            bench::FixtureKey(__func__, count - kWriters), count - kWriters);
        g_change_setup_ok = registry.ok() && bench::MakeOwnFiles("writer", kWriters);
    }
    TDllInfo own{};
    own.type = DLL_TYPE_MOTOR;
    std::snprintf(own.filepath, sizeof own.filepath, "%s",
                  bench::OwnFile("writer", state.thread_index()).c_str());
    for (auto _ : state) {
        if (!g_change_setup_ok) {
            state.SkipWithError("the case directory could not be set up");
            break;
        }
        TDllInfo info = own;
        if (add_dll_info(&info) != PLAKOR_OK || del_dll_info(info.id) != PLAKOR_OK) {
            state.SkipWithError("a change failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    if (state.thread_index() == 0 && bench::LoadedRecords() != count - kWriters)
        state.SkipWithError("the registry did not come back to its records");
}

}  // namespace

// The build runs first of all benchmarks (this file is linked first), so
// that it meets the allocator as a host's fresh process does: while each
// add allocates a whole image, glibc's mmap and trim thresholds, which
// rise with the largest block freed so far, decide whether each image
// gets fresh pages (six times slower at 54,000 records), and earlier
// benchmarks would have raised them.  At 54,000 records
// one build takes seconds (tens of seconds while every add encodes the
// whole image): one repetition, reported as it is (with aggregates only,
// a single run at the last size would not be).
BENCHMARK(BM_BuildInMemory)
    ->Apply(bench::AtRegistrySizesTimedByHand)
    ->Repetitions(1)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_ScaleLoad)->Apply(bench::AtRegistrySizesTimedByHand);
BENCHMARK(BM_ScaleHeap)->Apply(bench::AtRegistrySizes)->Iterations(1);
BENCHMARK(BM_ChangeRate)
    ->Arg(10)->Arg(1000)->Arg(54000)
    ->Threads(1)->Threads(kWriters)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

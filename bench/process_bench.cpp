// Writers in several processes, and what a process's memory holds after
// many changes:
//   ProcessChangeRate  P processes (1 or 8), each with its own registry
//                      on one directory, adding and deleting a record of
//                      its own file for kRateSeconds beside n - 8 loaded
//                      records, every change saved under the directory
//                      lock; changes_per_s is all processes' changes
//                      together per second.
//   MemoryAfterChanges a fresh process loads n - 1 records and makes
//                      kMemoryChanges saved changes (the last record moved
//                      to a spare file and back, a spare record added and
//                      deleted); rss_per_record and heap_per_record are
//                      its resident set and heap in use after them, less
//                      before the load, per record.
//   ReloadAfterChange  one read that follows another registry's change of
//                      the file (the change untimed): a reader's reload.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "manage.h"
#include "workspace.h"

namespace {

constexpr int kMaxProcesses = 8;
constexpr double kRateSeconds = 1.0;
constexpr int kMemoryChanges = 1000;

// In a child: waits for the start, then adds and deletes its own record
// until kRateSeconds have passed; the changes made, or -1.
long ChurnOwnRecord(int process, int start_fd) {
    CManage registry;
    TDllInfo own{};
    own.type = DLL_TYPE_MOTOR;
    std::snprintf(own.filepath, sizeof own.filepath, "%s",
                  bench::OwnFile("process", process).c_str());
    char go;
    if (::read(start_fd, &go, 1) != 1) return -1;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kRateSeconds));
    long changes = 0;
    while (std::chrono::steady_clock::now() < end) {
        TDllInfo info = own;
        if (registry.AddDllInfo(&info) != PLAKOR_OK || registry.DelDllInfo(info.id) != PLAKOR_OK)
            return -1;
        changes += 2;
    }
    return changes;
}

// Runs body(i, start_fd, result_fd) in each of count children, starts
// them together and returns the sum of what they wrote, or -1.
template <typename Body>
long InChildren(int count, Body body) {
    int start[2];
    if (::pipe(start) != 0) return -1;
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int i = 0; i < count; ++i) {
        int result[2];
        if (::pipe(result) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(result[0]);
            long value = body(i, start[0]);
            (void)!::write(result[1], &value, sizeof value);
            ::_exit(0);
        }
        ::close(result[1]);
        children.push_back(pid);
        results.push_back(result[0]);
    }
    ::close(start[0]);
    const std::string go(static_cast<std::size_t>(count), 'g');
    (void)!::write(start[1], go.data(), go.size());
    long total = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        long value = -1;
        if (::read(results[i], &value, sizeof value) != sizeof value || value < 0) total = -1;
        if (total >= 0) total += value;
        ::close(results[i]);
        ::waitpid(children[i], nullptr, 0);
    }
    ::close(start[1]);
    return total;
}

void BM_ProcessChangeRate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int processes = static_cast<int>(state.range(1));
    bench::OpenRegistry& registry = bench::Reuse<bench::OpenRegistry>(
        bench::FixtureKey(__func__, count - kMaxProcesses), count - kMaxProcesses);
    if (!registry.ok() || !bench::MakeOwnFiles("process", kMaxProcesses)) {
        state.SkipWithError("the case directory could not be set up");
        return;
    }
    // The library's own registry of this process stays out of the way.
    plakor_deinit();
    long changes = 0;
    for (auto _ : state) {
        changes = InChildren(processes, ChurnOwnRecord);
        if (changes < 0) {
            state.SkipWithError("a change failed");
            break;
        }
    }
    plakor_init();
    state.counters["changes_per_s"] = static_cast<double>(changes) / kRateSeconds;
}

// This process's resident set in bytes.
std::size_t ResidentBytes() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool ChangeOnce(CManage& registry, int step, int count, int* spare_id) {
    TDllInfo info{};
    switch (step % 4) {
        case 0:
            info = bench::SpareRecord(1);
            info.id = bench::kFirstId + count - 1;
            return registry.UpdateDllInfo(&info) == PLAKOR_OK;
        case 1:
            info = bench::RecordAt(count - 1);
            return registry.UpdateDllInfo(&info) == PLAKOR_OK;
        case 2:
            info = bench::SpareRecord(2);
            if (registry.AddDllInfo(&info) != PLAKOR_OK) return false;
            *spare_id = info.id;
            return true;
        default:
            return registry.DelDllInfo(*spare_id) == PLAKOR_OK;
    }
}

void BM_MemoryAfterChanges(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0)) - 1;
    bench::OpenRegistry& registry =
        bench::Reuse<bench::OpenRegistry>(bench::FixtureKey(__func__, count), count);
    if (!registry.ok()) {
        state.SkipWithError("the case directory could not be set up");
        return;
    }
    plakor_deinit();
    struct Figures {
        double rss;
        double heap;
    } figures{-1, -1};
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) break;
        pid_t pid = ::fork();
        if (pid == 0) {
            // The free heap pages this child inherits are given back first,
            // so that they neither count nor leave with its own trims.
            malloc_trim(0);
            const std::size_t rss_before = ResidentBytes();
            const std::size_t heap_before = bench::HeapInUse();
            Figures out{-1, -1};
            {
                CManage own;
                int spare_id = 0;
                bool ok = true;
                for (int step = 0; step < kMemoryChanges && ok; ++step)
                    ok = ChangeOnce(own, step, count, &spare_id);
                if (ok) {
                    out.rss =
                        (static_cast<double>(ResidentBytes()) - static_cast<double>(rss_before)) /
                        count;
                    out.heap = (static_cast<double>(bench::HeapInUse()) -
                                static_cast<double>(heap_before)) / count;
                }
            }
            (void)!::write(pipe_fds[1], &out, sizeof out);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        if (::read(pipe_fds[0], &figures, sizeof figures) != sizeof figures) figures = {-1, -1};
        ::close(pipe_fds[0]);
        ::waitpid(pid, nullptr, 0);
    }
    plakor_init();
    if (figures.rss < 0) state.SkipWithError("a change failed");
    state.counters["rss_per_record"] = figures.rss;
    state.counters["heap_per_record"] = figures.heap;
}

// One read that follows another registry's change of the file: what a
// reader beside a writer process waits for.  The change (an update of the
// first record, its path alternating) runs untimed.
void BM_ReloadAfterChange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    bench::OpenRegistry& fixture =
        bench::Reuse<bench::OpenRegistry>(bench::FixtureKey(__func__, count), count);
    if (!fixture.ok()) {
        state.SkipWithError("the case directory could not be set up");
        return;
    }
    CManage reader;
    CManage writer;
    long n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TDllInfo info = n++ % 2 ? bench::SpareRecord(1) : bench::RecordAt(0);
        info.type = bench::KindOf(0);
        info.id = bench::kFirstId;
        if (writer.UpdateDllInfo(&info) != PLAKOR_OK) {
            state.SkipWithError("a change failed");
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.Snapshot());
    }
}

}  // namespace

BENCHMARK(BM_ReloadAfterChange)->Arg(1000)->Arg(53000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessChangeRate)
    ->ArgNames({"records", "processes"})
    ->Args({1000, 1})->Args({1000, kMaxProcesses})->Args({53000, 1})->Args({53000, kMaxProcesses})
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryAfterChanges)->Arg(54000)->Iterations(1)->Unit(benchmark::kMillisecond);

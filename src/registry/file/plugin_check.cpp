#include "plugin_check.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "support.h"

namespace plakor {

namespace {

// Tests a thread claims at a time: few enough claims to keep the shared
// counter cold, small enough blocks to even out a slow file system.
constexpr std::size_t kTestsPerClaim = 64;

// The tests of one load, shared by the threads that run them.  Each test
// writes only its own record's verdict.
struct TestRun {
    SysCalls* sys;
    int plugin_dir;
    const std::vector<DecodedRecord>* records;
    const std::vector<std::size_t>* pending;  // indexes of records to test
    std::vector<RecordVerdict>* verdicts;
    std::atomic<std::size_t> next{0};  // first pending test not yet claimed
};

void RunTests(TestRun* run) {
    const std::size_t total = run->pending->size();
    for (;;) {
        std::size_t first = run->next.fetch_add(kTestsPerClaim, std::memory_order_relaxed);
        if (first >= total) return;
        std::size_t last = std::min(total, first + kTestsPerClaim);
        for (std::size_t k = first; k < last; ++k) {
            std::size_t i = (*run->pending)[k];
            (*run->verdicts)[i] = LoadVerdict(*run->sys, run->plugin_dir, (*run->records)[i]);
        }
    }
}

void* RunTestsInThread(void* run) {
    RunTests(static_cast<TestRun*>(run));
    return nullptr;
}

using TestThreads = std::array<pthread_t, kMaxTestThreads>;

// Starts up to count threads on run and returns how many started; stops
// at the first that cannot be started.  The threads block every signal,
// so that the host's signals keep going to the host's own threads.
std::size_t StartTestThreads(SysCalls& sys, TestRun* run, std::size_t count,
                             TestThreads* threads) {
    if (count == 0) return 0;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::size_t started = 0;
    while (started < count &&
           sys.StartThread(&(*threads)[started], RunTestsInThread, run) == 0)
        ++started;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

unsigned ProcessorsOfThisProcess() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return std::thread::hardware_concurrency();
}

bool SameRecord(const TDllInfo& a, const TDllInfo& b) {
    return a.id == b.id && a.type == b.type &&
           std::strncmp(a.filepath, b.filepath, sizeof a.filepath) == 0;
}

// The held records by identifier for the look-ups: the list itself when
// its identifiers rise, as they usually do, else pointers sorted.
class HeldRecords {
public:
    HeldRecords(const std::vector<TDllInfo>* held, std::optional<bool> ascending) {
        if (held == nullptr) return;
        if (ascending ? *ascending : std::is_sorted(held->begin(), held->end(), ById)) {
            sorted_ = held;
            return;
        }
        by_id_.reserve(held->size());
        for (const TDllInfo& info : *held) by_id_.push_back(&info);
        std::stable_sort(by_id_.begin(), by_id_.end(),
                         [](const TDllInfo* a, const TDllInfo* b) { return a->id < b->id; });
    }

    bool Holds(const TDllInfo& info) const {
        if (sorted_ != nullptr) {
            auto at = std::lower_bound(sorted_->begin(), sorted_->end(), info.id,
                                       [](const TDllInfo& a, int id) { return a.id < id; });
            for (; at != sorted_->end() && at->id == info.id; ++at)
                if (SameRecord(*at, info)) return true;
            return false;
        }
        auto at = std::lower_bound(by_id_.begin(), by_id_.end(), info.id,
                                   [](const TDllInfo* a, int id) { return a->id < id; });
        for (; at != by_id_.end() && (*at)->id == info.id; ++at)
            if (SameRecord(**at, info)) return true;
        return false;
    }

private:
    static bool ById(const TDllInfo& a, const TDllInfo& b) { return a.id < b.id; }

    const std::vector<TDllInfo>* sorted_ = nullptr;
    std::vector<const TDllInfo*> by_id_;
};

}  // namespace

bool PluginFileExists(SysCalls& sys, int plugin_dir, const char* path) {
    struct stat st;
    return path[0] != '\0' && sys.StatPluginFile(plugin_dir, path, &st) == 0 &&
           S_ISREG(st.st_mode);
}

RecordVerdict LoadVerdict(SysCalls& sys, int plugin_dir, const DecodedRecord& record) {
    if (record.verdict != RecordVerdict::kOk) return record.verdict;
    return PluginFileExists(sys, plugin_dir, record.info.filepath) ? RecordVerdict::kOk
                                                                   : RecordVerdict::kFileMissing;
}

std::size_t TestThreadCount(std::size_t tests, unsigned cpus) {
    std::size_t threads = std::min({tests / kTestsPerThread, kMaxTestThreads,
                                    static_cast<std::size_t>(cpus)});
    return std::max<std::size_t>(threads, 1);
}

std::vector<RecordVerdict> LoadVerdicts(SysCalls& sys, int plugin_dir,
                                        const std::vector<DecodedRecord>& records,
                                        const std::vector<TDllInfo>* held,
                                        unsigned cpus, std::optional<bool> held_ascending) {
    std::vector<RecordVerdict> verdicts;
    std::vector<std::size_t> pending;
    verdicts.reserve(records.size());
    pending.reserve(records.size());
    const HeldRecords held_records(held, held_ascending);
    for (std::size_t i = 0; i < records.size(); ++i) {
        verdicts.push_back(records[i].verdict);
        if (records[i].verdict == RecordVerdict::kOk && !held_records.Holds(records[i].info))
            pending.push_back(i);
    }
    // Too few tests for a second thread: the processors need not be asked.
    if (cpus == 0 && TestThreadCount(pending.size(), UINT_MAX) == 1) cpus = 1;
    if (cpus == 0) cpus = ProcessorsOfThisProcess();
    TestRun run;
    run.sys = &sys;
    run.plugin_dir = plugin_dir;
    run.records = &records;
    run.pending = &pending;
    run.verdicts = &verdicts;
    TestThreads threads;
    std::size_t started =
        StartTestThreads(sys, &run, TestThreadCount(pending.size(), cpus) - 1, &threads);
    RunTests(&run);
    for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    return verdicts;
}

}  // namespace plakor

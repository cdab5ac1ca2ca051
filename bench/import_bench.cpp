// An import of a whole registry from text, as an operator restores one,
// against the peer's: plakor-console --import of an export of n records
// into an empty registry (ImportText), and the sqlite3 shell's .read of
// the same records as SQL, the table and index of the SQLite peer in WAL
// mode with synchronous=FULL, into a new database (SqliteReadText).  Each
// iteration runs the program in a child process, through plakor_peak_rss,
// and times it by hand; peak_rss_kib is the program's peak resident set
// (the most of any iteration).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

constexpr const char* kKinds[] = {"vision", "motor", "robot"};

bool WriteText(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string ExportText(int count) {
    std::string text = "# plakor registry export 2\n";
    for (const TDllInfo& r : bench::Records(count))
        text += std::to_string(r.id) + "\t" + kKinds[r.type] + "\t" + r.filepath + "\n";
    return text + "# end: " + std::to_string(count) + " records\n";
}

std::string SqlText(int count) {
    std::string text =
        "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nBEGIN TRANSACTION;\n"
        "CREATE TABLE plugin(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
        " path TEXT NOT NULL);\n";
    for (const TDllInfo& r : bench::Records(count))
        text += "INSERT INTO plugin VALUES(" + std::to_string(r.id) + "," +
                std::to_string(r.type) + ",'" + r.filepath + "');\n";
    return text + "CREATE UNIQUE INDEX plugin_kind_path ON plugin(kind, path);\nCOMMIT;\n";
}

constexpr const char* kPeakFile = "peak.txt";

// Runs argv through plakor_peak_rss with its output discarded; false
// unless it exits with 0.  *seconds is its wall-clock time, *peak_kib
// its peak resident set.
bool RunChild(const std::vector<const char*>& argv, double* seconds, long* peak_kib) {
    std::vector<const char*> measured = {PLAKOR_PEAK_RSS, kPeakFile};
    measured.insert(measured.end(), argv.begin(), argv.end());
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execv(measured[0], const_cast<char* const*>(measured.data()));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::FILE* peak = std::fopen(kPeakFile, "r");
    const bool read = peak != nullptr && std::fscanf(peak, "%ld", peak_kib) == 1;
    if (peak != nullptr) std::fclose(peak);
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times argv, run after clear() in the case directory, whose text file
// write() made.
template <typename Clear>
void ImportRuns(benchmark::State& state, const char* text_file, const std::string& text,
                const std::vector<const char*>& argv, Clear clear) {
    bench::ReleaseFixture();
    bench::CaseDirectory dir;
    if (!dir.ok() || !WriteText(text_file, text)) {
        state.SkipWithError("no case directory");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        clear();
        double seconds = 0;
        long kib = 0;
        if (!RunChild(argv, &seconds, &kib)) {
            state.SkipWithError("the import failed");
            break;
        }
        state.SetIterationTime(seconds);
        peak = std::max(peak, kib);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
    state.SetComplexityN(RecordCount(state));
}

void BM_ImportText(benchmark::State& state) {
#ifdef PLAKOR_CONSOLE_PATH
    ImportRuns(state, "registry.txt", ExportText(RecordCount(state)),
               {PLAKOR_CONSOLE_PATH, "--import", "registry.txt", nullptr},
               [] { std::remove("data/plakor.dat"); });
#else
    state.SkipWithError("built without plakor-console");
#endif
}

void BM_SqliteReadText(benchmark::State& state) {
    ImportRuns(state, "registry.sql", SqlText(RecordCount(state)),
               {PLAKOR_SQLITE3_SHELL, "data/peer.db", ".read registry.sql", nullptr}, [] {
                   for (const char* name : {"data/peer.db", "data/peer.db-wal", "data/peer.db-shm"})
                       std::remove(name);
               });
}

}  // namespace

BENCHMARK(BM_ImportText)->Arg(1000)->Arg(54000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReadText)->Arg(1000)->Arg(54000)->UseManualTime()->Unit(benchmark::kMillisecond);

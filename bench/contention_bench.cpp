// Read latency under a busy writer, at 10, 1,000 and 54,000 records.
//
// One reader thread calls get_dll_info (the last record) or get_dll_list
// (kind 1) for kReadSeconds, three times, and times every call with the
// steady clock, while the registry is left alone (Writer 0), or changed in
// a loop by another thread of the process (1), or by another process on
// the same directory (2); each change is an update of the first record,
// its path alternating between its own file and a spare one, with its save
// (an update works at every size: 54,000 records take every identifier).
// Counters: the reads' p50, p99, p99.9 and maximum, the reads over 500 us
// per second, the reads per second and the writer's changes per second.
// The same with SQLite in WAL mode (synchronous=FULL), a reader connection
// and a writer connection, is the peer; LMDB, alone and beside a writer
// process, the second (BM_Lmdb*).  BM_StatCost is what a read pays to
// notice another process's change where it stats: one stat of
// data/plakor.dat.  BM_BuildInMemory adds n records to a registry without
// data/.  BM_ChangeRate: T threads, each adding and deleting a record of
// its own for a second (at "54,000", 53,992 records, so that every thread
// finds a free identifier and file).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadSeconds = 1.0;
constexpr std::int64_t kSlowNs = 500000;

enum Writer { kAlone = 0, kThread = 1, kProcess = 2 };

// Three runs of a second each, every one reported: the slowest read is
// the slowest of all three, which no aggregate gives.
void ReadRuns(benchmark::internal::Benchmark* b) {
    b->ArgNames({"writer", "records"})->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false);
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ReadArgs(benchmark::internal::Benchmark* b) {
    for (int writer : {kAlone, kThread, kProcess})
        for (int n : {10, 1000, 53000, 54000})
            if (n != 53000 || writer != kThread) b->Args({writer, n});
    ReadRuns(b);
}

void PeerArgs(benchmark::internal::Benchmark* b) {
    for (int writer : {kAlone, kThread})
        for (int n : {10, 1000, 54000}) b->Args({writer, n});
    ReadRuns(b);
}

// Times read() until kReadSeconds have passed and reports the latencies.
template <typename Read>
void TimeReads(benchmark::State& state, Read read) {
    // Touched in advance: a page fault in the reader would wait for the
    // writer's unmapping of its buffers, which no real reader pays.
    std::vector<std::int64_t> ns(std::size_t{1} << 23, 1);
    std::size_t reads = 0;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kReadSeconds));
    Clock::time_point now = Clock::now();
    const Clock::time_point start = now;
    while (now < end && reads < ns.size()) {
        read();
        Clock::time_point after = Clock::now();
        ns[reads++] = std::chrono::duration_cast<std::chrono::nanoseconds>(after - now).count();
        now = after;
    }
    ns.resize(reads);
    const double seconds = std::chrono::duration<double>(now - start).count();
    std::sort(ns.begin(), ns.end());
    auto at = [&ns](double q) {
        return static_cast<double>(
            ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]);
    };
    const auto slow = ns.end() - std::upper_bound(ns.begin(), ns.end(), kSlowNs);
    state.counters["p50_us"] = at(0.5) / 1000;
    state.counters["p99_us"] = at(0.99) / 1000;
    state.counters["p999_us"] = at(0.999) / 1000;
    state.counters["max_us"] = static_cast<double>(ns.back()) / 1000;
    state.counters["over500us_per_s"] = static_cast<double>(slow) / seconds;
    state.counters["reads_per_s"] = static_cast<double>(ns.size()) / seconds;
}

// The first record, with its own path or (odd) a spare one.
TDllInfo Alternate(long n, int spare) {
    TDllInfo info = n % 2 ? bench::SpareRecord(spare) : bench::RecordAt(0);
    info.type = bench::KindOf(0);
    info.id = bench::kFirstId;
    return info;
}

template <typename Update>
long Churn(const std::atomic<bool>& stop, int spare, Update update) {
    long changes = 0;
    while (!stop.load()) {
        TDllInfo info = Alternate(changes, spare);
        if (update(&info) != PLAKOR_OK) break;
        ++changes;
    }
    return changes;
}

// Whether the pipe's writer end is still open.
bool GoOn(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// In the writer process: changes the registry, its own on the same
// directory, until stop_fd's writer closes; the changes made.
long ChurnRegistry(int stop_fd) {
    CManage registry;
    long changes = 0;
    while (GoOn(stop_fd)) {
        TDllInfo info = Alternate(changes, 2);
        if (registry.UpdateDllInfo(&info) != PLAKOR_OK) break;
        ++changes;
    }
    return changes;
}

// Another process that runs churn (ChurnRegistry unless told otherwise)
// until its pipe is closed, and then reports how many changes it made.
class WriterProcess {
public:
    explicit WriterProcess(long (*churn)(int stop_fd) = ChurnRegistry) {
        int stop[2], count[2];
        if (pipe(stop) != 0 || pipe(count) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(stop[1]);
            close(count[0]);
            const long changes = churn(stop[0]);
            (void)!write(count[1], &changes, sizeof changes);
            _exit(0);
        }
        close(stop[0]);
        close(count[1]);
        stop_ = stop[1];
        count_ = count[0];
    }
    long Stop() {
        long changes = 0;
        close(stop_);
        if (read(count_, &changes, sizeof changes) != sizeof changes) changes = 0;
        close(count_);
        waitpid(pid_, nullptr, 0);
        return changes;
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int count_ = -1;
};

// Runs the reads of one case beside its writer.
template <typename Read>
void ReadBesideWriter(benchmark::State& state, Read read) {
    const int writer = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    bench::ReleaseFixture();
    bench::OpenRegistry registry(count);
    if (!registry.ok()) {
        state.SkipWithError("the registry file did not load");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread thread;
    WriterProcess* process = nullptr;
    const Clock::time_point start = Clock::now();
    if (writer == kThread)
        thread = std::thread([&] { changes = Churn(stop, 1, update_dll_info); });
    if (writer == kProcess) process = new WriterProcess();
    for (auto _ : state) TimeReads(state, read);
    stop = true;
    if (thread.joinable()) thread.join();
    if (process != nullptr) {
        changes = process->ok() ? process->Stop() : 0;
        delete process;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["changes_per_s"] = static_cast<double>(changes.load()) / seconds;
}

void BM_ReadInfoBesideWriter(benchmark::State& state) {
    const int last = bench::kFirstId + static_cast<int>(state.range(1)) - 1;
    ReadBesideWriter(state, [last] {
        TDllInfo out;
        benchmark::DoNotOptimize(get_dll_info(last, &out));
    });
}

void BM_ReadListBesideWriter(benchmark::State& state) {
    std::vector<TDllInfo> buf(static_cast<std::size_t>(state.range(1)) + 8);
    const int capacity = static_cast<int>(buf.size());
    ReadBesideWriter(state, [&buf, capacity] {
        benchmark::DoNotOptimize(get_dll_list(DLL_TYPE_MOTOR, buf.data(), capacity));
    });
}

// A host's poll loop asking whether anything changed: it never waits for
// the writer's change in progress.
void BM_GenerationBesideWriter(benchmark::State& state) {
    ReadBesideWriter(state, [] {
        unsigned long generation;
        benchmark::DoNotOptimize(plakor_generation(&generation));
    });
}

// The peer: SQLite in WAL mode, the same records and the same changes.
sqlite3* OpenPeer() {
    sqlite3* db = nullptr;
    if (sqlite3_open("data/peer.db", &db) != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                 nullptr);
    return db;
}

bool FillPeer(sqlite3* db, int count) {
    if (sqlite3_exec(db,
                     "CREATE TABLE plugin(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
                     " path TEXT NOT NULL);"
                     "CREATE UNIQUE INDEX plugin_kind_path ON plugin(kind, path);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO plugin VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (const TDllInfo& r : bench::Records(count)) {
        sqlite3_bind_int(insert, 1, r.id);
        sqlite3_bind_int(insert, 2, r.type);
        sqlite3_bind_text(insert, 3, r.filepath, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

long PeerChurn(sqlite3* db, const std::atomic<bool>& stop) {
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE plugin SET path = ? WHERE id = ?", -1, &update, nullptr);
    long changes = 0;
    while (!stop.load()) {
        TDllInfo info = Alternate(changes, 1);
        sqlite3_bind_text(update, 1, info.filepath, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 2, info.id);
        if (sqlite3_step(update) != SQLITE_DONE) break;
        sqlite3_reset(update);
        ++changes;
    }
    sqlite3_finalize(update);
    return changes;
}

template <typename Read>
void PeerReadBesideWriter(benchmark::State& state, const char* sql, Read bind_and_read) {
    const int writer = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    bench::ReleaseFixture();
    bench::CaseDirectory dir;
    sqlite3* reader = OpenPeer();
    if (!dir.ok() || reader == nullptr || !FillPeer(reader, count)) {
        state.SkipWithError("the peer database could not be made");
        if (reader != nullptr) sqlite3_close(reader);
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(reader, sql, -1, &stmt, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    sqlite3* writer_db = writer == kThread ? OpenPeer() : nullptr;
    const Clock::time_point start = Clock::now();
    std::thread thread;
    if (writer_db != nullptr)
        thread = std::thread([&] { changes = PeerChurn(writer_db, stop); });
    long failed = 0;
    for (auto _ : state) TimeReads(state, [&] { failed += !bind_and_read(stmt, count); });
    state.counters["failed_reads"] = static_cast<double>(failed);
    stop = true;
    if (thread.joinable()) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["changes_per_s"] = static_cast<double>(changes.load()) / seconds;
    sqlite3_finalize(stmt);
    if (writer_db != nullptr) sqlite3_close(writer_db);
    sqlite3_close(reader);
}

void BM_PeerReadInfoBesideWriter(benchmark::State& state) {
    PeerReadBesideWriter(state, "SELECT id, kind, path FROM plugin WHERE id = ?",
                         [](sqlite3_stmt* stmt, int count) {
                             sqlite3_bind_int(stmt, 1, bench::kFirstId + count - 1);
                             TDllInfo out{};
                             bool found = sqlite3_step(stmt) == SQLITE_ROW;
                             if (found) out.id = sqlite3_column_int(stmt, 0);
                             benchmark::DoNotOptimize(out);
                             sqlite3_reset(stmt);
                             return found;
                         });
}

void BM_PeerReadListBesideWriter(benchmark::State& state) {
    PeerReadBesideWriter(state, "SELECT id, kind, path FROM plugin WHERE kind = 1",
                         [](sqlite3_stmt* stmt, int) {
                             int n = 0, rc;
                             while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                                 n += sqlite3_column_int(stmt, 1);
                             benchmark::DoNotOptimize(n);
                             sqlite3_reset(stmt);
                             return rc == SQLITE_DONE && n > 0;
                         });
}

// The second peer: LMDB, whose readers learn of another process's commit
// from a page that both map.  One database keyed by identifier
// (MDB_INTEGERKEY) holding each record's 40 bytes, in data/lmdb/ with
// LMDB's default durability (every commit syncs); a read renews a
// read-only transaction, gets the record and resets the transaction.
class LmdbPeer {
public:
    LmdbPeer() {
        ::mkdir("data/lmdb", 0755);
        ok_ = mdb_env_create(&env_) == 0 &&
              mdb_env_set_mapsize(env_, std::size_t{256} << 20) == 0 &&
              mdb_env_open(env_, "data/lmdb", 0, 0644) == 0 && OpenDatabase();
    }
    ~LmdbPeer() {
        if (reader_ != nullptr) mdb_txn_abort(reader_);
        if (env_ != nullptr) mdb_env_close(env_);
    }
    LmdbPeer(const LmdbPeer&) = delete;
    LmdbPeer& operator=(const LmdbPeer&) = delete;
    bool ok() const { return ok_; }

    bool Fill(int count) {
        MDB_txn* txn;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
        for (const TDllInfo& record : bench::Records(count))
            if (!Put(txn, record)) {
                mdb_txn_abort(txn);
                return false;
            }
        return mdb_txn_commit(txn) == 0;
    }
    bool Update(const TDllInfo& info) {
        MDB_txn* txn;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
        if (!Put(txn, info)) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
    bool Get(int id, TDllInfo* out) {
        if (reader_ == nullptr ? mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_) != 0
                               : mdb_txn_renew(reader_) != 0)
            return false;
        MDB_val key{sizeof id, &id};
        MDB_val value;
        const bool found =
            mdb_get(reader_, dbi_, &key, &value) == 0 && value.mv_size == sizeof *out;
        if (found) std::memcpy(out, value.mv_data, sizeof *out);
        mdb_txn_reset(reader_);
        return found;
    }

private:
    bool OpenDatabase() {
        MDB_txn* txn;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
        if (mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
    bool Put(MDB_txn* txn, const TDllInfo& info) {
        int id = info.id;
        MDB_val key{sizeof id, &id};
        MDB_val value{sizeof info, const_cast<TDllInfo*>(&info)};
        return mdb_put(txn, dbi_, &key, &value, 0) == 0;
    }

    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn* reader_ = nullptr;
    bool ok_ = false;
};

// In the LMDB writer process: the registry's changes, as the peer's.
long ChurnLmdb(int stop_fd) {
    LmdbPeer peer;  // an environment of its own, opened after the fork
    long changes = 0;
    while (peer.ok() && GoOn(stop_fd) && peer.Update(Alternate(changes, 2))) ++changes;
    return changes;
}

// A point read alone, as BM_GetInfo.
void BM_LmdbGetInfo(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    bench::ReleaseFixture();
    bench::CaseDirectory dir;
    LmdbPeer peer;
    if (!dir.ok() || !peer.ok() || !peer.Fill(count)) {
        state.SkipWithError("the LMDB peer could not be made");
        return;
    }
    const int last = bench::kFirstId + count - 1;
    for (auto _ : state) {
        TDllInfo out;
        if (!peer.Get(last, &out)) {
            state.SkipWithError("the LMDB read failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetComplexityN(count);
}

// Reads of the last record alone (W = 0) or beside another process's
// updates (W = 2), timed as the registry's.
void BM_LmdbReadInfoBesideWriter(benchmark::State& state) {
    const int writer = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    bench::ReleaseFixture();
    bench::CaseDirectory dir;
    bool filled;
    {
        LmdbPeer peer;
        filled = dir.ok() && peer.ok() && peer.Fill(count);
    }
    if (!filled) {
        state.SkipWithError("the LMDB peer could not be made");
        return;
    }
    const Clock::time_point start = Clock::now();
    WriterProcess* process = writer == kProcess ? new WriterProcess(ChurnLmdb) : nullptr;
    long failed = 0, changes = 0;
    {
        LmdbPeer reader;  // opened after the fork: a child never inherits it
        const int last = bench::kFirstId + count - 1;
        for (auto _ : state)
            TimeReads(state, [&] {
                TDllInfo out;
                failed += !reader.Get(last, &out);
                benchmark::DoNotOptimize(out);
            });
    }
    if (process != nullptr) {
        changes = process->ok() ? process->Stop() : 0;
        delete process;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["failed_reads"] = static_cast<double>(failed);
    state.counters["changes_per_s"] = static_cast<double>(changes) / seconds;
}

void LmdbArgs(benchmark::internal::Benchmark* b) {
    for (int writer : {kAlone, kProcess})
        for (int n : {10, 1000, 54000}) b->Args({writer, n});
    ReadRuns(b);
}

// One stat of the registry file: what each read pays to see whether
// another process changed it.
void BM_StatCost(benchmark::State& state) {
    bench::ReleaseFixture();
    bench::OpenRegistry registry(static_cast<int>(state.range(0)));
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(::stat("data/plakor.dat", &st));
}

}  // namespace

BENCHMARK(BM_ReadInfoBesideWriter)->Apply(ReadArgs);
BENCHMARK(BM_ReadListBesideWriter)->Apply(ReadArgs);
BENCHMARK(BM_GenerationBesideWriter)->Apply(ReadArgs);
BENCHMARK(BM_PeerReadInfoBesideWriter)->Apply(PeerArgs);
BENCHMARK(BM_PeerReadListBesideWriter)->Apply(PeerArgs);
BENCHMARK(BM_LmdbGetInfo)->Apply(bench::AtRegistrySizes)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LmdbReadInfoBesideWriter)->Apply(LmdbArgs);
BENCHMARK(BM_StatCost)->Arg(1000)->Unit(benchmark::kNanosecond);

// The peer a host developer might pick instead: the same records in
// SQLite, one table with a unique (kind, path) index, synchronous=FULL,
// one transaction per change (autocommit), prepared statements.  It runs
// as a host developer would set it up for durable changes: in WAL mode
// (BM_SqliteWal*), and, as before, with the default rollback journal
// (BM_Sqlite* without Wal), so that the figures of earlier runs compare.
// Iterations measure what the registry's benchmarks measure: an insert
// into n - 1 rows undone by an untimed delete, an update alternating two
// paths, a delete undone by an untimed insert of the same row, a point
// read by identifier, and the records of one kind (in the order of the
// covering index).  The rollback journal's reads run twice: with the
// default locking, where every statement takes the file's lock and checks
// its page cache against the file, and with locking_mode=EXCLUSIVE, where
// one connection keeps both.  In WAL mode a reader takes no file lock: it
// checks the WAL index in shared memory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

constexpr const char* kSchema =
    "CREATE TABLE plugin(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
    " path TEXT NOT NULL);"
    "CREATE UNIQUE INDEX plugin_kind_path ON plugin(kind, path);";

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int value) {
        sqlite3_bind_int(stmt_, index, value);
        return *this;
    }
    Statement& Bind(int index, const char* text) {
        sqlite3_bind_text(stmt_, index, text, -1, SQLITE_STATIC);
        return *this;
    }
    bool Step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    // Runs a statement that returns no rows; true when it succeeded.
    bool Run() {
        int rc = sqlite3_step(stmt_);
        sqlite3_reset(stmt_);
        return rc == SQLITE_DONE;
    }
    void Reset() { sqlite3_reset(stmt_); }
    int Int(int column) { return sqlite3_column_int(stmt_, column); }
    const unsigned char* Text(int column) { return sqlite3_column_text(stmt_, column); }
    bool ok() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

void CopyPath(const unsigned char* text, TDllInfo* info) {
    std::strncpy(info->filepath, reinterpret_cast<const char*>(text),
                 sizeof info->filepath - 1);
}

constexpr const char* kInsertSql = "INSERT INTO plugin(id, kind, path) VALUES(?, ?, ?)";
constexpr const char* kInsertNewSql = "INSERT INTO plugin(kind, path) VALUES(?, ?)";
constexpr const char* kUpdateSql = "UPDATE plugin SET kind = ?, path = ? WHERE id = ?";
constexpr const char* kDeleteSql = "DELETE FROM plugin WHERE id = ?";
constexpr const char* kPointSql = "SELECT id, kind, path FROM plugin WHERE id = ?";
// The records of one kind in the order of the (kind, path) index, which
// covers the query (the identifier is the index's rowid): ORDER BY id
// would make SQLite sort them in a temporary tree.
constexpr const char* kKindSql = "SELECT id, kind, path FROM plugin WHERE kind = ?";

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Insert(Statement& insert, const TDllInfo& info) {
    return insert.Bind(1, info.id).Bind(2, info.type).Bind(3, info.filepath).Run();
}

// How the connection holds the database file between statements.
enum class Locking {
    kNormal,     // the default: every statement takes and drops its locks
    kExclusive,  // locking_mode=EXCLUSIVE: the lock and page cache are kept
};

// How a change is made durable; synchronous=FULL in both.
enum class Journal {
    kRollback,  // the default journal_mode=DELETE
    kWal,       // journal_mode=WAL: a change appends to the log and syncs it
};

// A case directory with data/plugins.db holding the first count records.
class Database : public bench::Fixture {
public:
    Database(int count, Journal journal, Locking locking) {
        ok_ = dir_.ok() && sqlite3_open("data/plugins.db", &db_) == SQLITE_OK &&
              SetJournal(journal) && Exec(db_, "PRAGMA synchronous=FULL") &&
              Exec(db_, kSchema) && Fill(count) && SetLocking(locking);
    }
    ~Database() override { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    bool ok() const override { return ok_; }
    void Enter() override { dir_.Enter(); }
    sqlite3* db() { return db_; }

private:
    // journal_mode answers with the mode it took, which must be the one asked.
    bool SetJournal(Journal journal) {
        if (journal == Journal::kRollback) return true;
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        return wal.ok() && wal.Step() &&
               std::strcmp(reinterpret_cast<const char*>(wal.Text(0)), "wal") == 0;
    }

    bool SetLocking(Locking locking) {
        return locking == Locking::kNormal || Exec(db_, "PRAGMA locking_mode=EXCLUSIVE");
    }

    bool Fill(int count) {
        Statement insert(db_, kInsertSql);
        if (!insert.ok() || !Exec(db_, "BEGIN")) return false;
        bool ok = true;
        for (const TDllInfo& info : bench::Records(count)) ok = Insert(insert, info) && ok;
        return Exec(db_, "COMMIT") && ok;
    }

    bench::CaseDirectory dir_;
    sqlite3* db_ = nullptr;
    bool ok_ = false;
};

// The database of count rows that this benchmark's calls share.
Database& SharedDatabase(const char* function, int count, Journal journal,
                         Locking locking = Locking::kNormal) {
    std::string key = bench::FixtureKey(function, count);
    if (journal == Journal::kWal) key += "/wal";
    if (locking == Locking::kExclusive) key += "/exclusive";
    return bench::Reuse<Database>(key, count, journal, locking);
}

bool Ready(benchmark::State& state, const Database& db) {
    if (!db.ok()) state.SkipWithError("the database could not be made");
    return db.ok();
}

void RunInsert(benchmark::State& state, Journal journal) {
    const int count = RecordCount(state);
    Database& db = SharedDatabase(__func__, count - 1, journal);
    if (!Ready(state, db)) return;
    Statement insert(db.db(), kInsertNewSql);
    Statement remove(db.db(), kDeleteSql);
    const TDllInfo spare = bench::SpareRecord(0);
    for (auto _ : state) {
        if (!insert.Bind(1, spare.type).Bind(2, spare.filepath).Run()) {
            state.SkipWithError("insert failed");
            break;
        }
        state.PauseTiming();
        remove.Bind(1, static_cast<int>(sqlite3_last_insert_rowid(db.db()))).Run();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
}

void RunUpdate(benchmark::State& state, Journal journal) {
    const int count = RecordCount(state);
    Database& db = SharedDatabase(__func__, count, journal);
    if (!Ready(state, db)) return;
    Statement update(db.db(), kUpdateSql);
    const TDllInfo versions[2] = {bench::SpareRecord(1), bench::RecordAt(count - 1)};
    const int last_id = bench::kFirstId + count - 1;
    int turn = 0;
    for (auto _ : state) {
        const TDllInfo& info = versions[turn];
        if (!update.Bind(1, info.type).Bind(2, info.filepath).Bind(3, last_id).Run()) {
            state.SkipWithError("update failed");
            break;
        }
        turn ^= 1;
    }
    state.SetComplexityN(count);
}

void RunDelete(benchmark::State& state, Journal journal) {
    const int count = RecordCount(state);
    Database& db = SharedDatabase(__func__, count, journal);
    if (!Ready(state, db)) return;
    Statement remove(db.db(), kDeleteSql);
    Statement insert(db.db(), kInsertSql);
    const TDllInfo last = bench::RecordAt(count - 1);
    for (auto _ : state) {
        if (!remove.Bind(1, last.id).Run()) {
            state.SkipWithError("delete failed");
            break;
        }
        state.PauseTiming();
        Insert(insert, last);
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
}

// One row into a TDllInfo, as get_dll_info copies one out.
bool ReadRow(Statement& select, TDllInfo* out) {
    if (!select.Step()) return false;
    out->id = select.Int(0);
    out->type = select.Int(1);
    CopyPath(select.Text(2), out);
    return true;
}

void RunPointRead(benchmark::State& state, Journal journal, Locking locking) {
    const int count = RecordCount(state);
    Database& db = SharedDatabase(__func__, count, journal, locking);
    if (!Ready(state, db)) return;
    Statement select(db.db(), kPointSql);
    const int last_id = bench::kFirstId + count - 1;
    TDllInfo out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadRow(select.Bind(1, last_id), &out));
        select.Reset();
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(count);
}

void RunKindList(benchmark::State& state, Journal journal, Locking locking) {
    const int count = RecordCount(state);
    Database& db = SharedDatabase(__func__, count, journal, locking);
    if (!Ready(state, db)) return;
    Statement select(db.db(), kKindSql);
    std::vector<TDllInfo> buf(static_cast<std::size_t>(count));
    std::size_t rows = 0;
    for (auto _ : state) {
        select.Bind(1, DLL_TYPE_MOTOR);
        rows = 0;
        while (ReadRow(select, &buf[rows])) ++rows;
        select.Reset();
        benchmark::ClobberMemory();
    }
    state.counters["records_out"] = static_cast<double>(rows);
    state.SetComplexityN(count);
}

// WAL mode, synchronous=FULL: the peer as a host would set it up.
void BM_SqliteWalInsert(benchmark::State& state) { RunInsert(state, Journal::kWal); }
void BM_SqliteWalUpdate(benchmark::State& state) { RunUpdate(state, Journal::kWal); }
void BM_SqliteWalDelete(benchmark::State& state) { RunDelete(state, Journal::kWal); }
void BM_SqliteWalGetInfo(benchmark::State& state) {
    RunPointRead(state, Journal::kWal, Locking::kNormal);
}
void BM_SqliteWalGetList(benchmark::State& state) {
    RunKindList(state, Journal::kWal, Locking::kNormal);
}

// The default rollback journal, synchronous=FULL.
void BM_SqliteInsert(benchmark::State& state) { RunInsert(state, Journal::kRollback); }
void BM_SqliteUpdate(benchmark::State& state) { RunUpdate(state, Journal::kRollback); }
void BM_SqliteDelete(benchmark::State& state) { RunDelete(state, Journal::kRollback); }
void BM_SqliteGetInfo(benchmark::State& state) {
    RunPointRead(state, Journal::kRollback, Locking::kNormal);
}
void BM_SqliteGetList(benchmark::State& state) {
    RunKindList(state, Journal::kRollback, Locking::kNormal);
}
void BM_SqliteExclusiveGetInfo(benchmark::State& state) {
    RunPointRead(state, Journal::kRollback, Locking::kExclusive);
}
void BM_SqliteExclusiveGetList(benchmark::State& state) {
    RunKindList(state, Journal::kRollback, Locking::kExclusive);
}

}  // namespace

BENCHMARK(BM_SqliteWalInsert)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteWalUpdate)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteWalDelete)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteWalGetInfo)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteWalGetList)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteInsert)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteUpdate)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteDelete)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteGetInfo)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteGetList)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteExclusiveGetInfo)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SqliteExclusiveGetList)->Apply(bench::AtRegistrySizes);

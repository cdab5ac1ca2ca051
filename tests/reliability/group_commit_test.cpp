// Changes that arrive while a save is in progress form one group: each is
// decided against the list the ones before it left, all are saved in one
// save, and when that save fails every change of the group is undone.
// Readers see a change only once its save has ended, and never wait for
// a save to end.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "plakor.h"
#include "sys_calls.h"
#include "manage.h"
#include "registry_check.h"
#include "test_util.h"

namespace plakor {

// How many changes wait for the next group of a registry's commit queue.
struct CommitQueueProbe {
    static std::size_t Waiting(CommitQueue& queue) {
        std::lock_guard<std::mutex> lock(queue.mutex_);
        return queue.waiting_.size();
    }
};

struct RegistryProbe {
    static std::size_t QueuedChanges(CManage& registry) {
        return CommitQueueProbe::Waiting(registry.commits_);
    }
};

}  // namespace plakor

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::Take;
using plakor_test::Record;
using plakor_test::SameRecord;
using plakor_test::ScratchDir;
using plakor_test::Touch;

// Long enough for any sanitizer build to get there; reached only when
// something that must not wait does.
constexpr std::chrono::seconds kStuck{30};

// Holds a save in an fsync until released, so that the changes started
// meanwhile queue up and reads can look at the registry while it saves;
// counts renames and can fail one of them.
class GateSysCalls : public plakor::SysCalls {
public:
    // The nth fsync from now waits for Release.
    void HoldNextFsync(int nth = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
        held_ = false;
        fsyncs_to_go_ = nth;
    }
    // False when no fsync was held within kStuck.
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStuck, [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // The n-th rename from now fails with EIO.
    void FailRename(int n) { fail_rename_in_ = n; }
    int renames() const { return renames_; }

    int Fsync(int fd) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_ && !held_ && --fsyncs_to_go_ == 0) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
        }
        lock.unlock();
        return SysCalls::Fsync(fd);
    }
    int Renameat(int from_dir, const char* from, int to_dir, const char* to,
                 unsigned flags) override {
        ++renames_;
        if (fail_rename_in_ > 0 && --fail_rename_in_ == 0) {
            errno = EIO;
            return -1;
        }
        return SysCalls::Renameat(from_dir, from, to_dir, to, flags);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool held_ = false;
    int fsyncs_to_go_ = 0;
    std::atomic<int> fail_rename_in_{0};
    std::atomic<int> renames_{0};
};

// Starts a change in a thread of its own; its result lands in *result.
template <typename Run>
std::thread Start(int* result, Run run) {
    return std::thread([result, run] { *result = run(); });
}

// Waits for n changes queued behind the leader, for at most kStuck (the
// checks after it then fail).
void WaitQueued(CManage& registry, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kStuck;
    while (plakor::RegistryProbe::QueuedChanges(registry) < n &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

int AddTo(CManage& registry, int type, const char* path, int* id = nullptr) {
    TDllInfo info = Record(type, path);
    int result = registry.AddDllInfo(&info);
    if (id != nullptr) *id = info.id;
    return result;
}

class GroupCommit : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {"a.so", "p.so", "q.so", "y.so", "z.so"}) Touch(path);
    }
    ScratchDir dir_;
    GateSysCalls sys_;
};

TEST_F(GroupCommit, ChangesQueuedBehindASaveAreDecidedInTurnAndSavedTogether) {
    CManage registry(plakor::CipherKeys(), sys_);
    sys_.HoldNextFsync();
    int first = 1, y1 = 1, y2 = 1, z = 1;
    int y1_id = 0, y2_id = 0, z_id = 0;
    std::thread leader = Start(&first, [&] { return AddTo(registry, 0, "a.so"); });
    sys_.WaitUntilHeld();
    std::vector<std::thread> group;
    group.push_back(Start(&y1, [&] { return AddTo(registry, 1, "y.so", &y1_id); }));
    group.push_back(Start(&y2, [&] { return AddTo(registry, 1, "y.so", &y2_id); }));
    group.push_back(Start(&z, [&] { return AddTo(registry, 2, "z.so", &z_id); }));
    WaitQueued(registry, 3);
    // None of the group is visible before its save.
    EXPECT_EQ(registry.GetDllList(DLL_TYPE_MOTOR, nullptr), 0);
    sys_.Release();
    leader.join();
    for (std::thread& t : group) t.join();

    EXPECT_EQ(first, PLAKOR_OK);
    EXPECT_EQ(z, PLAKOR_OK);
    // The same pair twice in one group: the second is refused.
    EXPECT_EQ(std::multiset<int>({y1, y2}), std::multiset<int>({PLAKOR_OK, ERR_ALREADY_EXISTS}));
    const int y_id = y1 == PLAKOR_OK ? y1_id : y2_id;
    EXPECT_EQ(std::set<int>({y_id, z_id}), std::set<int>({6002, 6003}));
    EXPECT_EQ(sys_.renames(), 2) << "one save for the first change, one for the group";

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    EXPECT_EQ(on_disk.size(), 3u);
    CManage fresh;
    EXPECT_EQ(Take(fresh), Take(registry));
}

TEST_F(GroupCommit, AFailedSaveOfAGroupUndoesEveryChangeOfIt) {
    CManage registry(plakor::CipherKeys(), sys_);
    int a_id = 0;
    ASSERT_EQ(AddTo(registry, 0, "a.so", &a_id), PLAKOR_OK);
    const plakor_reliability::Snapshot before_group = Take(registry);

    sys_.HoldNextFsync();
    int first = 1, add = 1, del = 1, twice = 1;
    int add_errno = 0, del_errno = 0;
    std::thread leader = Start(&first, [&] { return AddTo(registry, 0, "p.so"); });
    sys_.WaitUntilHeld();
    std::vector<std::thread> group;
    group.push_back(Start(&add, [&] {
        const int result = AddTo(registry, 1, "q.so");
        add_errno = errno;
        return result;
    }));
    group.push_back(Start(&del, [&] {
        const int result = registry.DelDllInfo(a_id);
        del_errno = errno;
        return result;
    }));
    group.push_back(Start(&twice, [&] { return AddTo(registry, 0, "p.so"); }));
    WaitQueued(registry, 3);
    sys_.FailRename(2);  // the leader's save goes through, the group's fails
    sys_.Release();
    leader.join();
    for (std::thread& t : group) t.join();

    EXPECT_EQ(first, PLAKOR_OK);
    EXPECT_EQ(add, ERR_SAVE_FAILED);
    EXPECT_EQ(del, ERR_SAVE_FAILED);
    // Each thread of the group is told why, whichever of them saved it.
    EXPECT_EQ(add_errno, EIO);
    EXPECT_EQ(del_errno, EIO);
    // Refused against the group's pending list: no change, so no -984.
    EXPECT_EQ(twice, ERR_ALREADY_EXISTS);

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    ASSERT_EQ(on_disk.size(), 2u);
    EXPECT_TRUE(SameRecord(on_disk[0], Record(0, "a.so", a_id)));
    EXPECT_TRUE(SameRecord(on_disk[1], Record(0, "p.so", a_id + 1)));
    CManage fresh;
    EXPECT_EQ(Take(fresh), Take(registry));
    EXPECT_NE(Take(registry), before_group);
    // The pairs are as before the group: the deleted one still taken.
    EXPECT_EQ(AddTo(registry, 0, "a.so"), ERR_ALREADY_EXISTS);
    EXPECT_EQ(AddTo(registry, 0, "p.so"), ERR_ALREADY_EXISTS);
    // The group's identifiers are free again.
    int q_id = 0;
    EXPECT_EQ(AddTo(registry, 1, "q.so", &q_id), PLAKOR_OK);
    EXPECT_EQ(q_id, a_id + 2);
}

// The records a held save's change is about.
struct Ids {
    int a = 0;     // vision a.so, saved before
    int b = 0;     // robot b.so, saved before
    int next = 0;  // the next add's
};

std::string Describe(const TDllInfo& r) {
    return std::to_string(r.id) + " " + std::to_string(r.type) + " " + r.filepath;
}

// What a reader sees through every way of reading: the "dir" listing and
// the kind lists, a look-up of each identifier, the snapshot and the next
// identifier.
std::string Seen(CManage& registry, const Ids& ids) {
    const plakor_reliability::Snapshot shown = Take(registry);
    std::string seen = shown.listing;
    for (const TDllInfo& r : shown.records) seen += "list " + Describe(r) + "\n";
    for (int id : {ids.a, ids.b, ids.next}) {
        TDllInfo info{};
        const int result = registry.GetDllInfo(id, &info);
        seen += "get " + std::to_string(id) + ": " +
                (result == PLAKOR_OK ? Describe(info) : std::to_string(result)) + "\n";
    }
    const plakor::SnapshotPtr snapshot = registry.Snapshot();
    for (const TDllInfo& r : *snapshot) seen += "snapshot " + Describe(r) + "\n";
    return seen + "next id " + std::to_string(plakor::NextIdOf(*registry.Snapshot())) + "\n";
}

bool Holds(const std::vector<TDllInfo>& records, const TDllInfo& wanted) {
    for (const TDllInfo& r : records)
        if (SameRecord(r, wanted)) return true;
    return false;
}

// A change whose save is held, and how to tell records that hold it.
struct HeldChange {
    const char* name;
    int (*run)(CManage&, const Ids&);
    bool (*made)(const std::vector<TDllInfo>&, const Ids&);
};

void PrintTo(const HeldChange& change, std::ostream* os) { *os << change.name; }

const HeldChange kHeldChanges[] = {
    {"Add", [](CManage& registry, const Ids&) { return AddTo(registry, DLL_TYPE_MOTOR, "n.so"); },
     [](const std::vector<TDllInfo>& records, const Ids& ids) {
         return Holds(records, Record(DLL_TYPE_MOTOR, "n.so", ids.next));
     }},
    {"Update",
     [](CManage& registry, const Ids& ids) {
         TDllInfo info = Record(DLL_TYPE_VISION, "u.so", ids.a);
         return registry.UpdateDllInfo(&info);
     },
     [](const std::vector<TDllInfo>& records, const Ids& ids) {
         return Holds(records, Record(DLL_TYPE_VISION, "u.so", ids.a));
     }},
    {"Delete", [](CManage& registry, const Ids& ids) { return registry.DelDllInfo(ids.b); },
     [](const std::vector<TDllInfo>& records, const Ids& ids) {
         return !Holds(records, Record(DLL_TYPE_ROBOT, "b.so", ids.b));
     }},
};

// Which fsync of a save is held: the new file's, before the rename, or
// the directory's, after it, when the file in place already holds the
// change.
constexpr int kFileSync = 1;
constexpr int kDirectorySync = 2;

class HeldSave : public ::testing::TestWithParam<std::tuple<HeldChange, int>> {
protected:
    void SetUp() override {
        for (const char* path : {"a.so", "b.so", "n.so", "u.so"}) Touch(path);
    }
    ScratchDir dir_;
    GateSysCalls sys_;
};

// A change is visible once its save has ended, not before, even with the
// new file already in place; and reads made meanwhile, from other
// threads, go on without waiting for the save.
TEST_P(HeldSave, ReadsSeeTheChangeOnlyOnceItsSaveEndsAndNeverWaitForIt) {
    const HeldChange& change = std::get<0>(GetParam());
    const int sync = std::get<1>(GetParam());
    CManage registry(plakor::CipherKeys(), sys_);
    Ids ids;
    ASSERT_EQ(AddTo(registry, DLL_TYPE_VISION, "a.so", &ids.a), PLAKOR_OK);
    ASSERT_EQ(AddTo(registry, DLL_TYPE_ROBOT, "b.so", &ids.b), PLAKOR_OK);
    ids.next = plakor::NextIdOf(*registry.Snapshot());
    const std::string before = Seen(registry, ids);

    sys_.HoldNextFsync(sync);
    int result = 1;
    std::thread saving = Start(&result, [&] { return change.run(registry, ids); });
    // However the test ends, the save is let go and its thread joined.
    struct Finish {
        GateSysCalls& sys;
        std::thread& thread;
        ~Finish() {
            sys.Release();
            if (thread.joinable()) thread.join();
        }
    } finish{sys_, saving};
    ASSERT_TRUE(sys_.WaitUntilHeld()) << "the save never reached its fsync";

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    ASSERT_EQ(change.made(on_disk, ids), sync == kDirectorySync)
        << "the file in place while the save is held";

    std::future<std::string> reads = std::async(std::launch::async, [&] {
        std::string first = Seen(registry, ids);
        return first == Seen(registry, ids) ? first : "reads disagree:\n" + first;
    });
    if (reads.wait_for(kStuck) != std::future_status::ready) {
        ADD_FAILURE() << "reads wait for a save held in its fsync";
        sys_.Release();  // before the reads' future waits for them
        return;
    }
    EXPECT_EQ(reads.get(), before) << "a read saw the change before its save ended";

    sys_.Release();
    saving.join();
    EXPECT_EQ(result, PLAKOR_OK);
    const std::string after = Seen(registry, ids);
    EXPECT_TRUE(change.made(Take(registry).records, ids)) << after;
    EXPECT_NE(after, before);
    CManage fresh;
    EXPECT_EQ(Seen(fresh, ids), after);
}

INSTANTIATE_TEST_SUITE_P(
    EveryChange, HeldSave,
    ::testing::Combine(::testing::ValuesIn(kHeldChanges),
                       ::testing::Values(kFileSync, kDirectorySync)),
    [](const ::testing::TestParamInfo<std::tuple<HeldChange, int>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == kFileSync ? "HeldInTheFilesSync"
                                                     : "HeldInTheDirectorysSync");
    });

// Many threads each adding and deleting their own records: every result
// is that of a single-threaded run, and memory and file agree at the end.
TEST_F(GroupCommit, ThreadsChangingTheirOwnRecordsKeepEveryChange) {
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < 20; ++n)
            Touch("t" + std::to_string(t) + "/" + std::to_string(n) + ".so");
    CManage registry;
    std::vector<std::vector<TDllInfo>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&registry, &kept, t] {
            for (int round = 0; round < 20; ++round) {
                TDllInfo info = Record(
                    round % 3, "t" + std::to_string(t) + "/" + std::to_string(round) + ".so");
                ASSERT_EQ(registry.AddDllInfo(&info), PLAKOR_OK);
                if (round % 4 == 3) {
                    kept[static_cast<std::size_t>(t)].push_back(info);
                    continue;
                }
                ASSERT_EQ(registry.DelDllInfo(info.id), PLAKOR_OK);
            }
        });
    for (std::thread& t : threads) t.join();

    std::set<int> ids;
    std::size_t expected = 0;
    plakor_reliability::Snapshot now = Take(registry);
    for (const auto& own : kept)
        for (const TDllInfo& r : own) {
            ++expected;
            EXPECT_TRUE(ids.insert(r.id).second) << "identifier " << r.id << " twice";
            bool found = false;
            for (const TDllInfo& s : now.records) found |= SameRecord(s, r);
            EXPECT_TRUE(found) << r.filepath;
        }
    EXPECT_EQ(now.records.size(), expected);
    CManage fresh;
    EXPECT_EQ(Take(fresh), now);
}

}  // namespace

// Changes that arrive while a save is in progress form one group: each is
// decided against the list the ones before it left, all are saved in one
// save, and when that save fails every change of the group is undone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "registry/sys_calls.h"
#include "registry/manage.h"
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

// Holds a save in its first fsync until released, so that the changes
// started meanwhile queue up; counts renames and can fail one of them.
class GateSysCalls : public plakor::SysCalls {
public:
    void HoldNextFsync() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
        held_ = false;
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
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
        if (holding_ && !held_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
        }
        lock.unlock();
        return SysCalls::Fsync(fd);
    }
    int Rename(const char* from, const char* to) override {
        ++renames_;
        if (fail_rename_in_ > 0 && --fail_rename_in_ == 0) {
            errno = EIO;
            return -1;
        }
        return SysCalls::Rename(from, to);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool held_ = false;
    std::atomic<int> fail_rename_in_{0};
    std::atomic<int> renames_{0};
};

// Starts a change in a thread of its own; its result lands in *result.
template <typename Run>
std::thread Start(int* result, Run run) {
    return std::thread([result, run] { *result = run(); });
}

void WaitQueued(CManage& registry, std::size_t n) {
    while (plakor::RegistryProbe::QueuedChanges(registry) < n) std::this_thread::yield();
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
    std::thread leader = Start(&first, [&] { return AddTo(registry, 0, "p.so"); });
    sys_.WaitUntilHeld();
    std::vector<std::thread> group;
    group.push_back(Start(&add, [&] { return AddTo(registry, 1, "q.so"); }));
    group.push_back(Start(&del, [&] { return registry.DelDllInfo(a_id); }));
    group.push_back(Start(&twice, [&] { return AddTo(registry, 0, "p.so"); }));
    WaitQueued(registry, 3);
    sys_.FailRename(2);  // the leader's save goes through, the group's fails
    sys_.Release();
    leader.join();
    for (std::thread& t : group) t.join();

    EXPECT_EQ(first, PLAKOR_OK);
    EXPECT_EQ(add, ERR_SAVE_FAILED);
    EXPECT_EQ(del, ERR_SAVE_FAILED);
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

// Many threads each adding and deleting their own records: every result
// is that of a single-threaded run, and memory and file agree at the end.
TEST_F(GroupCommit, ThreadsChangingTheirOwnRecordsKeepEveryChange) {
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < 20; ++n) Touch("t" + std::to_string(t) + "/" + std::to_string(n) + ".so");
    CManage registry;
    std::vector<std::vector<TDllInfo>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&registry, &kept, t] {
            for (int round = 0; round < 20; ++round) {
                TDllInfo info =
                    Record(round % 3, "t" + std::to_string(t) + "/" + std::to_string(round) + ".so");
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

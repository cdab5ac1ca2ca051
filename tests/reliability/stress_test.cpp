// Many threads mixing every export; afterwards the registry, the file and
// a fresh load agree, and the registry's invariants hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "registry_check.h"
#include "test_util.h"

namespace {

using plakor_reliability::FileLoadsWhole;
using plakor_reliability::InvariantsHold;
using plakor_reliability::Snapshot;
using plakor_reliability::TakeExported;
using plakor_test::Record;
using plakor_test::SameRecord;

constexpr int kThreads = 6;
constexpr int kOpsPerThread = 400;
// With three kinds this gives a thread 8 * 3 = 24 pairs of kind and path, and makes kRoom 6 * 24 +
// 16 = 160.
constexpr int kPathsPerThread = 8;
// More than the registry can hold here: every thread's paths in every kind.
constexpr int kRoom = kThreads * kPathsPerThread * 3 + 16;

// The directory carries the thread's index, as in "t2/p5.so", so no two threads ever name the same
// path.
std::string PathOf(int thread, int index) {
    return "t" + std::to_string(thread) + "/p" + std::to_string(index) + ".so";
}

std::string RunCommand(const std::string& line, int* result) {
    std::vector<char> out(PLAKOR_LISTING_SIZE(kRoom));
    size_t needed = 0;
    *result = plakor_command_n(line.c_str(), out.data(), out.size(), &needed);
    // A larger value would mean that the listing was cut short, and the callers' line counts and
    // searches would then mislead.
    EXPECT_LE(needed, out.size()) << line;
    return needed == 0 ? std::string() : std::string(out.data());
}

std::size_t CountLines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// One thread's work.  Each thread owns its own paths, so it knows exactly
// which of its records exist while the others change theirs.
class Worker {
public:
    // The seed depends on the index alone, so a worker draws the same random numbers in every run;
    // how the threads interleave still varies.
    explicit Worker(int index) : index_(index), rng_(1234u + static_cast<unsigned>(index)) {}

    void Run() {
        // A failed ASSERT returns only from the method it stands in, so the remaining steps still
        // run.
        for (int op = 0; op < kOpsPerThread; ++op) Step();
    }
    // The map has no lock: read it only after the worker's thread is joined.
    const std::map<int, TDllInfo>& records() const { return own_; }

private:
    void Step() {
        // Adds take three of the twelve values and deletes two, so the registry tends to fill
        // while records keep coming and going.
        switch (Pick(12)) {
            case 0: case 1: Add(); break;
            case 2: AddByCommand(); break;
            case 3: Update(); break;
            case 4: Delete(); break;
            case 5: DeleteByCommand(); break;
            case 6: GetOwn(); break;
            case 7: ListByKind(); break;
            case 8: BoundedList(); break;
            case 9: Listing(); break;
            case 10: DirOwn(); break;
            default: Harmless(); break;
        }
    }

    // The distribution includes both ends, hence n - 1; n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    bool Owned(int type, const std::string& path) const {
        for (const auto& entry : own_)
            if (entry.second.type == type && path == entry.second.filepath) return true;
        return false;
    }
    TDllInfo FreshPair() {
        for (;;) {
            TDllInfo info = Record(Pick(3), PathOf(index_, Pick(kPathsPerThread)));
            // Once all 24 pairs are owned no free one is left, and the loop would never end; a
            // taken pair is returned instead, so callers check Owned themselves.
            if (!Owned(info.type, info.filepath) || own_.size() >= kPathsPerThread * 3)
                return info;
        }
    }
    // The pointer leads into own_ and holds until that entry is erased; it is null when the worker
    // owns nothing.
    const TDllInfo* AnyOwn() {
        if (own_.empty()) return nullptr;
        auto it = own_.begin();
        std::advance(it, Pick(static_cast<int>(own_.size())));
        return &it->second;
    }

    void Add() {
        TDllInfo info = FreshPair();
        // Decided before the call, which is sound because no other thread adds, changes or deletes
        // records under this worker's paths.
        bool taken = Owned(info.type, info.filepath);
        int result = add_dll_info(&info);
        if (taken) {
            EXPECT_EQ(result, ERR_ALREADY_EXISTS);
            return;
        }
        ASSERT_EQ(result, PLAKOR_OK) << info.filepath;
        // A successful add has put the new identifier into info.id, and it must not be one this
        // worker still holds.
        EXPECT_EQ(own_.count(info.id), 0u) << "identifier handed out twice";
        own_[info.id] = info;
    }

    void AddByCommand() {
        TDllInfo info = FreshPair();
        if (Owned(info.type, info.filepath)) return;
        int result = 0;
        std::string text = RunCommand("add " + std::to_string(info.type) + "," + info.filepath,
                                      &result);
        ASSERT_EQ(result, PLAKOR_OK) << text;
        EXPECT_EQ(text, "dll add success.\n");
        // The new record's identifier, found by its kind and path.
        std::vector<TDllInfo> some(kRoom);
        int n = get_dll_list(info.type, some.data(), kRoom);
        // The list is of one kind and the path is this worker's own, so other threads' records
        // cannot match.
        for (int i = 0; i < n && i < kRoom; ++i)
            if (std::strcmp(some[static_cast<std::size_t>(i)].filepath, info.filepath) == 0)
                own_[some[static_cast<std::size_t>(i)].id] = some[static_cast<std::size_t>(i)];
        EXPECT_TRUE(Owned(info.type, info.filepath)) << "added record not listed";
    }

    void Update() {
        const TDllInfo* target = AnyOwn();
        if (target == nullptr) return;
        TDllInfo info = FreshPair();
        // FreshPair gives a taken pair only when the worker owns all 24; there is nothing to move
        // the record to then.
        if (Owned(info.type, info.filepath)) return;
        // Keeping the target's identifier makes this a change of kind and path in place, so own_
        // overwrites the entry under the same key.
        info.id = target->id;
        ASSERT_EQ(update_dll_info(&info), PLAKOR_OK);
        own_[info.id] = info;
    }

    void Delete() {
        const TDllInfo* target = AnyOwn();
        if (target == nullptr) return;
        // Copied because target points into the entry that is erased below.
        int id = target->id;
        ASSERT_EQ(del_dll_info(id), PLAKOR_OK);
        own_.erase(id);
    }

    void DeleteByCommand() {
        const TDllInfo* target = AnyOwn();
        if (target == nullptr) return;
        int id = target->id;
        int result = 0;
        EXPECT_EQ(RunCommand("del " + std::to_string(id), &result), "dll delete success.\n");
        // Stops before the erase when the command failed, so own_ drops only records whose
        // deletion was confirmed.
        ASSERT_EQ(result, PLAKOR_OK);
        own_.erase(id);
    }

    void GetOwn() {
        const TDllInfo* target = AnyOwn();
        if (target == nullptr) return;
        TDllInfo out{};
        ASSERT_EQ(get_dll_info(target->id, &out), PLAKOR_OK);
        EXPECT_TRUE(SameRecord(out, *target)) << out.filepath << " / " << target->filepath;
        // A null output asks only whether the record exists.
        EXPECT_EQ(get_dll_info(target->id, nullptr), PLAKOR_OK);
    }

    // Every record of ours of the kind is in the list.
    void ExpectListed(int type, const std::vector<TDllInfo>& list, int count) {
        int listed = 0;
        for (int i = 0; i < count; ++i) {
            const TDllInfo& r = list[static_cast<std::size_t>(i)];
            EXPECT_EQ(r.type, type);
            auto it = own_.find(r.id);
            // The whole record is compared, so an entry with our identifier but an outdated path
            // does not count. Records of other threads are passed over, since they may change at
            // any moment.
            if (it != own_.end() && SameRecord(it->second, r)) ++listed;
        }
        int mine = 0;
        for (const auto& entry : own_) mine += entry.second.type == type;
        // With two records of ours among five listed, both counts are 2; a missing one lowers
        // listed and a repeated one raises it.
        EXPECT_EQ(listed, mine) << "kind " << type;
    }

    void ListByKind() {
        using List = int (*)(TDllInfo*);
        // Indexed by kind, so the order must stay vision, motor, robot for 0, 1 and 2.
        static const List lists[] = {get_vision_dll_list, get_motor_dll_list,
                                     get_robot_dll_list};
        int type = Pick(3);
        // These exports take no capacity, so the buffer has to fit the most records that all
        // threads together can hold.
        std::vector<TDllInfo> buf(kRoom);
        int count = lists[type](buf.data());
        ASSERT_GE(count, 0);
        ASSERT_LE(count, kRoom);
        ExpectListed(type, buf, count);
        // Other threads may have added or deleted since the list was taken, so the two counts
        // cannot be compared.
        EXPECT_GE(lists[type](nullptr), 0);
    }

    void BoundedList() {
        int type = Pick(3);
        // From 0 to 3; at 0 the buffer is nothing but the guard record.
        int capacity = Pick(4);
        // A guard record after the capacity must stay untouched.
        std::vector<TDllInfo> buf(static_cast<std::size_t>(capacity) + 1);
        // A fixed pattern in every byte lets a write into the guard show up as a difference.
        std::memset(buf.data(), 0x5c, buf.size() * sizeof(TDllInfo));
        TDllInfo guard = buf.back();
        int count = get_dll_list(type, buf.data(), capacity);
        ASSERT_GE(count, 0);
        EXPECT_TRUE(SameRecord(buf.back(), guard)) << "written past capacity";
        // The count may exceed the capacity, so the loop stops at whichever is smaller.
        for (int i = 0; i < count && i < capacity; ++i)
            EXPECT_EQ(buf[static_cast<std::size_t>(i)].type, type);
        // The bounded list may leave out records of ours, so completeness is checked on a second
        // list with full room.
        std::vector<TDllInfo> all(kRoom);
        count = get_dll_list(type, all.data(), kRoom);
        ExpectListed(type, all, count);
    }

    void Listing() {
        int result = 0;
        // About half the calls list everything; the others add a kind, as in "dir 1".
        std::string kind = Pick(2) ? "" : " " + std::to_string(Pick(3));
        std::string text = RunCommand("dir" + kind, &result);
        ASSERT_EQ(result, PLAKOR_OK);
        int count = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "list size = %d,", &count), 1) << text;
        // The header, one line per record and the closing empty line.
        EXPECT_EQ(CountLines(text), static_cast<std::size_t>(count) + 2) << text;
        // Only a listing of all kinds must show each of our records.
        if (kind.empty()) {
            for (const auto& entry : own_)
                EXPECT_NE(text.find(entry.second.filepath), std::string::npos);
        }

        // Too small on purpose: the text must be cut to 23 characters and a NUL, while needed
        // still tells the full size. Even a listing without records is expected to need more than
        // 24 bytes.
        char small[24];
        size_t needed = 0;
        plakor_command_n("dir", small, sizeof small, &needed);
        EXPECT_EQ(std::strlen(small), sizeof small - 1);
        EXPECT_GT(needed, sizeof small);
    }

    void DirOwn() {
        const TDllInfo* target = AnyOwn();
        if (target == nullptr) return;
        // plakor_command is given no buffer size, so the buffer takes the library's own maximum.
        std::vector<char> out(PLAKOR_TEXT_MAX);
        ASSERT_EQ(plakor_command(("dir " + std::to_string(target->id)).c_str(), out.data()),
                  PLAKOR_OK);
        EXPECT_NE(std::string(out.data()).find(target->filepath), std::string::npos);
    }

    void Harmless() {
        EXPECT_STRNE(plakor_error_text(ERR_SAVE_FAILED), "");
        // 5000 and 70000 lie outside the identifiers a registry hands out, 6000 to 60000, so no
        // thread can ever own them and neither call can hit a record.
        EXPECT_EQ(get_dll_info(5000, nullptr), ERR_NOT_FOUND);
        EXPECT_EQ(del_dll_info(70000), ERR_NOT_FOUND);
        // Kinds end at 2, so 3 is refused rather than reported as an empty list.
        EXPECT_EQ(get_dll_list(3, nullptr, 0), ERR_INVALID_PARAM);
        int result = 0;
        EXPECT_EQ(RunCommand("?", &result).empty(), false);
        EXPECT_EQ(RunCommand("quit", &result), "");
        EXPECT_EQ(result, ERR_INVALID_COMMAND);
    }

    int index_;
    std::mt19937 rng_;
    std::map<int, TDllInfo> own_;
};

class Stress : public plakor_test::LibraryTest {};

TEST_F(Stress, ThreadsMixingEveryExportLeaveRegistryFileAndFreshLoadAgreeing) {
    for (int t = 0; t < kThreads; ++t)
        for (int p = 0; p < kPathsPerThread; ++p) plakor_test::Touch(PathOf(t, p));

    std::vector<Worker> workers;
    // All workers are built before any thread starts, because the threads hold references that a
    // growing vector would leave dangling.
    for (int t = 0; t < kThreads; ++t) workers.emplace_back(t);
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back([&w] { w.Run(); });
    for (std::thread& t : threads) t.join();

    std::map<int, TDllInfo> expected;
    // The workers' paths do not overlap, so their records together must be the whole registry.
    for (const Worker& w : workers) expected.insert(w.records().begin(), w.records().end());

    Snapshot registry = TakeExported();
    // Equal sizes, with each record found below and identifiers unique, mean that nothing is
    // missing and nothing is extra.
    ASSERT_EQ(registry.records.size(), expected.size());
    for (const TDllInfo& r : registry.records) {
        auto it = expected.find(r.id);
        ASSERT_NE(it, expected.end()) << r.id;
        EXPECT_TRUE(SameRecord(r, it->second)) << r.id;
    }
    EXPECT_TRUE(InvariantsHold(registry.records));

    std::vector<TDllInfo> on_disk;
    ASSERT_TRUE(FileLoadsWhole(&on_disk));
    EXPECT_EQ(on_disk.size(), expected.size());
    EXPECT_TRUE(plakor_reliability::StrayFiles().empty());
    {
        // A new registry on the same directory has to get its state from the file; comparing
        // snapshots also checks the order of the listing.
        CManage fresh;
        EXPECT_EQ(plakor_reliability::Take(fresh), registry);
    }
    Restart();
    EXPECT_EQ(TakeExported(), registry);
}

// Adds and deletes records of its own paths in one registry, and knows
// which of them stand at the end.
template <typename Add, typename Delete>
std::map<int, TDllInfo> ChurnOwnRecords(const std::string& prefix, Add add, Delete del) {
    std::map<int, TDllInfo> own;
    for (int n = 0; n < 120; ++n) {
        // 3 and 16 share no factor, so the 48 pairs of kind and path all come up before one
        // repeats: round 48 asks for the pair of round 0 again.
        TDllInfo info = Record(n % 3, prefix + std::to_string(n % 16) + ".so");
        bool taken = false;
        for (const auto& entry : own)
            taken |= entry.second.type == info.type &&
                     std::strcmp(entry.second.filepath, info.filepath) == 0;
        // A pair still standing from an earlier cycle is skipped, since adding it again would be
        // refused.
        if (!taken) {
            int result = add(&info);
            EXPECT_EQ(result, PLAKOR_OK) << info.filepath;
            if (result == PLAKOR_OK) {
                EXPECT_EQ(own.count(info.id), 0u);
                own[info.id] = info;
            }
        }
        if (n % 3 == 2 && !own.empty()) {
            auto victim = own.begin();
            // In round 2 three records stand and 2 % 3 picks the last; in round 5 five stand and 5
            // % 5 picks the first.
            std::advance(victim, n % own.size());
            EXPECT_EQ(del(victim->first), PLAKOR_OK);
            // Last, because victim->first is needed for the deletion and the iterator is invalid
            // afterwards.
            own.erase(victim);
        }
    }
    return own;
}

// Readers of the library's snapshots while the library and a second
// registry on the same directory (as another process would) change the
// file: every read sees a whole state, and at the end the library, the
// other registry and a fresh load agree on every change of both.
TEST_F(Stress, SnapshotReadersWhileThisAndAnotherRegistryChangeTheFile) {
    // Neither writer touches this record, so readers can demand it unchanged in every read.
    const int fixed = Add(DLL_TYPE_MOTOR, "fixed.so");
    // Each writer can hold at most 16 * 3 = 48 records, so with the fixed one there are at most
    // 97, within kRoom.
    for (int n = 0; n < 16; ++n) {
        plakor_test::Touch("mine/" + std::to_string(n) + ".so");
        plakor_test::Touch("other/" + std::to_string(n) + ".so");
    }
    CManage other;
    // Set to 2 before any thread starts, so that readers do not stop before the writers have
    // begun.
    std::atomic<int> writers{2};
    // Each map is filled by one writer and read only after the joins, so neither needs a lock.
    std::map<int, TDllInfo> mine, theirs;
    std::thread own_writer([&] {
        mine = ChurnOwnRecords("mine/", add_dll_info, del_dll_info);
        --writers;
    });
    std::thread other_writer([&] {
        theirs = ChurnOwnRecords(
            "other/", [&other](TDllInfo* info) { return other.AddDllInfo(info); },
            [&other](int id) { return other.DelDllInfo(id); });
        --writers;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&writers, fixed, r] {
            // The reader's number r also serves as the kind it lists.
            const TDllInfo expected = Record(DLL_TYPE_MOTOR, "fixed.so", fixed);
            while (writers.load() > 0) {
                TDllInfo out{};
                ASSERT_EQ(get_dll_info(fixed, &out), PLAKOR_OK);
                EXPECT_TRUE(SameRecord(out, expected));
                std::vector<TDllInfo> buf(kRoom);
                int n = get_dll_list(r, buf.data(), kRoom);
                // The fixed record is a motor one, so that list can never be empty; the others may
                // be.
                ASSERT_GE(n, r == DLL_TYPE_MOTOR ? 1 : 0);
                for (int i = 0; i < n && i < kRoom; ++i)
                    EXPECT_EQ(buf[static_cast<std::size_t>(i)].type, r);
                int result = 0;
                std::string text = RunCommand(r == 0 ? "dir" : "dir " + std::to_string(r), &result);
                int count = -1;
                ASSERT_EQ(std::sscanf(text.c_str(), "list size = %d,", &count), 1) << text;
                // The count and the lines come from one call, so a listing mixed from two states
                // would not add up.
                EXPECT_EQ(CountLines(text), static_cast<std::size_t>(count) + 2) << text;
            }
        });
    own_writer.join();
    other_writer.join();
    for (std::thread& t : readers) t.join();

    std::map<int, TDllInfo> expected = mine;
    // insert refuses a key already present, which here means that both registries gave out the
    // same identifier.
    for (const auto& entry : theirs)
        EXPECT_TRUE(expected.insert(entry).second) << "identifier " << entry.first << " twice";
    expected[fixed] = Record(DLL_TYPE_MOTOR, "fixed.so", fixed);
    Snapshot library = TakeExported();
    ASSERT_EQ(library.records.size(), expected.size());
    for (const TDllInfo& r : library.records) {
        auto it = expected.find(r.id);
        ASSERT_NE(it, expected.end()) << r.id;
        EXPECT_TRUE(SameRecord(r, it->second)) << r.id;
    }
    // The other registry must also have taken in the library's last changes, in the same order.
    EXPECT_EQ(plakor_reliability::Take(other), library);
    // Built only now, so it loads what both writers left in the file.
    CManage fresh;
    EXPECT_EQ(plakor_reliability::Take(fresh), library);
}

}  // namespace

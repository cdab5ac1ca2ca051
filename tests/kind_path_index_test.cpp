// The index of kind and path pairs against a reference: after every change
// of the list it indexes, each record is found at its position and no
// other pair is found, whether the probes run past the table's end, an
// erase shifts a run back across it, or the table grows and shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plakor.h"
#include "kind_path_index.h"
#include "test_util.h"

namespace {

using plakor::KindPathIndex;
using Pair = std::pair<int, std::string>;

// The room of a new or small table.
constexpr std::size_t kSmallestCapacity = 16;

// A record of pair, its bytes after the path's terminator all padding:
// two records of one pair may differ there and in their identifiers.
TDllInfo RecordOf(const Pair& pair, unsigned char padding = 0, int id = 0) {
    TDllInfo record;
    std::memset(&record, padding, sizeof record);
    record.id = id;
    record.type = pair.first;
    std::memcpy(record.filepath, pair.second.c_str(), pair.second.size() + 1);
    return record;
}

Pair PairOf(const TDllInfo& record) { return {record.type, record.filepath}; }

// The slot where the probes for a pair start in a table of capacity
// slots, hashed as the index hashes; used only to pick pairs that
// collide.  Were the index to hash otherwise, the pairs picked would
// collide no more than any others and the tests would still hold.
std::size_t HomeSlot(const Pair& pair, std::size_t capacity) {
    std::uint64_t h = std::hash<std::string_view>{}(pair.second);
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.first)) * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (capacity - 1);
}

// A list of records with unique pairs, kept as the registry keeps its
// list, and the index told of each change of it.
class IndexedList {
public:
    // Records [first, first + removed) give way to inserted.
    void Splice(std::size_t first, std::size_t removed, const std::vector<TDllInfo>& inserted) {
        next_.assign(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(first));
        next_.insert(next_.end(), inserted.begin(), inserted.end());
        next_.insert(next_.end(), list_.begin() + static_cast<std::ptrdiff_t>(first + removed),
                     list_.end());
        for (std::size_t i = first; i < first + removed; ++i) pairs_.erase(PairOf(list_[i]));
        for (const TDllInfo& r : inserted) EXPECT_TRUE(pairs_.insert(PairOf(r)).second);
        index_.Replace(list_.data(), list_.size(), next_.data(), first, removed,
                       inserted.size());
        list_.swap(next_);
    }
    void Insert(std::size_t position, const TDllInfo& record) { Splice(position, 0, {record}); }
    void Erase(std::size_t position) { Splice(position, 1, {}); }
    // What the owner does when it no longer trusts the index.
    void Rebuild() { index_.Rebuild(list_.data(), list_.size()); }

    const std::vector<TDllInfo>& records() const { return list_; }
    std::size_t size() const { return list_.size(); }
    bool Holds(const Pair& pair) const { return pairs_.count(pair) != 0; }
    std::size_t Capacity() const { return index_.Capacity(); }

    // The record at position is found there, also through a key of its
    // pair with other padding and identifier.
    ::testing::AssertionResult FindsAt(std::size_t position) const {
        const TDllInfo& record = list_[position];
        const std::size_t found = index_.Find(list_.data(), record);
        const std::size_t through_key =
            index_.Find(list_.data(), RecordOf(PairOf(record), 0xA5, record.id + 1));
        if (found == position && through_key == position) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "kind " << record.type << " path " << record.filepath << " at " << position
               << " of " << list_.size() << ": found at " << Where(found) << ", its key at "
               << Where(through_key);
    }
    ::testing::AssertionResult FindsNothing(const Pair& pair) const {
        const std::size_t found = index_.Find(list_.data(), RecordOf(pair, 0x3C));
        if (found == KindPathIndex::kNone) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "kind " << pair.first << " path " << pair.second
                                             << ", not in the list of " << list_.size()
                                             << ", found at " << found;
    }
    // Every record at its place, every pair of others not in the list
    // absent, and the table neither over seven eighths full nor, past
    // its smallest, under one eighth.
    ::testing::AssertionResult FindsExactly(const std::vector<Pair>& others) const {
        for (std::size_t i = 0; i < list_.size(); ++i)
            if (::testing::AssertionResult r = FindsAt(i); !r) return r;
        for (const Pair& pair : others)
            if (!Holds(pair))
                if (::testing::AssertionResult r = FindsNothing(pair); !r) return r;
        return Roomy();
    }
    ::testing::AssertionResult Roomy() const {
        const std::size_t capacity = Capacity();
        if (capacity >= kSmallestCapacity && (capacity & (capacity - 1)) == 0 &&
            list_.size() * 8 <= capacity * 7 &&
            (capacity == kSmallestCapacity || list_.size() * 8 >= capacity))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << list_.size() << " records in a table of " << capacity << " slots";
    }

private:
    static std::string Where(std::size_t position) {
        return position == KindPathIndex::kNone ? "none" : std::to_string(position);
    }

    std::vector<TDllInfo> list_;
    std::vector<TDllInfo> next_;
    std::set<Pair> pairs_;
    KindPathIndex index_;
};

TEST(KindPathIndex, FindsNothingBeforeItIsBuilt) {
    KindPathIndex index;
    const TDllInfo record = RecordOf({DLL_TYPE_VISION, "a.so"});
    EXPECT_EQ(index.Find(&record, record), KindPathIndex::kNone);
    index.Rebuild(nullptr, 0);
    EXPECT_EQ(index.Find(&record, record), KindPathIndex::kNone);
}

// Pairs that share their home slot in the smallest table, the last slot
// among them, so that runs wrap past the table's end to its start and an
// erase shifts entries back across it.  Each round fills the table to
// its limit in a random order at random places (moving the records after
// each), then empties it in a random order, putting pairs back now and
// then, with every look-up checked after every change.
TEST(KindPathIndex, CollidingPairsAtTheTablesEndAreFoundThroughEveryInsertAndErase) {
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };

    // Of each home slot, how many pairs: 14 in all, as many as 16 slots hold.
    const std::vector<std::pair<std::size_t, std::size_t>> homes = {
        {15, 6}, {14, 3}, {0, 3}, {1, 2}};
    std::vector<Pair> colliding;
    for (const auto& [home, wanted] : homes) {
        std::size_t found = 0;
        for (int n = 0; found < wanted; ++n) {
            const Pair pair{n % 3, "c/" + std::to_string(n / 3) + ".so"};
            if (HomeSlot(pair, kSmallestCapacity) != home) continue;
            colliding.push_back(pair);
            ++found;
        }
    }
    std::vector<Pair> absent;  // sharing those slots, never added
    for (int n = 0; absent.size() < 6; ++n) {
        const Pair pair{n % 3, "never/" + std::to_string(n / 3)};
        const std::size_t home = HomeSlot(pair, kSmallestCapacity);
        if (home == 15 || home <= 1) absent.push_back(pair);
    }
    std::vector<Pair> every = colliding;
    every.insert(every.end(), absent.begin(), absent.end());

    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IndexedList list;
        std::vector<Pair> order = colliding;
        std::shuffle(order.begin(), order.end(), rng);
        for (const Pair& pair : order) {
            list.Insert(pick(list.size() + 1),
                        RecordOf(pair, static_cast<unsigned char>(pick(2) * 0xEE),
                                 6001 + static_cast<int>(pick(1000))));
            ASSERT_TRUE(list.FindsExactly(every)) << "after adding " << pair.second;
        }
        ASSERT_EQ(list.Capacity(), kSmallestCapacity)
            << "the pairs are chosen to collide in the smallest table";
        while (list.size() > 0) {
            const std::size_t position = pick(list.size());
            const TDllInfo gone = list.records()[position];
            list.Erase(position);
            ASSERT_TRUE(list.FindsExactly(every)) << "after erasing " << gone.filepath;
            if (pick(4) == 0) {
                list.Insert(pick(list.size() + 1), gone);
                ASSERT_TRUE(list.FindsExactly(every)) << "after adding back " << gone.filepath;
                list.Erase(pick(list.size()));
                ASSERT_TRUE(list.FindsExactly(every)) << "after erasing again";
            }
        }
    }
}

// Thousands of random changes of every shape a change of the registry
// makes (an add at the end, an update in place, a delete anywhere, and a
// group's change of a whole range), while the list grows to where the
// table doubles several times, shrinks to a few records, and grows again.
TEST(KindPathIndex, RandomChangesGrowingAndShrinkingTheListKeepEveryPairFound) {
    const std::uint32_t seed = plakor_test::TestSeed();
    SCOPED_TRACE(plakor_test::SeedNote(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };

    // One path under each kind, some as long as a path may be.
    std::vector<Pair> pool;
    for (int n = 0; n < 1800; ++n) {
        const std::string number = std::to_string(n / 3);
        const std::string path = n % 21 < 3
                                     ? std::string(PLAKOR_PATH_MAX - number.size(), 'l') + number
                                     : "p/" + number + ".so";
        pool.push_back({n % 3, path});
    }
    // A pair of the pool not in the list; the pool never runs out, since
    // the list stays well below its size.
    auto fresh = [&](const IndexedList& list) {
        for (;;) {
            const Pair& pair = pool[pick(pool.size())];
            if (!list.Holds(pair))
                return RecordOf(pair, static_cast<unsigned char>(pick(3) == 0 ? pick(256) : 0),
                                6001 + static_cast<int>(pick(50000)));
        }
    };

    // Toward how many records, and the share of changes that add.
    const struct Phase {
        std::size_t target;
        int adds_percent;
    } phases[] = {{1200, 75}, {3, 20}, {300, 70}, {0, 15}, {40, 80}};
    IndexedList list;
    std::size_t largest_capacity = 0;
    int step = 0;
    for (const Phase& phase : phases) {
        const bool growing = list.size() < phase.target;
        while (growing ? list.size() < phase.target : list.size() > phase.target) {
            ++step;
            const int roll = static_cast<int>(pick(100));
            const std::size_t n = list.size();
            std::size_t first = n, removed = 0;
            std::vector<TDllInfo> inserted;
            if (roll < phase.adds_percent) {
                // Mostly at the end, as adds go; now and then before it.
                first = pick(4) == 0 ? pick(n + 1) : n;
                inserted.push_back(fresh(list));
            } else if (n == 0) {
                continue;
            } else if (roll < phase.adds_percent + 5) {
                // An update: the record's place given to another pair.
                first = pick(n);
                removed = 1;
                inserted.push_back(fresh(list));
            } else if (roll < phase.adds_percent + 10) {
                // A group's change: a range gives way to other records.
                first = pick(n);
                removed = std::min(n - first, pick(4));
                for (std::size_t k = pick(4); k > 0; --k) inserted.push_back(fresh(list));
                // Two fresh picks may be one pair.
                std::set<Pair> distinct;
                for (const TDllInfo& r : inserted) distinct.insert(PairOf(r));
                if (distinct.size() != inserted.size()) inserted.resize(1);
            } else {
                first = pick(n);
                removed = 1;
            }
            std::vector<Pair> gone;
            for (std::size_t i = first; i < first + removed; ++i)
                gone.push_back(PairOf(list.records()[i]));
            list.Splice(first, removed, inserted);
            if (pick(500) == 0) list.Rebuild();
            largest_capacity = std::max(largest_capacity, list.Capacity());

            // Around the change, a few records anywhere, and what went.
            SCOPED_TRACE("step " + std::to_string(step) + ": at " + std::to_string(first) +
                         ", " + std::to_string(removed) + " records gave way to " +
                         std::to_string(inserted.size()));
            const std::size_t size = list.size();
            const std::size_t from = first == 0 ? 0 : first - 1;
            for (std::size_t i = from; i < std::min(size, first + inserted.size() + 2); ++i)
                ASSERT_TRUE(list.FindsAt(i));
            for (int k = 0; k < 4 && size > 0; ++k) ASSERT_TRUE(list.FindsAt(pick(size)));
            for (const Pair& pair : gone) {
                if (!list.Holds(pair)) {
                    ASSERT_TRUE(list.FindsNothing(pair));
                }
            }
            ASSERT_TRUE(list.Roomy());
            if (step % 97 == 0) {
                ASSERT_TRUE(list.FindsExactly(pool));
            }
        }
        SCOPED_TRACE("at " + std::to_string(list.size()) + " records after step " +
                     std::to_string(step));
        ASSERT_TRUE(list.FindsExactly(pool));
        // A list that shrank to a few records leaves no large table behind.
        if (!growing) {
            EXPECT_LE(list.Capacity(), 2 * kSmallestCapacity);
        }
    }
    EXPECT_GE(largest_capacity, 1024u) << "the table never grew large";
}

// Built at once from a list, as a load or a failed save leaves it, then
// changed: the same look-ups as an index grown change by change.
TEST(KindPathIndex, RebuiltFromAListFindsAsIfGrownAndKeepsFindingAfterChanges) {
    std::vector<Pair> pairs;
    for (int n = 0; n < 900; ++n) pairs.push_back({n % 3, "r/" + std::to_string(n / 3)});
    IndexedList list;
    std::vector<TDllInfo> records;
    for (const Pair& pair : pairs) records.push_back(RecordOf(pair));
    list.Splice(0, 0, records);  // one change of 900 records: built anew
    ASSERT_TRUE(list.FindsExactly(pairs));
    list.Rebuild();
    ASSERT_TRUE(list.FindsExactly(pairs));
    // Deletes from the front move every record after them.
    for (int k = 0; k < 20; ++k) list.Erase(0);
    list.Splice(10, 30, {RecordOf({0, "r/0"}), RecordOf({DLL_TYPE_ROBOT, "elsewhere"})});
    ASSERT_TRUE(list.FindsExactly(pairs));
    // Most of the list going at once shrinks the table with it.
    list.Splice(0, list.size() - 5, {});
    ASSERT_TRUE(list.FindsExactly(pairs));
    EXPECT_EQ(list.Capacity(), kSmallestCapacity);
}

}  // namespace

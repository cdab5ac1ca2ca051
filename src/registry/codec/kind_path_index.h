// KindPathIndex: where in a list of records each kind and path pair is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plakor.h"

namespace plakor {

// An open-addressing table of record positions, keyed by a hash of the
// record's kind and path, for one list kept by its owner, who tells it of
// every change of that list.  Linear probing, up to seven eighths full,
// so that a full registry takes under 5 bytes a record; an erase moves
// the later entries of its run back, so there are no tombstones.  Each
// 32-bit slot holds a position in its low bits (as many as the capacity
// needs) and the hash's high bits above it, so that a probe seldom reads
// a record.  Every call that takes records takes the list the positions
// refer to at that moment.  Rebuild and Replace may throw std::bad_alloc;
// the table must then be rebuilt before its next use.
class KindPathIndex {
public:
    static constexpr std::size_t kNone = SIZE_MAX;

    // Indexes records[0, count), whose pairs are unique.
    void Rebuild(const TDllInfo* records, std::size_t count);
    // The position of the record with key's kind and path, or kNone.
    std::size_t Find(const TDllInfo* records, const TDllInfo& key) const;
    // The list before[0, count) became after by replacing its records
    // [first, first + removed) with after[first, first + inserted).
    void Replace(const TDllInfo* before, std::size_t count, const TDllInfo* after,
                 std::size_t first, std::size_t removed, std::size_t inserted);
    // The slots held: the table's room.
    std::size_t Capacity() const { return slots_.size(); }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    std::size_t Mask() const { return slots_.size() - 1; }
    std::uint32_t PositionMask() const { return static_cast<std::uint32_t>(Mask()); }
    std::uint64_t Hash(const TDllInfo& record) const;
    std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & Mask(); }
    std::uint32_t Tag(std::uint64_t hash) const;
    void Place(const TDllInfo* records, std::size_t position);
    void Erase(const TDllInfo* records, std::size_t position);
    void Shift(std::size_t from, std::ptrdiff_t delta);

    std::vector<std::uint32_t> slots_;
    unsigned position_bits_ = 0;
};

}  // namespace plakor

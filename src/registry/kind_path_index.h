// KindPathIndex: where in a list of records each kind and path pair is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plakor.h"

namespace plakor {

// An open-addressing table of 32-bit record positions, keyed by a hash of
// the record's kind and path, for one list kept by its owner, who tells it
// of every change of that list.  Linear probing, at most half full; an
// erase moves the later entries of its run back, so there are no
// tombstones.  Every call that takes records takes the list the positions
// refer to at that moment.  A growing insert or a rebuild may throw
// std::bad_alloc; the table is then to be rebuilt before its next use.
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
    // The slots held, for a check of how much room the table takes.
    std::size_t Capacity() const { return slots_.size(); }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    std::size_t Mask() const { return slots_.size() - 1; }
    std::size_t Home(const TDllInfo& record) const;
    void Place(const TDllInfo* records, std::size_t position);
    void Erase(const TDllInfo* records, std::size_t position);
    void Shift(std::size_t from, std::ptrdiff_t delta);
    void Resize(const TDllInfo* records, std::size_t capacity);

    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
};

}  // namespace plakor

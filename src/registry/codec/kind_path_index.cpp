#include "kind_path_index.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace plakor {

namespace {

constexpr std::size_t kMinCapacity = 16;

bool SameKindAndPath(const TDllInfo& a, const TDllInfo& b) {
    return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
}

bool Fits(std::size_t count, std::size_t capacity) { return count <= capacity / 8 * 7; }

// The smallest power of two that holds count entries.
std::size_t CapacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (!Fits(count, capacity)) capacity *= 2;
    return capacity;
}

}  // namespace

std::uint64_t KindPathIndex::Hash(const TDllInfo& record) const {
    const std::string_view path(record.filepath, strnlen(record.filepath, sizeof record.filepath));
    std::uint64_t h = std::hash<std::string_view>{}(path);
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(record.type)) * 0x9E3779B97F4A7C15u;
    return h ^ (h >> 29);
}

// The bits of the hash above the position's, from its upper half (the
// home slot comes from the lower one).
std::uint32_t KindPathIndex::Tag(std::uint64_t hash) const {
    return static_cast<std::uint32_t>(hash >> 32) >> position_bits_;
}

void KindPathIndex::Rebuild(const TDllInfo* records, std::size_t count) {
    std::vector<std::uint32_t> slots(CapacityFor(count), kEmpty);
    slots_.swap(slots);
    position_bits_ = 0;
    while ((std::size_t{1} << position_bits_) < slots_.size()) ++position_bits_;
    for (std::size_t position = 0; position < count; ++position) Place(records, position);
}

std::size_t KindPathIndex::Find(const TDllInfo* records, const TDllInfo& key) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t hash = Hash(key);
    const std::uint32_t tag = Tag(hash);
    for (std::size_t i = Home(hash);; i = (i + 1) & Mask()) {
        const std::uint32_t slot = slots_[i];
        if (slot == kEmpty) return kNone;
        const std::uint32_t position = slot & PositionMask();
        if ((slot >> position_bits_) == tag && SameKindAndPath(records[position], key))
            return position;
    }
}

void KindPathIndex::Replace(const TDllInfo* before, std::size_t count, const TDllInfo* after,
                            std::size_t first, std::size_t removed, std::size_t inserted) {
    const std::size_t count_after = count - removed + inserted;
    // A table that no longer fits, or is mostly empty, is made again.
    if (!Fits(count_after, slots_.size()) ||
        (slots_.size() > kMinCapacity && count_after < slots_.size() / 8)) {
        Rebuild(after, count_after);
        return;
    }
    for (std::size_t position = first; position < first + removed; ++position)
        Erase(before, position);
    // Only a change before the end moves the records after it.
    if (removed != inserted && first + removed < count)
        Shift(first + removed,
              static_cast<std::ptrdiff_t>(inserted) - static_cast<std::ptrdiff_t>(removed));
    for (std::size_t position = first; position < first + inserted; ++position)
        Place(after, position);
}

void KindPathIndex::Place(const TDllInfo* records, std::size_t position) {
    const std::uint64_t hash = Hash(records[position]);
    std::size_t i = Home(hash);
    while (slots_[i] != kEmpty) i = (i + 1) & Mask();
    slots_[i] = (Tag(hash) << position_bits_) | static_cast<std::uint32_t>(position);
}

void KindPathIndex::Erase(const TDllInfo* records, std::size_t position) {
    const std::uint64_t hash = Hash(records[position]);
    std::size_t hole = Home(hash);
    while ((slots_[hole] & PositionMask()) != position || slots_[hole] == kEmpty) {
        if (slots_[hole] == kEmpty) return;
        hole = (hole + 1) & Mask();
    }
    // Each later entry of the run that may sit in the hole moves back into
    // it: one whose home is not between the hole and where it sits.
    for (std::size_t j = (hole + 1) & Mask(); slots_[j] != kEmpty; j = (j + 1) & Mask()) {
        const std::size_t home = Home(Hash(records[slots_[j] & PositionMask()]));
        if (((j - home) & Mask()) >= ((j - hole) & Mask())) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = kEmpty;
}

void KindPathIndex::Shift(std::size_t from, std::ptrdiff_t delta) {
    // Positions stay below the capacity, so a shifted one never reaches
    // the tag's bits.
    for (std::uint32_t& slot : slots_)
        if (slot != kEmpty && (slot & PositionMask()) >= from)
            slot = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(slot) + delta);
}

}  // namespace plakor

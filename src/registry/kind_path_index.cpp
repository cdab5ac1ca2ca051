#include "registry/kind_path_index.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace plakor {

namespace {

constexpr std::size_t kMinCapacity = 16;

bool SameKindAndPath(const TDllInfo& a, const TDllInfo& b) {
    return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
}

// The smallest power of two that holds count entries at most half full.
std::size_t CapacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (capacity / 2 < count) capacity *= 2;
    return capacity;
}

}  // namespace

std::size_t KindPathIndex::Home(const TDllInfo& record) const {
    const std::string_view path(record.filepath, strnlen(record.filepath, sizeof record.filepath));
    std::uint64_t h = std::hash<std::string_view>{}(path);
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(record.type)) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(h ^ (h >> 32)) & Mask();
}

void KindPathIndex::Rebuild(const TDllInfo* records, std::size_t count) {
    std::vector<std::uint32_t> slots(CapacityFor(count), kEmpty);
    slots_.swap(slots);
    used_ = 0;
    for (std::size_t position = 0; position < count; ++position) Place(records, position);
}

std::size_t KindPathIndex::Find(const TDllInfo* records, const TDllInfo& key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = Home(key);; i = (i + 1) & Mask()) {
        const std::uint32_t position = slots_[i];
        if (position == kEmpty) return kNone;
        if (SameKindAndPath(records[position], key)) return position;
    }
}

void KindPathIndex::Replace(const TDllInfo* before, std::size_t count, const TDllInfo* after,
                            std::size_t first, std::size_t removed, std::size_t inserted) {
    for (std::size_t position = first; position < first + removed; ++position)
        Erase(before, position);
    // Only a change before the end moves the records after it.
    if (removed != inserted && first + removed < count)
        Shift(first + removed,
              static_cast<std::ptrdiff_t>(inserted) - static_cast<std::ptrdiff_t>(removed));
    const std::size_t count_after = count - removed + inserted;
    if (slots_.size() > kMinCapacity && count_after < slots_.size() / 8) {
        Rebuild(after, count_after);
        return;
    }
    for (std::size_t position = first; position < first + inserted; ++position) {
        if ((used_ + 1) * 2 > slots_.size()) Resize(after, CapacityFor(used_ + 1));
        Place(after, position);
    }
}

void KindPathIndex::Place(const TDllInfo* records, std::size_t position) {
    std::size_t i = Home(records[position]);
    while (slots_[i] != kEmpty) i = (i + 1) & Mask();
    slots_[i] = static_cast<std::uint32_t>(position);
    ++used_;
}

void KindPathIndex::Erase(const TDllInfo* records, std::size_t position) {
    if (slots_.empty()) return;
    std::size_t hole = Home(records[position]);
    while (slots_[hole] != position) {
        if (slots_[hole] == kEmpty) return;
        hole = (hole + 1) & Mask();
    }
    // Each later entry of the run that may sit in the hole moves back into
    // it: one whose home is not between the hole and where it sits.
    for (std::size_t j = (hole + 1) & Mask(); slots_[j] != kEmpty; j = (j + 1) & Mask()) {
        const std::size_t home = Home(records[slots_[j]]);
        if (((j - home) & Mask()) >= ((j - hole) & Mask())) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = kEmpty;
    --used_;
}

void KindPathIndex::Shift(std::size_t from, std::ptrdiff_t delta) {
    for (std::uint32_t& position : slots_)
        if (position != kEmpty && position >= from)
            position = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(position) + delta);
}

void KindPathIndex::Resize(const TDllInfo* records, std::size_t capacity) {
    std::vector<std::uint32_t> old(capacity, kEmpty);
    old.swap(slots_);
    used_ = 0;
    for (std::uint32_t position : old)
        if (position != kEmpty) Place(records, position);
}

}  // namespace plakor

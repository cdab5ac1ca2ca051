#include "id_lookup.h"

#include <algorithm>

#include "registry_file.h"

namespace plakor {

namespace {

bool InFileRange(int id) { return id >= kMinFileId && id <= kMaxFileId; }

std::size_t Slot(int id) { return static_cast<std::size_t>(id - kMinFileId); }

}  // namespace

std::size_t FindById(const TDllInfo* records, std::size_t count, bool ascending, int id) {
    const TDllInfo* end = records + count;
    if (ascending) {
        const TDllInfo* at = std::lower_bound(
            records, end, id, [](const TDllInfo& record, int key) { return record.id < key; });
        return at != end && at->id == id ? static_cast<std::size_t>(at - records) : kNoPosition;
    }
    for (const TDllInfo* r = records; r != end; ++r)
        if (r->id == id) return static_cast<std::size_t>(r - records);
    return kNoPosition;
}

IdPositions::IdPositions(const std::vector<TDllInfo>& records, std::optional<bool> ascending)
    : records_(records),
      ascending_(ascending ? *ascending
                           : std::is_sorted(records.begin(), records.end(),
                                            [](const TDllInfo& a, const TDllInfo& b) {
                                                return a.id < b.id;
                                            })) {}

std::size_t IdPositions::Find(int id) {
    if (!InFileRange(id)) return kNoPosition;
    if (ascending_) return FindById(records_.data(), records_.size(), true, id);
    if (table_.empty()) {
        table_.assign(kMaxRecords, kNoPosition);
        for (std::size_t i = records_.size(); i-- > 0;)
            if (InFileRange(records_[i].id)) table_[Slot(records_[i].id)] = i;
    }
    return table_[Slot(id)];
}

TakenIds::TakenIds() : taken_(kMaxRecords, false) {}

bool TakenIds::Has(int id) const { return InFileRange(id) && taken_[Slot(id)]; }

void TakenIds::Take(int id) {
    if (InFileRange(id)) taken_[Slot(id)] = true;
}

int TakenIds::FirstFree() const {
    for (int id = kMinFileId + 1; id <= kMaxFileId; ++id)
        if (!taken_[Slot(id)]) return id;
    return 0;
}

}  // namespace plakor

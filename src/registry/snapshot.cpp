/*
 * Builds the views of the record list that lookups read, each a shared RecordList plus the count
 * of leading records that belong to it. Loading and re-identifying both end in MakeSnapshot, which
 * fills the fields. A list grows only within its reserved room, so its records keep their
 * addresses while snapshots share it.
 */
#include "snapshot.h"

#include <algorithm>
#include <utility>

#include "id_lookup.h"
#include "invariant.h"

namespace plakor {

const TDllInfo* RegistrySnapshot::Find(int id) const {
    const std::size_t at = FindById(begin(), count, ids_ascending, id);
    return at != kNoPosition ? begin() + at : nullptr;
}

// Spare room grows with the list: 80 records get 80 + 10 + 16 = 106 places, and an empty list gets
// 16.
std::size_t RoomFor(std::size_t count) { return count + count / 8 + 16; }

RecordListPtr RecordList::Copy(const TDllInfo* first, const TDllInfo* last) {
    std::vector<TDllInfo> records;
    records.reserve(RoomFor(static_cast<std::size_t>(last - first)));
    records.assign(first, last);
    return std::make_shared<RecordList>(std::move(records));
}

// False when the room is used up, since push_back would then move the records; the list is left
// unchanged.
bool RecordList::AppendInPlace(const TDllInfo& record) {
    if (records_.size() == records_.capacity()) return false;
    records_.push_back(record);
    PLAKOR_ASSERT(records_.data() == begin_);
    return true;
}

void RecordList::TruncateTo(std::size_t count) {
    if (records_.size() > count) records_.resize(count);
    PLAKOR_ASSERT(records_.data() == begin_ || records_.empty());
}

bool IdsAscending(const TDllInfo* first, const TDllInfo* last) {
    // An empty range stops at the first test, before r + 1 is formed. Equal neighbours, such as
    // 6000 and 6000, count as not ascending.
    for (const TDllInfo* r = first; r != last && r + 1 != last; ++r)
        if (r[1].id <= r[0].id) return false;
    return true;
}

SnapshotPtr MakeSnapshot(RecordListPtr list, std::size_t count, bool ids_ascending,
                         const FileIdentity& file, std::shared_ptr<PinnedFile> pin,
                         bool image_matches) {
    PLAKOR_ASSERT(list != nullptr && count <= list->size());
    auto snapshot = std::make_shared<RegistrySnapshot>();
    snapshot->list = std::move(list);
    snapshot->count = count;
    snapshot->ids_ascending = ids_ascending;
    snapshot->file = file;
    snapshot->pin = std::move(pin);
    // Tests the member because the parameter pin was emptied by the move above.
    snapshot->image_matches = image_matches && snapshot->pin != nullptr;
    return snapshot;
}

SnapshotPtr SnapshotOfLoad(LoadedRegistry* loaded) {
    loaded->records.shrink_to_fit();
    auto list = std::make_shared<RecordList>(std::move(loaded->records));
    std::size_t count = list->size();
    const bool ascending = loaded->ids_ascending
                               ? *loaded->ids_ascending
                               : IdsAscending(list->begin(), list->begin() + count);
    return MakeSnapshot(std::move(list), count, ascending, loaded->identity,
                        std::move(loaded->pin), loaded->whole);
}

SnapshotPtr Reidentified(const RegistrySnapshot& base, const FileIdentity& file,
                         std::shared_ptr<PinnedFile> pin, bool image_matches) {
    return MakeSnapshot(base.list, base.count, base.ids_ascending, file, std::move(pin),
                        image_matches);
}

}  // namespace plakor

#include "snapshot.h"

#include <algorithm>
#include <utility>

namespace plakor {

const TDllInfo* RegistrySnapshot::Find(int id) const {
    if (ids_ascending) {
        const TDllInfo* at = std::lower_bound(
            begin(), end(), id, [](const TDllInfo& record, int key) { return record.id < key; });
        return at != end() && at->id == id ? at : nullptr;
    }
    for (const TDllInfo& record : *this)
        if (record.id == id) return &record;
    return nullptr;
}

bool IdsAscending(const TDllInfo* first, const TDllInfo* last) {
    for (const TDllInfo* r = first; r != last && r + 1 != last; ++r)
        if (r[1].id <= r[0].id) return false;
    return true;
}

SnapshotPtr MakeSnapshot(RecordListPtr list, std::size_t count, bool ids_ascending,
                         const FileIdentity& file, std::shared_ptr<PinnedFile> pin,
                         bool image_matches) {
    auto snapshot = std::make_shared<RegistrySnapshot>();
    snapshot->list = std::move(list);
    snapshot->count = count;
    snapshot->ids_ascending = ids_ascending;
    snapshot->file = file;
    snapshot->pin = std::move(pin);
    snapshot->image_matches = image_matches && snapshot->pin != nullptr;
    return snapshot;
}

SnapshotPtr SnapshotOfLoad(LoadedRegistry* loaded) {
    auto list = std::make_shared<RecordList>(std::move(loaded->records));
    list->shrink_to_fit();
    std::size_t count = list->size();
    const bool ascending = loaded->ids_ascending ? *loaded->ids_ascending
                                                 : IdsAscending(list->data(), list->data() + count);
    return MakeSnapshot(std::move(list), count, ascending, loaded->identity,
                        std::move(loaded->pin), loaded->whole);
}

SnapshotPtr Reidentified(const RegistrySnapshot& base, const FileIdentity& file,
                         std::shared_ptr<PinnedFile> pin, bool image_matches) {
    return MakeSnapshot(base.list, base.count, base.ids_ascending, file, std::move(pin),
                        image_matches);
}

}  // namespace plakor

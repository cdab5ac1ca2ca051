// One committed state of the registry, as readers see it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "plakor.h"
#include "file_identity.h"
#include "loader.h"

namespace plakor {

using RecordList = std::vector<TDllInfo>;
using RecordListPtr = std::shared_ptr<RecordList>;

// Published whole and never changed afterwards, so that a reader needs no
// lock to use it.
struct RegistrySnapshot {
    // The list is the first count records of *list.  An add may append to
    // *list in place, past every published count (see docs/design.md), so
    // the snapshots that share it never see the new record.
    RecordListPtr list;
    std::size_t count = 0;
    // Identifiers rise strictly along the list: a look-up halves its range.
    bool ids_ascending = true;
    // The file last loaded, written or found damaged, held open by pin.
    FileIdentity file;
    std::shared_ptr<PinnedFile> pin;
    // The pinned file's bytes are exactly the image of the list.
    bool image_matches = false;

    const TDllInfo* begin() const { return list->data(); }
    const TDllInfo* end() const { return list->data() + count; }
    std::size_t size() const { return count; }
    // The record with identifier id, or null.
    const TDllInfo* Find(int id) const;
};

using SnapshotPtr = std::shared_ptr<const RegistrySnapshot>;

bool IdsAscending(const TDllInfo* first, const TDllInfo* last);

SnapshotPtr MakeSnapshot(RecordListPtr list, std::size_t count, bool ids_ascending,
                         const FileIdentity& file, std::shared_ptr<PinnedFile> pin,
                         bool image_matches);
// The records of a load, with the file they came from.
SnapshotPtr SnapshotOfLoad(LoadedRegistry* loaded);
// The same list, seen in another file (or the same file, touched).
SnapshotPtr Reidentified(const RegistrySnapshot& base, const FileIdentity& file,
                         std::shared_ptr<PinnedFile> pin, bool image_matches);

}  // namespace plakor

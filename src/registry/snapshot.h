// One committed state of the registry, as readers see it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "plakor.h"
#include "file_identity.h"
#include "loader.h"

namespace plakor {

// Records in storage that is allocated once, with room for the adds that
// follow, and never moves: no operation here reallocates it.  So the
// group's leader may append past every published count while readers
// read the records before it through begin(), which is set at
// construction and never written again; readers never touch the vector.
class RecordList {
public:
    RecordList() : RecordList(std::vector<TDllInfo>()) {}
    // Takes records, with the room their capacity leaves.
    explicit RecordList(std::vector<TDllInfo> records)
        : records_(std::move(records)), begin_(records_.data()) {}
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;

    // [first, last) with room for the adds that usually follow.
    static std::shared_ptr<RecordList> Copy(const TDllInfo* first, const TDllInfo* last);

    const TDllInfo* begin() const { return begin_; }
    // The records held, appends past a snapshot's count included: for the
    // leader, and for loads, which never run while the leader appends.
    std::size_t size() const { return records_.size(); }
    const std::vector<TDllInfo>& records() const { return records_; }

    // For a list no snapshot has been published with.
    TDllInfo& operator[](std::size_t i) { return records_[i]; }
    // Appends record when there is room for it; false otherwise.
    bool AppendInPlace(const TDllInfo& record);
    // Drops the records past count (appends of a group that failed).
    void TruncateTo(std::size_t count);

private:
    std::vector<TDllInfo> records_;
    const TDllInfo* const begin_;
};

using RecordListPtr = std::shared_ptr<RecordList>;

// The capacity for count records and the adds that usually follow: a list
// grows by an eighth at a time, so that it never holds much more than it
// needs.
std::size_t RoomFor(std::size_t count);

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

    const TDllInfo* begin() const { return list->begin(); }
    const TDllInfo* end() const { return list->begin() + count; }
    std::size_t size() const { return count; }
    // The record with identifier id, or null.
    const TDllInfo* Find(int id) const;
};

using SnapshotPtr = std::shared_ptr<const RegistrySnapshot>;

bool IdsAscending(const TDllInfo* first, const TDllInfo* last);

// Whether a and b are one list: a weak and a shared reference, compared by
// the object they own, so that a freed list's reused address never
// passes for it.
inline bool SameList(const std::weak_ptr<RecordList>& a, const RecordListPtr& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

SnapshotPtr MakeSnapshot(RecordListPtr list, std::size_t count, bool ids_ascending,
                         const FileIdentity& file, std::shared_ptr<PinnedFile> pin,
                         bool image_matches);
// The records of a load, with the file they came from.
SnapshotPtr SnapshotOfLoad(LoadedRegistry* loaded);
// The same list, seen in another file (or the same file, touched).
SnapshotPtr Reidentified(const RegistrySnapshot& base, const FileIdentity& file,
                         std::shared_ptr<PinnedFile> pin, bool image_matches);

}  // namespace plakor

// What add, update and delete make of a list: pure functions of a
// snapshot and the index of its kind and path pairs, which return the
// edit a save then writes.  Nothing here touches a file or a lock.
#pragma once

#include <cstddef>
#include <functional>

#include "plakor.h"
#include "kind_path_index.h"
#include "splice.h"
#include "snapshot.h"

namespace plakor {

// A decision that leaves the list as it is: success, with nothing saved.
constexpr int kNoChange = 1;

// What a change makes of the list: the first count records of *list.
// An add leaves list null and names the record it appends: the writer
// makes the list, appending to base's own in place where it can (see
// docs/design.md).
struct Edit {
    RecordListPtr list;
    std::size_t count = 0;
    Splice splice;
    bool ids_ascending = true;
    bool appends = false;
    TDllInfo appended{};
};

// decide(base, pairs, &edit) returns PLAKOR_OK with what the change makes
// of base in edit, kNoChange, or a failure code; pairs indexes base's
// kind and path pairs.
using Decision = std::function<int(const RegistrySnapshot&, const KindPathIndex&, Edit*)>;

// The checks of a record's fields that add and update share: a kind of
// 0 to 2 and a NUL-terminated path without control bytes.
bool ValidRecord(const TDllInfo* info);

// One more than the largest identifier (at least 6001); past 60000, the
// smallest free one from 6001; ERR_REGISTRY_FULL when none is.
int NextIdOf(const RegistrySnapshot& snapshot);

// Appends *added with the next identifier, which is written to added->id;
// ERR_ALREADY_EXISTS when its kind and path are taken.  The edit names the
// record appended and has no list (AppliedEdit makes it).
int DecideAdd(const RegistrySnapshot& base, const KindPathIndex& pairs, TDllInfo* added,
              Edit* edit);
// The edit with its list made: for an append, base's own list when it
// holds exactly base's records and has room (the record goes past every
// published count), a copy with room otherwise.  Only the group's leader
// may apply an append to a published list.
Edit AppliedEdit(const RegistrySnapshot& base, const Edit& edit);

// Replaces the record with info's identifier: ERR_ALREADY_EXISTS when
// another record has info's kind and path (even when no record has the
// identifier), kNoChange when that record is info itself, ERR_NOT_FOUND.
int DecideUpdate(const RegistrySnapshot& base, const KindPathIndex& pairs, const TDllInfo& info,
                 Edit* edit);
// Removes the record with identifier id, or ERR_NOT_FOUND.
int DecideDelete(const RegistrySnapshot& base, int id, Edit* edit);

// The first record of records[0, count) that an import refuses, tested in
// order: ERR_INVALID_PARAM for a record ValidRecord refuses, an identifier
// outside 6000 to 60000 or one an earlier record has; ERR_ALREADY_EXISTS
// for the kind and path of an earlier record; ERR_FILE_NOT_EXIST when
// exists(path) is false.  *index is that record's, or count for PLAKOR_OK.
int CheckImport(const TDllInfo* records, std::size_t count,
                const std::function<bool(const char*)>& exists, std::size_t* index);
// Makes the list exactly records[0, count), which CheckImport accepted,
// whatever base holds: the whole list is replaced, so that the save
// rewrites every record.
int DecideImport(const RegistrySnapshot& base, const TDllInfo* records, std::size_t count,
                 Edit* edit);

}  // namespace plakor

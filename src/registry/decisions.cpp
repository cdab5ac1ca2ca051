/*
 * Checks a change against a snapshot and, when it passes, describes the outcome in an Edit; a
 * refusal or kNoChange leaves the Edit untouched. Update, delete and import build their new list
 * at once, while an add just names its record and AppliedEdit makes the list later from the same
 * base. The snapshot's ids_ascending flag is carried through the edits because it decides how the
 * next identifier is found.
 */
#include "decisions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "escape.h"
#include "id_lookup.h"
#include "invariant.h"
#include "registry_file.h"

namespace plakor {

namespace {

bool PathTerminated(const TDllInfo& info) {
    return std::memchr(info.filepath, '\0', sizeof info.filepath) != nullptr;
}

}  // namespace

bool ValidRecord(const TDllInfo* info) {
    // The order matters: the path must be known to end inside its array before it is scanned as a
    // string.
    return info != nullptr && ValidKind(info->type) && PathTerminated(*info) &&
           !HasControlByte(info->filepath);
}

int NextIdOf(const RegistrySnapshot& snapshot) {
    int m = kMinFileId;
    // In an ascending list the last record has the largest identifier, so no scan is needed.
    if (snapshot.ids_ascending && snapshot.count > 0)
        m = std::max(m, snapshot.end()[-1].id);
    else
        for (const TDllInfo& record : snapshot)
            if (record.id > m) m = record.id;
    if (m < kMaxFileId) return m + 1;
    // Once 60000 is in use, gaps left by deletions are filled: with 6001 and 60000 taken, the
    // result is 6002. FirstFree gives 0 when there is no gap.
    TakenIds taken;
    for (const TDllInfo& record : snapshot) taken.Take(record.id);
    const int free = taken.FirstFree();
    return free != 0 ? free : ERR_REGISTRY_FULL;
}

int DecideAdd(const RegistrySnapshot& base, const KindPathIndex& pairs, TDllInfo* added,
              Edit* edit) {
    if (pairs.Find(base.begin(), *added) != KindPathIndex::kNone) return ERR_ALREADY_EXISTS;
    const int id = NextIdOf(base);
    if (id < 0) return id;
    added->id = id;
    edit->list = nullptr;
    edit->appends = true;
    edit->appended = *added;
    // An identifier taken from a gap, such as 6002 appended after 60000, ends the ascending order,
    // and later calls of NextIdOf then scan the list.
    edit->ids_ascending = base.ids_ascending && (base.count == 0 || id > base.end()[-1].id);
    edit->count = base.count + 1;
    edit->splice = Splice{base.count, 0, 1};
    return PLAKOR_OK;
}

Edit AppliedEdit(const RegistrySnapshot& base, const Edit& edit) {
    if (!edit.appends) return edit;
    PLAKOR_ASSERT(edit.count == base.count + 1);
    Edit applied = edit;
    applied.appends = false;
    // Appending past base.count is invisible to every published snapshot;
    // only a list with other records past it, or a full one, is copied.
    if (base.list->size() == base.count && base.list->AppendInPlace(edit.appended)) {
        applied.list = base.list;
        return applied;
    }
    std::vector<TDllInfo> records;
    records.reserve(RoomFor(base.count + 1));
    records.assign(base.begin(), base.end());
    records.push_back(edit.appended);
    applied.list = std::make_shared<RecordList>(std::move(records));
    return applied;
}

int DecideUpdate(const RegistrySnapshot& base, const KindPathIndex& pairs, const TDllInfo& info,
                 Edit* edit) {
    const std::size_t owner = pairs.Find(base.begin(), info);
    // A match with the same identifier already has this kind and path, so there is nothing to
    // save.
    if (owner != KindPathIndex::kNone)
        return base.begin()[owner].id != info.id ? ERR_ALREADY_EXISTS : kNoChange;
    const TDllInfo* target = base.Find(info.id);
    if (target == nullptr) return ERR_NOT_FOUND;
    // The copy keeps base's order, so the position found in base is valid in it too.
    const std::size_t index = static_cast<std::size_t>(target - base.begin());
    edit->list = RecordList::Copy(base.begin(), base.end());
    (*edit->list)[index] = info;
    edit->ids_ascending = base.ids_ascending;
    edit->count = base.count;
    edit->splice = Splice{index, 1, 1};
    return PLAKOR_OK;
}

int DecideDelete(const RegistrySnapshot& base, int id, Edit* edit) {
    const TDllInfo* found = base.Find(id);
    if (found == nullptr) return ERR_NOT_FOUND;
    std::vector<TDllInfo> records;
    // Cannot wrap below zero, since a record was found.
    records.reserve(RoomFor(base.count - 1));
    records.assign(base.begin(), found);
    records.insert(records.end(), found + 1, base.end());
    edit->list = std::make_shared<RecordList>(std::move(records));
    edit->ids_ascending = base.ids_ascending;
    edit->count = base.count - 1;
    // Deleting the second of three records gives {1, 1, 0}.
    edit->splice = Splice{static_cast<std::size_t>(found - base.begin()), 1, 0};
    return PLAKOR_OK;
}

int CheckImport(const TDllInfo* records, std::size_t count,
                const std::function<bool(const char*)>& exists, std::size_t* index) {
    // The repeats are those a load finds: MarkDuplicates over the records
    // that pass their own checks.
    std::vector<DecodedRecord> decoded(count);
    std::vector<RecordVerdict> verdicts(count, RecordVerdict::kOk);
    for (std::size_t i = 0; i < count; ++i) {
        decoded[i].info = records[i];
        // kBadId stands for a failure of any of these checks; the switch below turns it into
        // ERR_INVALID_PARAM.
        if (!ValidRecord(&records[i]) || records[i].id < kMinFileId || records[i].id > kMaxFileId)
            verdicts[i] = RecordVerdict::kBadId;
    }
    MarkDuplicates(decoded, &verdicts);
    for (std::size_t i = 0; i < count; ++i) {
        *index = i;
        switch (verdicts[i]) {
            case RecordVerdict::kOk: break;
            case RecordVerdict::kDuplicatePair: return ERR_ALREADY_EXISTS;
            default: return ERR_INVALID_PARAM;
        }
        // Tested in the same pass as the verdicts, so the earliest refused record wins: a missing
        // file at 0 is reported before a repeat at 1.
        if (!exists(records[i].filepath)) return ERR_FILE_NOT_EXIST;
    }
    *index = count;
    return PLAKOR_OK;
}

int DecideImport(const RegistrySnapshot& base, const TDllInfo* records, std::size_t count,
                 Edit* edit) {
    edit->list = RecordList::Copy(records, records + count);
    // Worked out afresh, because imported records may come in any order.
    edit->ids_ascending = IdsAscending(records, records + count);
    edit->count = count;
    edit->splice = Splice{0, base.count, count};
    return PLAKOR_OK;
}

}  // namespace plakor

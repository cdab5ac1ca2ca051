// The writer: decides a group of changes against a snapshot, with the
// index of its kind and path pairs, and saves the edit they make into
// data/.  It is given what it works on and returns what came of it; the
// registry that owns it calls it with its registry lock held, as the
// group's leader, and the writer never calls the registry back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commit_queue.h"
#include "decisions.h"
#include "directory_lock.h"
#include "kind_path_index.h"
#include "registry_file.h"
#include "snapshot.h"
#include "sys_calls.h"

namespace plakor {

// What a save did to the fingerprints of the file's records that the next
// reload compares with.
enum class SavedMarks {
    kUnchanged,  // nothing was replaced: the last marks still hold
    kLost,       // the file changed in ways the marks no longer describe
    kAll,        // marks holds every record's
    kInserted,   // marks holds those of the records the edit inserted
};

struct SaveOutcome {
    int result = ERR_SAVE_FAILED;
    // The snapshot that stands after the save; null when base still does.
    SnapshotPtr standing;
    SavedMarks marks_kind = SavedMarks::kUnchanged;
    std::vector<std::uint64_t> marks;
    int error = 0;  // errno of the call that failed the save, when one did
};

class Writer {
public:
    // sys and keys must outlive the writer.
    Writer(SysCalls& sys, const CipherKeys& keys) : sys_(sys), keys_(keys) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Decides each change of group in turn against the list the ones
    // before it left, setting each one's result.  *edit is what they make
    // of base (the list after the group), *changed the ones that changed
    // it.  An add may append to base's list in place (see AppliedEdit).
    void Decide(const CommitGroup& group, const SnapshotPtr& base, Edit* edit,
                CommitGroup* changed);

    // Saves edit, decided against base, into the directory lock holds.
    // When *keep_aside is set, the file in place is kept aside first and
    // *keep_aside cleared.  mark_all: the marks of the last image do not
    // cover base, so the save marks every record rather than those it
    // inserts.  Nothing is allocated once the file is replaced.
    SaveOutcome Save(const SnapshotPtr& base, const Edit& edit, const DirectoryLock& lock,
                     bool* keep_aside, bool mark_all);

    // A group decided against base that will not be saved: its changes
    // fail with result (and error, the errno behind it, or 0), and the
    // index and base's list forget what the group decided.
    void Abandon(const CommitGroup& changed, const RegistrySnapshot& base, int result,
                 int error = 0);

    // The index of the pairs of list's first count records, when the
    // writer holds it; else null.
    const KindPathIndex* IndexOf(const RecordListPtr& list, std::size_t count) const;
    // Takes index as that of snapshot's pairs, unless the writer holds
    // that already.  Best effort: without memory, the index is rebuilt
    // when next needed.
    void AdoptIndex(const RegistrySnapshot& snapshot, const KindPathIndex& index);
    void ForgetIndex() { index_known_ = false; }

    // In a forked child: no index the parent's threads may have been
    // changing.
    void ResetAfterFork() noexcept;

private:
    // Memory a save needs once the file is replaced, allocated before.
    struct SnapshotMemory {
        std::shared_ptr<RegistrySnapshot> snapshot;
        std::shared_ptr<PinnedFile> pin;
    };

    // The index of base's pairs: kept while base is the list it was last
    // told of, rebuilt otherwise.
    const KindPathIndex& IndexFor(const RegistrySnapshot& base);
    // Moves the index from before to the list edit makes of it.
    void FollowEdit(const RegistrySnapshot& before, const Edit& edit);
    bool HoldsIndexOf(const RecordListPtr& list, std::size_t count) const;

    // The snapshot of edit as now in the file just written through
    // written (which it takes over), made in memory without allocating.
    SnapshotPtr SnapshotOfWrittenFile(const Edit& edit, SnapshotMemory memory,
                                      int written) noexcept;
    // After the new file's directory could not be synced: puts the old
    // file back.  The snapshot that stands, which the next read reloads
    // unless the old file is back for sure.
    SnapshotPtr PutOldFileBack(const SnapshotPtr& base, int data_dir, SnapshotMemory memory);

    SysCalls& sys_;
    const CipherKeys& keys_;
    // The kind and path pairs of the first index_count_ records of
    // index_list_.  A list and a count name one content: the weak
    // reference keeps a freed list's address from being reused, and the
    // first count records of a list change only when a group that
    // appended past them in place fails and a later add appends there
    // again, so a group that fails forgets the index.
    KindPathIndex index_;
    std::weak_ptr<RecordList> index_list_;
    std::size_t index_count_ = 0;
    bool index_known_ = false;
};

// Gives the allocator's free pages back after a save of an image of
// image_size bytes when they outweigh what the next save needs (the
// registry shrank a lot).
void TrimHeapAfterSave(std::size_t image_size);

}  // namespace plakor

// The writer: decides a group of changes and saves what they make of the
// list.  See docs/design.md.
#include "writer.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "invariant.h"
#include "reload.h"
#include "replace.h"
#include "temp_file.h"

namespace plakor {

namespace {

void EncodeRecords(const TDllInfo* records, std::size_t count, const CipherKeys& keys,
                   unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i)
        EncodeRecord(records[i], keys, out + kRecordSize * i);
}

// The image of the list an edit makes of base, made piece by piece as it
// is written: the records the edit did not touch are copied from the file
// they were last written to, when it holds exactly base's list, and the
// others are encoded.  Copying measures far cheaper than encoding (one
// pread a piece from the page cache against the cipher of every record),
// and it copies bytes, not records, so that a piece that ends within a
// record costs no read of its own.  It keeps the fingerprints of the
// records it makes (all of them, or only those the edit inserted) for the
// next reload.
class ChangeImage : public ImageSource {
public:
    ChangeImage(SysCalls& sys, const CipherKeys& keys, const RegistrySnapshot& base,
                const Edit& edit, bool mark_all)
        : sys_(sys), keys_(keys), base_(base), edit_(edit), mark_all_(mark_all),
          // A pin whose descriptor the host closed or reused is not read.
          copy_(base.image_matches && base.pin != nullptr &&
                static_cast<std::size_t>(base.file.size) ==
                    kHeaderSize + kRecordSize * base.count &&
                base.pin->Intact()),
          marks_(mark_all ? edit.count : edit.splice.inserted) {
        EncodeHeader(static_cast<std::int32_t>(edit.count), keys, header_);
    }

    std::size_t size() const override { return kHeaderSize + kRecordSize * edit_.count; }

    // Pieces are asked for in order, each where the last one ended.
    bool Fill(std::size_t offset, std::size_t n, unsigned char* out) override {
        while (n > 0) {
            std::size_t done;
            if (offset < kHeaderSize) {
                done = std::min(n, kHeaderSize - offset);
                std::memcpy(out, header_ + offset, done);
            } else {
                done = FillRun(offset - kHeaderSize, n, out);
            }
            offset += done;
            out += done;
            n -= done;
        }
        return true;
    }

    std::vector<std::uint64_t> TakeMarks() { return std::move(marks_); }
    bool mark_all() const { return mark_all_; }
    // Some records meant to be copied were encoded anew instead: the marks
    // of the records not made here no longer describe the file's bytes.
    bool copies_failed() const { return copies_failed_; }

private:
    // Makes bytes from `at` of the records, at most n, within one run of
    // records made alike (before the splice, inserted, after it); returns
    // how many.
    std::size_t FillRun(std::size_t at, std::size_t n, unsigned char* out) {
        const Splice& splice = edit_.splice;
        const std::size_t record = at / kRecordSize;
        const std::size_t inserted_end = splice.first + splice.inserted;
        const bool inserted = record >= splice.first && record < inserted_end;
        const std::size_t run_end =
            record < splice.first ? splice.first : inserted ? inserted_end : edit_.count;
        const std::size_t done = std::min(n, kRecordSize * run_end - at);
        if (inserted || !copy_ || !CopyOld(at, done, record >= inserted_end, out))
            EncodeBytes(at, done, out);
        if (mark_all_ || inserted) MarkBytes(at, done, out);
        return done;
    }

    // Copies bytes [at, at + n) of the records, none of them inserted, from
    // where they stand in the file of base.
    bool CopyOld(std::size_t at, std::size_t n, bool after_splice, unsigned char* out) {
        const Splice& splice = edit_.splice;
        const std::size_t old =
            after_splice ? at + kRecordSize * splice.removed - kRecordSize * splice.inserted : at;
        if (ReadPinned(sys_, *base_.pin, kHeaderSize + old, n, out)) return true;
        copies_failed_ = true;
        return false;
    }

    // Encodes bytes [at, at + n) of the records.
    void EncodeBytes(std::size_t at, std::size_t n, unsigned char* out) const {
        while (n > 0) {
            const std::size_t record = at / kRecordSize;
            const std::size_t within = at % kRecordSize;
            std::size_t done;
            if (within == 0 && n >= kRecordSize) {
                const std::size_t whole = n / kRecordSize;
                EncodeRecords(edit_.list->begin() + record, whole, keys_, out);
                done = kRecordSize * whole;
            } else {
                unsigned char one[kRecordSize];
                EncodeRecords(edit_.list->begin() + record, 1, keys_, one);
                done = std::min(n, kRecordSize - within);
                std::memcpy(out, one + within, done);
            }
            at += done;
            out += done;
            n -= done;
        }
    }

    // Marks the records of bytes [at, at + n); a record a piece cuts is
    // gathered in cut_ and marked once its end arrives.
    void MarkBytes(std::size_t at, std::size_t n, const unsigned char* bytes) {
        while (n > 0) {
            const std::size_t record = at / kRecordSize;
            const std::size_t within = at % kRecordSize;
            const std::size_t take = std::min(n, kRecordSize - within);
            const unsigned char* whole = bytes;
            if (take < kRecordSize) {
                std::memcpy(cut_ + within, bytes, take);
                whole = within + take == kRecordSize ? cut_ : nullptr;
            }
            if (whole != nullptr) Mark(record, whole);
            at += take;
            bytes += take;
            n -= take;
        }
    }

    void Mark(std::size_t record, const unsigned char* bytes) {
        marks_[mark_all_ ? record : record - edit_.splice.first] =
            RecordFingerprint(bytes) | kKeptMark;
    }

    SysCalls& sys_;
    const CipherKeys& keys_;
    const RegistrySnapshot& base_;
    const Edit& edit_;
    const bool mark_all_;
    const bool copy_;
    bool copies_failed_ = false;
    std::vector<std::uint64_t> marks_;
    unsigned char header_[kHeaderSize];
    unsigned char cut_[kRecordSize];
};

// A snapshot of base that the next read does not trust: it loads the file
// again, so that memory is what the disk holds.
SnapshotPtr SnapshotToReload(const RegistrySnapshot& base,
                             std::shared_ptr<RegistrySnapshot> memory) noexcept {
    RegistrySnapshot& snapshot = *memory;
    snapshot.list = base.list;
    snapshot.count = base.count;
    snapshot.ids_ascending = base.ids_ascending;
    snapshot.file = FileIdentity();
    return memory;
}

}  // namespace

void Writer::Decide(const CommitGroup& group, const SnapshotPtr& base, Edit* edit,
                    CommitGroup* changed) {
    SnapshotPtr pending = base;
    for (CommitRequest* request : group) {
        Edit one;
        int result = request->decide(*pending, IndexFor(*pending), &one);
        request->result = result == kNoChange ? PLAKOR_OK : result;
        if (result != PLAKOR_OK) continue;
        one = AppliedEdit(*pending, one);
        FollowEdit(*pending, one);
        pending = MakeSnapshot(one.list, one.count, one.ids_ascending, base->file, nullptr, false);
        // The records before the first place any change of the group
        // touched are base's; the rest is encoded.
        if (!changed->empty()) {
            const std::size_t first = std::min(edit->splice.first, one.splice.first);
            one.splice = Splice{first, base->count - first, one.count - first};
        }
        *edit = one;
        changed->push_back(request);
    }
}

void Writer::Abandon(const CommitGroup& changed, const RegistrySnapshot& base, int result,
                     int error) {
    ForgetIndex();
    for (CommitRequest* request : changed) {
        request->result = result;
        request->error = error;
    }
    base.list->TruncateTo(base.count);
}

SnapshotPtr Writer::SnapshotOfWrittenFile(const Edit& edit, SnapshotMemory memory,
                                          int written) noexcept {
    RegistrySnapshot& snapshot = *memory.snapshot;
    snapshot.list = edit.list;
    snapshot.count = edit.count;
    snapshot.ids_ascending = edit.ids_ascending;
    // The file is the one written, whatever the path names by now.
    // Without a pin it stays unknown, and the next read loads it.
    if (PinOpenFileInto(sys_, written, &snapshot.file, memory.pin.get())) {
        snapshot.pin = std::move(memory.pin);
        snapshot.image_matches = true;
    } else {
        snapshot.file = FileIdentity();
    }
    return std::move(memory.snapshot);
}

SnapshotPtr Writer::PutOldFileBack(const SnapshotPtr& base, int data_dir,
                                   SnapshotMemory memory) {
    Edit old{base->list, base->count, Splice{base->count, 0, 0}, base->ids_ascending};
    bool no_keep = false;
    int written = -1;
    ChangeImage image(sys_, keys_, *base, old, false);
    if (ReplaceRegistryFile(sys_, data_dir, image, &no_keep, &written) == SaveStatus::kSaved)
        return SnapshotOfWrittenFile(old, std::move(memory), written);
    if (written >= 0) sys_.Close(written);
    return SnapshotToReload(*base, std::move(memory.snapshot));
}

SaveOutcome Writer::Save(const SnapshotPtr& base, const Edit& edit, const DirectoryLock& lock,
                         bool* keep_aside, bool mark_all) {
    PLAKOR_ASSERT(edit.list != nullptr && edit.count <= edit.list->size());
    SaveOutcome outcome;
    std::unique_ptr<ChangeImage> image;
    try {
        image.reset(new ChangeImage(sys_, keys_, *base, edit, mark_all));
    } catch (const std::bad_alloc&) {
        outcome.result = ERR_OUT_OF_MEMORY;
        return outcome;
    }
    // What the file's replacement leads to is allocated first, so that
    // nothing can fail once the file is replaced.
    SnapshotMemory memory{std::make_shared<RegistrySnapshot>(), std::make_shared<PinnedFile>(-1)};
    const int data_dir = lock.fd();
    RemoveStaleTempFiles(sys_, data_dir);
    int written = -1;
    const SaveStatus status = ReplaceRegistryFile(sys_, data_dir, *image, keep_aside, &written);
    // Kept for the change to report, whatever the calls after it leave.
    if (status == SaveStatus::kFailed || status == SaveStatus::kFailedAfterReplace)
        outcome.error = errno;
    switch (status) {
        case SaveStatus::kSaved:
            // data/ swapped for another directory meanwhile: the change
            // went to a directory that is no longer the registry's.
            if (lock.Replaced()) {
                sys_.Close(written);
                outcome.standing = SnapshotToReload(*base, std::move(memory.snapshot));
                return outcome;
            }
            outcome.result = PLAKOR_OK;
            if (image->mark_all() || !image->copies_failed()) {
                outcome.marks_kind = image->mark_all() ? SavedMarks::kAll : SavedMarks::kInserted;
                outcome.marks = image->TakeMarks();
            } else {
                outcome.marks_kind = SavedMarks::kLost;
            }
            outcome.standing = SnapshotOfWrittenFile(edit, std::move(memory), written);
            return outcome;
        case SaveStatus::kFailed:
            break;
        case SaveStatus::kOutOfMemory:
            outcome.result = ERR_OUT_OF_MEMORY;
            break;
        case SaveStatus::kFailedAfterReplace:
            // The new file is in place but its name is not durable: the
            // old file is put back, and the call fails either way.
            outcome.marks_kind = SavedMarks::kLost;
            sys_.Close(written);
            outcome.standing = PutOldFileBack(base, data_dir, std::move(memory));
            return outcome;
    }
    // Nothing was replaced, but keeping the file aside touched it.
    FileIdentity now = StatRegistryFile(sys_, PathAt{data_dir, kFileName});
    if (base->pin != nullptr && now.kind == FileIdentity::Kind::kRegular &&
        now.dev == base->file.dev && now.ino == base->file.ino)
        outcome.standing = Reidentified(*base, now, base->pin, base->image_matches);
    return outcome;
}

bool Writer::HoldsIndexOf(const RecordListPtr& list, std::size_t count) const {
    return index_known_ && SameList(index_list_, list) && index_count_ == count;
}

const KindPathIndex* Writer::IndexOf(const RecordListPtr& list, std::size_t count) const {
    return HoldsIndexOf(list, count) ? &index_ : nullptr;
}

const KindPathIndex& Writer::IndexFor(const RegistrySnapshot& base) {
    if (!HoldsIndexOf(base.list, base.count)) {
        index_known_ = false;
        index_.Rebuild(base.begin(), base.count);
        index_list_ = base.list;
        index_count_ = base.count;
        index_known_ = true;
    }
    return index_;
}

void Writer::AdoptIndex(const RegistrySnapshot& snapshot, const KindPathIndex& index) {
    if (HoldsIndexOf(snapshot.list, snapshot.count)) return;
    index_known_ = false;
    try {
        index_ = index;
    } catch (const std::bad_alloc&) {
        return;  // IndexFor rebuilds it
    }
    index_list_ = snapshot.list;
    index_count_ = snapshot.count;
    index_known_ = true;
}

void Writer::FollowEdit(const RegistrySnapshot& before, const Edit& edit) {
    index_known_ = false;
    index_.Replace(before.begin(), before.count, edit.list->begin(), edit.splice.first,
                   edit.splice.removed, edit.splice.inserted);
    index_list_ = edit.list;
    index_count_ = edit.count;
    index_known_ = true;
}

void Writer::ResetAfterFork() noexcept {
    new (&index_) KindPathIndex();
    index_known_ = false;
}

namespace {

// What a save of count records allocates at most: a new list with its
// room, and a mark for every record.
std::size_t SaveAllocation(std::size_t count) {
    return RoomFor(count) * sizeof(TDllInfo) + count * sizeof(std::uint64_t);
}

}  // namespace

// Gives the allocator's free pages back once the registry shrank a lot.
void TrimHeapAfterSave(std::size_t image_size) {
    // Every save allocates a new list and frees the one before, and glibc
    // keeps the pages freed in the heap, where the next save uses them
    // again.  A trim would hand them back only for that save to fault them
    // in again, so it runs only when the free pages outweigh twice what
    // the next save needs: after a registry shrank, not after each save.
    constexpr std::size_t kWorthTrimming = 1u << 20;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    if (image_size < kHeaderSize) return;
    const struct mallinfo2 heap = mallinfo2();
    const std::size_t next_save = SaveAllocation((image_size - kHeaderSize) / kRecordSize);
    if (heap.fordblks > kWorthTrimming && heap.fordblks > 2 * next_save) malloc_trim(0);
#else
    (void)image_size;
#endif
}

}  // namespace plakor

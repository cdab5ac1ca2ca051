// CManage's writer: runs one group of changes at a time under the
// registry lock and the directory lock, and saves what they make of the
// list.  See docs/design.md.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "directory_lock.h"
#include "manage.h"
#include "reload.h"
#include "replace.h"
#include "temp_file.h"

using plakor::CommitGroup;
using plakor::Edit;
using plakor::FileIdentity;
using plakor::RegistrySnapshot;
using plakor::SnapshotPtr;
using plakor::Splice;

namespace {

void EncodeRecords(const TDllInfo* records, std::size_t count, const plakor::CipherKeys& keys,
                   unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i)
        plakor::EncodeRecord(records[i], keys, out + plakor::kRecordSize * i);
}

// The image of the list an edit makes of base, made piece by piece as it
// is written: the records the edit did not touch are copied from the file
// they were last written to, when it holds exactly base's list, and the
// others are encoded.  It keeps the fingerprints of the records it makes
// (all of them, or only those the edit inserted) for the next reload.
class ChangeImage : public plakor::ImageSource {
public:
    ChangeImage(plakor::SysCalls& sys, const plakor::CipherKeys& keys, const RegistrySnapshot& base,
                const Edit& edit, bool mark_all)
        : sys_(sys), keys_(keys), base_(base), edit_(edit), mark_all_(mark_all),
          copy_(base.image_matches && base.pin != nullptr &&
                static_cast<std::size_t>(base.file.size) ==
                    plakor::kHeaderSize + plakor::kRecordSize * base.count),
          marks_(mark_all ? edit.count : edit.splice.inserted) {
        plakor::EncodeHeader(static_cast<std::int32_t>(edit.count), keys, header_);
    }

    std::size_t size() const override {
        return plakor::kHeaderSize + plakor::kRecordSize * edit_.count;
    }

    bool Fill(std::size_t offset, std::size_t n, unsigned char* out) override {
        constexpr std::size_t kHeader = plakor::kHeaderSize;
        constexpr std::size_t kRecord = plakor::kRecordSize;
        while (n > 0) {
            std::size_t done;
            if (offset < kHeader) {
                done = std::min(n, kHeader - offset);
                std::memcpy(out, header_ + offset, done);
            } else {
                const std::size_t record = (offset - kHeader) / kRecord;
                const std::size_t within = (offset - kHeader) % kRecord;
                if (within == 0 && n >= kRecord) {
                    const std::size_t whole = std::min(n / kRecord, edit_.count - record);
                    Records(record, whole, out);
                    done = kRecord * whole;
                } else {
                    unsigned char one[kRecord];
                    Records(record, 1, one);
                    done = std::min(n, kRecord - within);
                    std::memcpy(out, one + within, done);
                }
            }
            offset += done;
            out += done;
            n -= done;
        }
        return true;
    }

    const std::vector<std::uint64_t>& marks() const { return marks_; }
    bool mark_all() const { return mark_all_; }
    // Some records meant to be copied were encoded anew instead: the marks
    // of the records not made here no longer describe the file's bytes.
    bool copies_failed() const { return copies_failed_; }

private:
    // Makes the records [first, first + count) of the new list at out.
    void Records(std::size_t first, std::size_t count, unsigned char* out) {
        const Splice& splice = edit_.splice;
        const std::size_t inserted_end = splice.first + splice.inserted;
        for (std::size_t i = first; i < first + count;) {
            std::size_t end = first + count;
            const bool inserted = i >= splice.first && i < inserted_end;
            if (inserted)
                end = std::min(end, inserted_end);
            else if (i < splice.first)
                end = std::min(end, splice.first);
            unsigned char* at = out + plakor::kRecordSize * (i - first);
            if (inserted || !copy_ || !CopyOld(i, end - i, at)) Encode(i, end - i, at);
            if (mark_all_ || inserted) Mark(i, end - i, at);
            i = end;
        }
    }

    // Copies records [i, i + count) of the new list, none of them inserted,
    // from where they stand in the file of base.
    bool CopyOld(std::size_t i, std::size_t count, unsigned char* out) {
        const Splice& splice = edit_.splice;
        const std::size_t old = i < splice.first ? i : i - splice.inserted + splice.removed;
        if (plakor::ReadPinned(sys_, *base_.pin, plakor::kHeaderSize + plakor::kRecordSize * old,
                               plakor::kRecordSize * count, out))
            return true;
        copies_failed_ = true;
        return false;
    }

    void Encode(std::size_t i, std::size_t count, unsigned char* out) const {
        EncodeRecords(edit_.list->data() + i, count, keys_, out);
    }

    void Mark(std::size_t i, std::size_t count, const unsigned char* bytes) {
        const std::size_t first = mark_all_ ? i : i - edit_.splice.first;
        for (std::size_t k = 0; k < count; ++k)
            marks_[first + k] =
                plakor::RecordFingerprint(bytes + plakor::kRecordSize * k) | plakor::kKeptMark;
    }

    plakor::SysCalls& sys_;
    const plakor::CipherKeys& keys_;
    const RegistrySnapshot& base_;
    const Edit& edit_;
    const bool mark_all_;
    const bool copy_;
    bool copies_failed_ = false;
    std::vector<std::uint64_t> marks_;
    unsigned char header_[plakor::kHeaderSize];
};

void FailAll(const CommitGroup& group, int code, int error = 0) {
    for (plakor::CommitRequest* r : group) {
        r->result = code;
        r->error = error;
    }
}

// Publishes the directory lock's descriptor while it is held, for a
// forked child to close; withdrawn before the lock closes it.
class HeldLockFd {
public:
    HeldLockFd(std::atomic<int>* held, int fd) : held_(held) { held_->store(fd); }
    ~HeldLockFd() { held_->store(-1); }
    HeldLockFd(const HeldLockFd&) = delete;
    HeldLockFd& operator=(const HeldLockFd&) = delete;

private:
    std::atomic<int>* held_;
};

// Gives the allocator's free pages back after the large blocks of a save
// of a large file were freed.
void ReleaseFreeMemory(std::size_t image_size) {
    // A large image and list are allocated and freed by every save; glibc
    // then keeps their pages in the heap, free but resident.  Trimming
    // costs the walk of the heap and the faults of pages used again, so
    // it runs only once the free pages outweigh a third of those in use.
    constexpr std::size_t kWorthTrimming = 1u << 20;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    if (image_size < kWorthTrimming) return;
    const struct mallinfo2 heap = mallinfo2();
    if (heap.fordblks > kWorthTrimming && heap.fordblks * 3 > heap.uordblks) malloc_trim(0);
#else
    (void)image_size;
#endif
}

}  // namespace

// The part of a change that holds the directory lock: it starts by
// catching up with the file and marks the process as saving until its
// end, when the snapshot that stands is published.  While it runs, no
// read loads the file, so keep_aside_ is the change's alone.
class CManage::WritePhase {
public:
    explicit WritePhase(CManage& registry) : registry_(registry) {}
    ~WritePhase() {
        if (started_) End(nullptr);
    }
    WritePhase(const WritePhase&) = delete;
    WritePhase& operator=(const WritePhase&) = delete;

    // Loads the file in data_dir when another process replaced it; *base
    // is then the list to decide against.
    int Begin(int data_dir, SnapshotPtr* base) {
        std::lock_guard<std::mutex> hold(registry_.reload_mutex_);
        SnapshotPtr current = registry_.Latest();
        const plakor::PathAt file = plakor::RegistryFileIn(data_dir);
        FileIdentity now = plakor::StatRegistryFile(registry_.sys_, file);
        if (now.kind == FileIdentity::Kind::kError) return ERR_SAVE_FAILED;
        if (now.kind == FileIdentity::Kind::kRegular && !SameFile(now, current->file)) {
            int result = registry_.ReloadLocked(current, &current, file);
            if (result != PLAKOR_OK) return result;
        }
        registry_.AdoptPairs(*current);
        registry_.saving_.store(true);
        started_ = true;
        *base = std::move(current);
        return PLAKOR_OK;
    }

    // Publishes standing (when not null) and ends the phase.
    void End(SnapshotPtr standing) {
        std::lock_guard<std::mutex> hold(registry_.reload_mutex_);
        if (standing != nullptr) registry_.Publish(std::move(standing));
        registry_.saving_.store(false);
        started_ = false;
    }

private:
    CManage& registry_;
    bool started_ = false;
};

void CManage::RunGroup(const CommitGroup& group) noexcept {
    // An exception leaves before the file is replaced: nothing changed.
    try {
        SaveGroup(group);
    } catch (const std::bad_alloc&) {
        ForgetPairs();
        FailAll(group, ERR_OUT_OF_MEMORY);
    } catch (...) {
        ForgetPairs();
        FailAll(group, ERR_INTERNAL);
    }
}

void CManage::SaveGroup(const CommitGroup& group) {
    using State = plakor::DirectoryLock::State;
    Hold hold(lock_);
    if (load_result_ != PLAKOR_OK) return RefuseGroup(group);
    plakor::DirectoryLock directory(sys_, base_fd_, lock_timeout_ms_);
    switch (directory.state()) {
        case State::kHeld:
            break;
        case State::kNoDataDir:
            // Without data/ from the start the registry lives in memory;
            // data/ gone since is a registry that can no longer be saved.
            if (!data_dir_known_) return RunGroupInMemory(group);
            return FailAll(group, ERR_SAVE_FAILED, directory.error());
        case State::kBusy:
            return FailAll(group, ERR_BUSY, directory.error());
        case State::kFailed:
            return FailAll(group, ERR_SAVE_FAILED, directory.error());
    }
    data_dir_known_ = true;
    HeldLockFd published(&held_lock_fd_, directory.fd());
    SaveLockedGroup(group, directory);
}

void CManage::SaveLockedGroup(const CommitGroup& group, const plakor::DirectoryLock& lock) {
    WritePhase phase(*this);
    SnapshotPtr base;
    int result = phase.Begin(lock.fd(), &base);
    if (result != PLAKOR_OK) return FailAll(group, result);
    Edit edit;
    CommitGroup changed;
    DecideGroup(group, base, &edit, &changed);
    if (changed.empty()) return;
    SnapshotPtr standing = Save(base, edit, lock, &result);
    if (result != PLAKOR_OK) AbandonGroup(changed, *base, result);
    phase.End(std::move(standing));
    base.reset();
    ReleaseFreeMemory(plakor::kHeaderSize + plakor::kRecordSize * edit.count);
}

// After a failed load every change is decided and refused, so that the
// file the load could not read is never replaced.
void CManage::RefuseGroup(const CommitGroup& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Latest();
    Edit edit;
    CommitGroup changed;
    DecideGroup(group, base, &edit, &changed);
    AbandonGroup(changed, *base, load_result_);
}

// Without data/ nothing is saved, locked or encoded.  Loads take
// reload_mutex_, so they never see a list being appended to.
void CManage::RunGroupInMemory(const CommitGroup& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Latest();
    Edit edit;
    CommitGroup changed;
    DecideGroup(group, base, &edit, &changed);
    if (!changed.empty())
        Publish(plakor::MakeSnapshot(edit.list, edit.count, edit.ids_ascending, base->file,
                                     base->pin, false));
}

void CManage::UndoAppends(const RegistrySnapshot& base) {
    if (base.list->size() > base.count) base.list->resize(base.count);
}

void CManage::AbandonGroup(const CommitGroup& changed, const RegistrySnapshot& base, int result) {
    ForgetPairs();
    FailAll(changed, result);
    UndoAppends(base);
}

void CManage::DecideGroup(const CommitGroup& group, const SnapshotPtr& base, Edit* edit,
                          CommitGroup* changed) {
    SnapshotPtr pending = base;
    for (plakor::CommitRequest* request : group) {
        Edit one;
        int result = request->decide(*pending, PairsOf(*pending), &one);
        request->result = result == plakor::kNoChange ? PLAKOR_OK : result;
        if (result != PLAKOR_OK) continue;
        IndexEdit(*pending, one);
        pending = plakor::MakeSnapshot(one.list, one.count, one.ids_ascending, base->file,
                                       nullptr, false);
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

SnapshotPtr CManage::Written(const Edit& edit, Prepared prepared, int written) noexcept {
    RegistrySnapshot& snapshot = *prepared.snapshot;
    snapshot.list = edit.list;
    snapshot.count = edit.count;
    snapshot.ids_ascending = edit.ids_ascending;
    // The file is the one written, whatever the path names by now.
    // Without a pin it stays unknown, and the next read loads it.
    if (plakor::PinOpenFileInto(sys_, written, &snapshot.file, prepared.pin.get())) {
        snapshot.pin = std::move(prepared.pin);
        snapshot.image_matches = true;
    } else {
        snapshot.file = FileIdentity();
    }
    return std::move(prepared.snapshot);
}

SnapshotPtr CManage::Unsettled(const RegistrySnapshot& base, Prepared prepared) noexcept {
    RegistrySnapshot& snapshot = *prepared.snapshot;
    snapshot.list = base.list;
    snapshot.count = base.count;
    snapshot.ids_ascending = base.ids_ascending;
    snapshot.file = FileIdentity();
    return std::move(prepared.snapshot);
}

SnapshotPtr CManage::Restore(const SnapshotPtr& base, int data_dir, Prepared prepared) {
    Edit old{base->list, base->count, Splice{base->count, 0, 0}, base->ids_ascending};
    bool no_keep = false;
    int written = -1;
    ChangeImage image(sys_, keys_, *base, old, false);
    if (plakor::ReplaceRegistryFile(sys_, data_dir, image, &no_keep, &written) ==
        plakor::SaveStatus::kSaved)
        return Written(old, std::move(prepared), written);
    if (written >= 0) sys_.Close(written);
    return Unsettled(*base, std::move(prepared));
}

SnapshotPtr CManage::Save(const SnapshotPtr& base, const Edit& edit,
                          const plakor::DirectoryLock& lock, int* result) {
    *result = ERR_SAVE_FAILED;
    std::unique_ptr<ChangeImage> image;
    try {
        image.reset(new ChangeImage(sys_, keys_, *base, edit, !MarksFollow(*base)));
    } catch (const std::bad_alloc&) {
        *result = ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    // What the file's replacement leads to is allocated first, so that
    // nothing can fail once the file is replaced.
    Prepared prepared{std::make_shared<RegistrySnapshot>(),
                      std::make_shared<plakor::PinnedFile>(-1)};
    const int data_dir = lock.fd();
    plakor::RemoveStaleTempFiles(sys_, data_dir);
    int written = -1;
    plakor::SaveStatus status =
        plakor::ReplaceRegistryFile(sys_, data_dir, *image, &keep_aside_, &written);
    switch (status) {
        case plakor::SaveStatus::kSaved:
            // data/ swapped for another directory meanwhile: the change
            // went to a directory that is no longer the registry's.
            if (lock.Replaced()) {
                sys_.Close(written);
                return Unsettled(*base, std::move(prepared));
            }
            *result = PLAKOR_OK;
            if (image->mark_all() || !image->copies_failed())
                RememberSave(edit, image->marks(), image->mark_all());
            else
                last_image_.valid = false;
            return Written(edit, std::move(prepared), written);
        case plakor::SaveStatus::kFailed:
            break;
        case plakor::SaveStatus::kOutOfMemory:
            *result = ERR_OUT_OF_MEMORY;
            break;
        case plakor::SaveStatus::kFailedAfterReplace:
            // The new file is in place but its name is not durable: the
            // old file is put back, and the call fails either way.
            last_image_.valid = false;
            sys_.Close(written);
            return Restore(base, data_dir, std::move(prepared));
    }
    // Nothing was replaced, but keeping the file aside touched it.
    FileIdentity now = plakor::StatRegistryFile(sys_, plakor::RegistryFileIn(data_dir));
    if (base->pin != nullptr && now.kind == FileIdentity::Kind::kRegular &&
        now.dev == base->file.dev && now.ino == base->file.ino)
        return Reidentified(*base, now, base->pin, base->image_matches);
    return nullptr;
}

const plakor::KindPathIndex& CManage::PairsOf(const RegistrySnapshot& base) {
    const bool same_list =
        !pairs_list_.owner_before(base.list) && !base.list.owner_before(pairs_list_);
    if (!pairs_known_ || !same_list || pairs_count_ != base.count) {
        pairs_known_ = false;
        pairs_.Rebuild(base.begin(), base.count);
        pairs_list_ = base.list;
        pairs_count_ = base.count;
        pairs_known_ = true;
    }
    return pairs_;
}

void CManage::AdoptPairs(const RegistrySnapshot& base) {
    const bool same_list =
        !pairs_list_.owner_before(base.list) && !base.list.owner_before(pairs_list_);
    if ((pairs_known_ && same_list && pairs_count_ == base.count) || !LastImageDescribes(base) ||
        !last_image_.pairs_known)
        return;
    pairs_known_ = false;
    try {
        pairs_ = last_image_.pairs;
    } catch (const std::bad_alloc&) {
        return;  // PairsOf rebuilds it
    }
    pairs_list_ = base.list;
    pairs_count_ = base.count;
    pairs_known_ = true;
}

void CManage::IndexEdit(const RegistrySnapshot& before, const Edit& edit) {
    pairs_known_ = false;
    pairs_.Replace(before.begin(), before.count, edit.list->data(), edit.splice.first,
                   edit.splice.removed, edit.splice.inserted);
    pairs_list_ = edit.list;
    pairs_count_ = edit.count;
    pairs_known_ = true;
}

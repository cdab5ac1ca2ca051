// CManage: construction, snapshots and loads, reads, and the entry of
// every change.  The writer that saves changes is in writer.cpp.
#include "manage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "invariant.h"
#include "plugin_check.h"
#include "support.h"

using plakor::FileIdentity;
using plakor::SnapshotPtr;

namespace {

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The path of the current directory, for opening it again should its
// descriptor be lost; empty when it has none (too long, or removed).
std::string CurrentDirectoryPath() {
    std::string path(PATH_MAX, '\0');
    if (getcwd(&path[0], path.size()) == nullptr) return std::string();
    path.resize(std::strlen(path.c_str()));
    return path;
}

// What a change tells of itself on the shared page: the files, and the
// splice of their images, which is the edit's when both images are
// exactly their lists.
plakor::PageChange ChangeOnPage(const plakor::RegistrySnapshot& base,
                                const plakor::RegistrySnapshot& standing,
                                const plakor::Edit& edit) {
    plakor::PageChange change;
    change.from = plakor::FileKey::Of(base.file);
    change.to = plakor::FileKey::Of(standing.file);
    change.spliced = base.image_matches && standing.image_matches;
    change.splice = edit.splice;
    return change;
}

bool SameRecords(const plakor::RegistrySnapshot& snapshot, const std::vector<TDllInfo>& records) {
    return snapshot.count == records.size() &&
           std::equal(snapshot.begin(), snapshot.end(), records.begin(),
                      [](const TDllInfo& a, const TDllInfo& b) {
                          return a.id == b.id && a.type == b.type &&
                                 std::strncmp(a.filepath, b.filepath, sizeof a.filepath) == 0;
                      });
}

}  // namespace

CManage::CManage(const plakor::CipherKeys& keys, plakor::SysCalls& sys, int lock_timeout_ms,
                 int look_interval_ms)
    : keys_(keys), sys_(sys), lock_timeout_ms_(lock_timeout_ms),
      look_interval_ns_(std::int64_t{look_interval_ms} * 1000 * 1000),
      lock_(sys_InitializeCriticalSection()), writer_(sys_, keys_) {
    if (lock_ == nullptr) throw std::bad_alloc();
    const int base = plakor::OpenFile(sys_, AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    if (base < 0 || !plakor::IdentifyDescriptor(base, &base_identity_)) {
        load_result_ = ERR_LOAD_FAILED;
        load_error_ = errno;
        if (base >= 0) sys_.Close(base);
    } else {
        base_fd_.store(base);
    }
    try {
        base_path_ = CurrentDirectoryPath();
        plakor::LoadedRegistry loaded;
        if (Base() >= 0)
            loaded = plakor::LoadPinnedRegistry(sys_, keys_, nullptr, RegistryFile());
        if (loaded.status == plakor::LoadStatus::kFailed) {
            load_result_ = ERR_LOAD_FAILED;
            load_error_ = loaded.error;
        }
        struct stat st;
        // A file opened in data/ says it is a directory.
        data_dir_known_ = Base() >= 0 &&
                          (loaded.pin != nullptr ||
                           (sys_.Fstatat(Base(), plakor::kDataDir, &st, 0) == 0 &&
                            S_ISDIR(st.st_mode)));
        keep_aside_ = !loaded.whole;
        Publish(plakor::SnapshotOfLoad(&loaded));
        RememberLoad(&loaded, committed_, nullptr);
    } catch (...) {
        if (Base() >= 0) sys_.Close(Base());
        sys_DeleteCriticalSection(lock_);
        throw;
    }
    plakor::WatchForks(this);
}

CManage::~CManage() {
    plakor::UnwatchForks(this);
    // Publishing the empty list allocates; should that fail, the records
    // go with the last snapshot that holds them all the same.
    try {
        ClearList();
    } catch (...) {
    }
    RemoveOrphanedPages();
    if (Base() >= 0) plakor::CloseIfIntact(sys_, Base(), base_identity_);
    sys_DeleteCriticalSection(lock_);
}

void CManage::RemoveOrphanedPages() noexcept {
    // Without the registry's directory nothing can be told.
    if (Base() < 0 || !plakor::DescriptorIntact(Base(), base_identity_)) return;
    struct stat data_dir;
    const int found = sys_.Fstatat(Base(), plakor::kDataDir, &data_dir, 0);
    if (found != 0 && errno != ENOENT) return;
    const bool there = found == 0 && S_ISDIR(data_dir.st_mode);
    for (std::size_t i = 0; i < page_count_; ++i)
        if (!there || !pages_[i]->Of(data_dir))
            sys_.ShmUnlink(plakor::SharedPage::NameOf(pages_[i]->DataDir()).text);
}

void CManage::BeforeFork() noexcept { committed_mutex_.lock(); }

void CManage::AfterForkInParent() noexcept { committed_mutex_.unlock(); }

void CManage::AfterForkInChild() noexcept {
    // Taken by this thread in BeforeFork.
    committed_mutex_.unlock();
    new (&base_mutex_) std::mutex();
    new (&page_mutex_) std::mutex();
    // The child's only thread is the one that forked, outside any call of
    // ours; whatever another thread held or was changing is made anew.
    // The directory lock stays the parent's: its descriptor is closed
    // here without unlocking, which would unlock the parent's too.
    commits_.ResetAfterFork();
    sys_ResetCriticalSection(lock_);
    new (&reload_mutex_) std::mutex();
    saving_.store(false);
    writer_.ResetAfterFork();
    new (&last_image_) LastImage();
    int held = held_lock_fd_.exchange(-1);
    if (held >= 0) ::close(held);
    // The notice's descriptors are shared with the parent, whose wake-ups
    // the child's drains would take: the child makes its own when asked.
    new (&notice_mutex_) std::mutex();
    notice_.reset();
}

void CManage::Publish(SnapshotPtr snapshot) {
    const bool changed = committed_ == nullptr || snapshot->list != committed_->list ||
                         snapshot->count != committed_->count;
    // The snapshot replaced goes with its last reader; its file, once
    // replaced, is closed off that reader's thread (CloseReleasedFile).
    {
        std::lock_guard<std::mutex> hold(committed_mutex_);
        committed_.swap(snapshot);
    }
    // The last look was at the snapshot before: the next read looks again
    // (one a failed save left to be reloaded among them).
    looked_sequence_.store(~std::uint64_t{0}, std::memory_order_relaxed);
    if (!changed) return;
    // After the exchange: whoever sees the new generation reads the new list.
    generation_.fetch_add(1);
    std::lock_guard<std::mutex> hold(notice_mutex_);
    if (notice_ != nullptr) notice_->Signal();
}

SnapshotPtr CManage::Committed() const {
    std::lock_guard<std::mutex> hold(committed_mutex_);
    return committed_;
}

SnapshotPtr CManage::Snapshot(int* result) { return Snapshot(result, true); }

SnapshotPtr CManage::Snapshot(int* result, bool wait, bool look) {
    int ignored;
    if (result == nullptr) result = &ignored;
    *result = PLAKOR_OK;
    SnapshotPtr snapshot = Committed();
    // No change committed on the shared page since a look found the
    // committed file in place, and that look is recent: nothing to see.
    const std::int64_t at = SteadyNanoseconds();
    plakor::SharedPage* page = page_.load();
    if (page != nullptr && !page->Valid()) page = nullptr;
    const std::uint64_t sequence = page != nullptr ? page->Sequence() : 0;
    if (!look && page != nullptr &&
        sequence == looked_sequence_.load(std::memory_order_relaxed) &&
        at - looked_at_.load(std::memory_order_relaxed) < look_interval_ns_)
        return snapshot;
    OpenPageToRead(page, at);
    bool in_place = false;
    snapshot = LookAtFile(result, wait, &in_place);
    if (page != nullptr && *result == PLAKOR_OK && in_place) {
        looked_sequence_.store(sequence, std::memory_order_relaxed);
        looked_at_.store(at, std::memory_order_relaxed);
    }
    return snapshot;
}

SnapshotPtr CManage::LookAtFile(int* result, bool wait, bool* in_place) {
    *in_place = false;
    SnapshotPtr snapshot = Committed();
    FileIdentity now = plakor::StatRegistryFile(sys_, RegistryFile());
    if (now.kind == FileIdentity::Kind::kRegular && SameFile(now, snapshot->file)) {
        *in_place = true;
        return snapshot;
    }
    // Anything else may come of a base directory the host closed or reused.
    if (Base() >= 0) {
        const int base = Base();
        *result = CheckBase();
        if (*result != PLAKOR_OK) return snapshot;
        if (Base() != base) now = plakor::StatRegistryFile(sys_, RegistryFile());
    }
    if (now.kind == FileIdentity::Kind::kError) *result = ERR_LOAD_FAILED;
    // A missing, foreign-typed or unreadable file is no newer registry.
    if (now.kind != FileIdentity::Kind::kRegular || SameFile(now, snapshot->file)) {
        *in_place = now.kind == FileIdentity::Kind::kRegular;
        return snapshot;
    }
    snapshot = LoadNewerFile(result, wait);
    *in_place = SameFile(now, snapshot->file);
    return snapshot;
}

SnapshotPtr CManage::LoadNewerFile(int* result, bool wait) {
    // A save of this process in progress has caught up with the file
    // before it began, and no other process can change it meanwhile.
    if (saving_.load()) return Committed();
    std::unique_lock<std::mutex> hold(reload_mutex_, std::defer_lock);
    // Whoever holds the mutex loads or publishes, and its publish wakes
    // the change descriptor.
    if (wait) hold.lock();
    else if (!hold.try_lock()) return Committed();
    SnapshotPtr current = Committed();
    if (saving_.load()) return current;
    FileIdentity now = plakor::StatRegistryFile(sys_, RegistryFile());
    if (now.kind != FileIdentity::Kind::kRegular || SameFile(now, current->file))
        return current;
    SnapshotPtr loaded = current;
    // The list this process had stands, but the read says it is not the
    // registry's.
    if (ReloadLocked(current, &loaded, RegistryFile()) != PLAKOR_OK) *result = ERR_LOAD_FAILED;
    return loaded;
}

int CManage::ReloadLocked(const SnapshotPtr& committed_in, SnapshotPtr* result,
                          plakor::PathAt file) {
    // result may be committed_in itself: the list loaded over stays held.
    const SnapshotPtr current = committed_in;
    // Records held as they are in the file need no second existence test;
    // those appended in place past the count are not the list's.
    const std::vector<TDllInfo>* held =
        current->list->size() == current->count ? &current->list->records() : nullptr;
    plakor::PreviousLoad previous;
    const bool compare = held != nullptr && LastImageAsPreviousLoad(*current, &previous);
    // A reader a few changes behind reads only the records they spliced in.
    std::vector<plakor::ToldSplice> told;
    plakor::SharedPage* page = page_.load();
    if (compare && page != nullptr && page->Valid()) {
        told = plakor::SplicesFrom(page->RecentChanges(), plakor::FileKey::Of(current->file));
        if (!told.empty()) previous.told = &told;
    }
    plakor::LoadedRegistry loaded =
        plakor::LoadPinnedRegistry(sys_, keys_, held, file, compare ? &previous : nullptr);
    if (loaded.status == plakor::LoadStatus::kFailed) return ERR_SAVE_FAILED;
    if (loaded.status == plakor::LoadStatus::kAbsent) return PLAKOR_OK;
    if (loaded.damaged) {
        // No registry: keep the list, and keep the file aside at the next save.
        *result = Reidentified(*current, loaded.identity, std::move(loaded.pin), false);
        keep_aside_ = true;
    } else {
        keep_aside_ = !loaded.whole;
        // A file that holds the same records (a file touched, or one whose
        // times a racing stat saw change) changes nothing: the list stays,
        // and the generation with it.
        *result = SameRecords(*current, loaded.records)
                      ? Reidentified(*current, loaded.identity, loaded.pin, loaded.whole)
                      : plakor::SnapshotOfLoad(&loaded);
        RememberLoad(&loaded, *result, current.get());
    }
    Publish(*result);
    return PLAKOR_OK;
}

bool CManage::LastImageIsOf(const plakor::RegistrySnapshot& snapshot) const {
    return last_image_.valid && last_image_.count == snapshot.count &&
           snapshot.list->size() == snapshot.count &&
           plakor::SameList(last_image_.list, snapshot.list);
}

bool CManage::LastImageAsPreviousLoad(const plakor::RegistrySnapshot& current,
                                      plakor::PreviousLoad* previous) {
    if (!LastImageIsOf(current)) return false;
    if (!last_image_.index_known) {
        last_image_.kind_path_index.Rebuild(current.begin(), current.count);
        last_image_.index_known = true;
    }
    *previous = plakor::PreviousLoad{&last_image_.marks, &current.list->records(),
                                     &last_image_.kind_path_index, current.ids_ascending};
    return true;
}

void CManage::RememberLoad(plakor::LoadedRegistry* loaded, const SnapshotPtr& snapshot,
                           const plakor::RegistrySnapshot* before) {
    LastImage& last = last_image_;
    // A rejected header leaves no marks: the next load reads it whole.
    last.valid = loaded->damaged ? false : loaded->status == plakor::LoadStatus::kLoaded;
    last.marks = std::move(loaded->marks);
    last.list = snapshot->list;
    last.count = snapshot->count;
    // The pairs follow the list's splice when they were those of before.
    const plakor::Splice& splice = loaded->splice;
    const bool follow = loaded->compared && splice.exact && last.index_known && before != nullptr;
    last.index_known = false;
    if (follow) {
        last.kind_path_index.Replace(before->begin(), before->count, snapshot->begin(),
                                     splice.first, splice.removed, splice.inserted);
        last.index_known = true;
    }
}

bool CManage::LastImageMarksCover(const plakor::RegistrySnapshot& base) const {
    return LastImageIsOf(base) && last_image_.marks.size() == base.count;
}

void CManage::RememberSave(const plakor::Edit& edit,
                           const plakor::SaveOutcome& outcome) noexcept {
    LastImage& last = last_image_;
    switch (outcome.marks_kind) {
        case plakor::SavedMarks::kUnchanged: return;
        case plakor::SavedMarks::kLost: last.valid = false; return;
        case plakor::SavedMarks::kAll:
        case plakor::SavedMarks::kInserted: break;
    }
    try {
        const plakor::Splice& splice = edit.splice;
        if (outcome.marks_kind == plakor::SavedMarks::kAll) {
            last.marks = outcome.marks;
        } else {
            // The records the save did not touch keep their marks: theirs
            // are still the bytes of a kept record.
            auto at = last.marks.begin() + static_cast<std::ptrdiff_t>(splice.first);
            at = last.marks.erase(at, at + static_cast<std::ptrdiff_t>(splice.removed));
            last.marks.insert(at, outcome.marks.begin(), outcome.marks.end());
        }
        PLAKOR_ASSERT(last.marks.size() == edit.count);
        last.list = edit.list;
        last.count = edit.count;
        last.valid = true;
        const plakor::KindPathIndex* index = writer_.IndexOf(edit.list, edit.count);
        last.index_known = index != nullptr;
        if (index != nullptr) last.kind_path_index = *index;
    } catch (...) {
        last.valid = false;
        last.index_known = false;
    }
}

int CManage::CheckBase() {
    if (plakor::DescriptorIntact(Base(), base_identity_)) return PLAKOR_OK;
    std::lock_guard<std::mutex> hold(base_mutex_);
    if (plakor::DescriptorIntact(Base(), base_identity_)) return PLAKOR_OK;
    if (base_path_.empty()) return ERR_DESCRIPTOR_LOST;
    const int reopened =
        plakor::OpenFile(sys_, AT_FDCWD, base_path_.c_str(), O_PATH | O_DIRECTORY);
    if (reopened < 0) return ERR_DESCRIPTOR_LOST;
    if (!plakor::DescriptorIntact(reopened, base_identity_)) {
        sys_.Close(reopened);
        return ERR_DESCRIPTOR_LOST;
    }
    base_fd_.store(reopened);
    return PLAKOR_OK;
}

void CManage::OpenPageToRead(plakor::SharedPage* page, std::int64_t at) noexcept {
    // Without a page, tried at most once a look interval; with one, each
    // look sees that it is still the page of data/ (swapped, data/ is
    // another directory with a page of its own).
    if (page == nullptr) {
        if (at - page_tried_at_.load(std::memory_order_relaxed) < look_interval_ns_) return;
        page_tried_at_.store(at, std::memory_order_relaxed);
    }
    struct stat data_dir;
    if (Base() < 0 || sys_.Fstatat(Base(), plakor::kDataDir, &data_dir, 0) != 0 ||
        !S_ISDIR(data_dir.st_mode) || (page != nullptr && page->Of(data_dir)))
        return;
    try {
        // A reader of data/'s owner makes the page, which that owner's
        // processes then trust; one of another user's would not be.
        TakePage(data_dir, geteuid() == data_dir.st_uid);
    } catch (const std::bad_alloc&) {
        // Read as without a page; the next interval tries again.
    }
}

plakor::SharedPage* CManage::TakePage(const struct stat& data_dir, bool create) {
    std::lock_guard<std::mutex> hold(page_mutex_);
    plakor::SharedPage* current = page_.load();
    if (current != nullptr && current->Of(data_dir) && current->Valid()) return current;
    for (std::size_t i = 0; i < page_count_; ++i)
        if (pages_[i]->Of(data_dir) && pages_[i]->Valid()) {
            page_.store(pages_[i].get());
            return pages_[i].get();
        }
    if (page_count_ == kMaxPages) return nullptr;
    std::unique_ptr<plakor::SharedPage> page = plakor::SharedPage::Open(sys_, data_dir, create);
    if (page == nullptr) return nullptr;
    pages_[page_count_] = std::move(page);
    page_.store(pages_[page_count_].get());
    return pages_[page_count_++].get();
}

plakor::SharedPage* CManage::PageToAdvance(const plakor::DirectoryLock& lock) {
    return TakePage(lock.locked(), true);
}

bool CManage::PluginFileExists(const char* path) {
    // Without its directory the registry refuses every change; the test
    // stays what it would be for the directory still current.
    if (Base() < 0) return plakor::PluginFileExists(sys_, AT_FDCWD, path);
    return CheckBase() == PLAKOR_OK && plakor::PluginFileExists(sys_, Base(), path);
}

int CManage::GetDllList(int type, TDllInfo* buf) {
    return CopyKind(type, buf, buf == nullptr ? 0 : INT_MAX);
}

int CManage::GetDllList(int type, TDllInfo* buf, int capacity) {
    if (!plakor::ValidKind(type)) return ERR_INVALID_PARAM;
    return CopyKind(type, buf, buf == nullptr ? 0 : capacity);
}

int CManage::CopyKind(int type, TDllInfo* buf, int capacity) {
    int result;
    SnapshotPtr snapshot = Snapshot(&result);
    if (result != PLAKOR_OK) return result;
    int n = 0;
    for (const TDllInfo& record : *snapshot) {
        if (record.type != type) continue;
        if (n < capacity) buf[n] = record;
        ++n;
    }
    return n;
}

int CManage::GetDllInfo(int id, TDllInfo* out) {
    int result;
    SnapshotPtr snapshot = Snapshot(&result);
    if (result != PLAKOR_OK) return result;
    const TDllInfo* record = snapshot->Find(id);
    if (record == nullptr) return ERR_NOT_FOUND;
    if (out != nullptr) *out = *record;
    return PLAKOR_OK;
}

int CManage::Change(plakor::Decision decide) {
    plakor::CommitRequest request{std::move(decide)};
    commits_.Submit(&request, [this](const plakor::CommitGroup& group) { RunGroup(group); });
    if (request.error != 0) errno = request.error;
    return request.result;
}

int CManage::AddDllInfo(TDllInfo* info) {
    if (!plakor::ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!PluginFileExists(info->filepath)) return ERR_FILE_NOT_EXIST;
    TDllInfo added = *info;
    int result = Change([&added](const plakor::RegistrySnapshot& base,
                                 const plakor::KindPathIndex& pairs, plakor::Edit* edit) {
        return plakor::DecideAdd(base, pairs, &added, edit);
    });
    if (result == PLAKOR_OK) info->id = added.id;
    return result;
}

int CManage::UpdateDllInfo(const TDllInfo* info) {
    if (!plakor::ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!PluginFileExists(info->filepath)) return ERR_FILE_NOT_EXIST;
    const TDllInfo updated = *info;
    return Change([&updated](const plakor::RegistrySnapshot& base,
                             const plakor::KindPathIndex& pairs, plakor::Edit* edit) {
        return plakor::DecideUpdate(base, pairs, updated, edit);
    });
}

int CManage::DelDllInfo(int id) {
    return Change([id](const plakor::RegistrySnapshot& base, const plakor::KindPathIndex&,
                       plakor::Edit* edit) { return plakor::DecideDelete(base, id, edit); });
}

void CManage::ClearList() {
    RegistryLockHold hold(lock_);
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr current = Committed();
    Publish(plakor::MakeSnapshot(std::make_shared<plakor::RecordList>(), 0, true, current->file,
                                 current->pin, false));
}

int CManage::ImportDllList(const TDllInfo* records, std::size_t count, std::size_t* bad) {
    *bad = count;
    if (records == nullptr && count > 0) return ERR_INVALID_PARAM;
    // The registry's directory is checked once for all the files, not per file.
    const int dir = Base() < 0 ? AT_FDCWD : CheckBase() == PLAKOR_OK ? Base() : -1;
    int result = plakor::CheckImport(records, count, [this, dir](const char* path) {
        return dir != -1 && plakor::PluginFileExists(sys_, dir, path);
    }, bad);
    if (result != PLAKOR_OK) return result;
    return Change([records, count](const plakor::RegistrySnapshot& base,
                                   const plakor::KindPathIndex&, plakor::Edit* edit) {
        return plakor::DecideImport(base, records, count, edit);
    });
}

int CManage::ExportDllList(TDllInfo* buf, std::size_t capacity, std::size_t* count) {
    int result;
    SnapshotPtr snapshot = Snapshot(&result);
    if (result != PLAKOR_OK) return result;
    const std::size_t n = std::min(snapshot->count, capacity);
    std::copy(snapshot->begin(), snapshot->begin() + n, buf);
    *count = snapshot->count;
    return PLAKOR_OK;
}

int CManage::ChangeFd() {
    std::lock_guard<std::mutex> guard(notice_mutex_);
    if (notice_ != nullptr && notice_->Lost()) notice_.reset();
    if (notice_ == nullptr) {
        if (CheckBase() != PLAKOR_OK) return ERR_DESCRIPTOR_LOST;
        notice_ = plakor::ChangeNotice::Open(sys_, Base());
    }
    return notice_ != nullptr ? notice_->fd() : ERR_NOTIFY_UNAVAILABLE;
}

unsigned long CManage::Generation(int* result) {
    if (result != nullptr) *result = PLAKOR_OK;
    bool moved = false;
    {
        std::lock_guard<std::mutex> guard(notice_mutex_);
        if (notice_ != nullptr) moved = notice_->Drain();
        if (notice_ != nullptr && notice_->Lost()) {
            notice_.reset();
            if (result != nullptr) *result = ERR_DESCRIPTOR_LOST;
        }
    }
    Snapshot(nullptr, false, moved);
    // A load by that read signals its own publish; any publish signalled
    // before this drain has bumped the generation read after it.
    std::lock_guard<std::mutex> guard(notice_mutex_);
    if (notice_ != nullptr) notice_->DrainSignals();
    return generation_.load();
}

// The writing of a group of changes.

namespace {

using plakor::CommitGroup;
using plakor::Edit;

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
        SnapshotPtr current = registry_.Committed();
        const plakor::PathAt file = plakor::RegistryFileIn(data_dir, registry_.Base());
        FileIdentity now = plakor::StatRegistryFile(registry_.sys_, file);
        if (now.kind == FileIdentity::Kind::kError) return ERR_SAVE_FAILED;
        if (now.kind == FileIdentity::Kind::kRegular && !SameFile(now, current->file)) {
            int result = registry_.ReloadLocked(current, &current, file);
            if (result != PLAKOR_OK) return result;
        }
        if (registry_.LastImageIsOf(*current) && registry_.last_image_.index_known)
            registry_.writer_.AdoptIndex(*current, registry_.last_image_.kind_path_index);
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
        writer_.ForgetIndex();
        FailAll(group, ERR_OUT_OF_MEMORY);
    } catch (...) {
        writer_.ForgetIndex();
        FailAll(group, ERR_INTERNAL);
    }
}

void CManage::SaveGroup(const CommitGroup& group) {
    using State = plakor::DirectoryLock::State;
    RegistryLockHold hold(lock_);
    if (load_result_ != PLAKOR_OK) return RefuseGroup(group);
    if (CheckBase() != PLAKOR_OK) return FailAll(group, ERR_DESCRIPTOR_LOST);
    plakor::DirectoryLock directory(sys_, Base(), lock_timeout_ms_);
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
    writer_.Decide(group, base, &edit, &changed);
    if (changed.empty()) return;
    plakor::SharedPage* page = PageToAdvance(lock);
    plakor::SaveOutcome outcome =
        writer_.Save(base, edit, lock, &keep_aside_, !LastImageMarksCover(*base));
    RememberSave(edit, outcome);
    // Before the change is published, and so before its caller is answered.
    if (outcome.result == PLAKOR_OK && page != nullptr)
        page->Advance(ChangeOnPage(*base, *outcome.standing, edit));
    if (outcome.result != PLAKOR_OK)
        writer_.Abandon(changed, *base, outcome.result, outcome.error);
    phase.End(std::move(outcome.standing));
    base.reset();
    plakor::TrimHeapAfterSave(plakor::kHeaderSize + plakor::kRecordSize * edit.count);
}

// After a failed load every change is decided and refused, so that the
// file the load could not read is never replaced.
void CManage::RefuseGroup(const CommitGroup& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Committed();
    Edit edit;
    CommitGroup changed;
    writer_.Decide(group, base, &edit, &changed);
    writer_.Abandon(changed, *base, load_result_);
}

// Without data/ nothing is saved, locked or encoded.  Loads take
// reload_mutex_, so they never see a list being appended to.
void CManage::RunGroupInMemory(const CommitGroup& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Committed();
    Edit edit;
    CommitGroup changed;
    writer_.Decide(group, base, &edit, &changed);
    if (!changed.empty())
        Publish(plakor::MakeSnapshot(edit.list, edit.count, edit.ids_ascending, base->file,
                                     base->pin, false));
}

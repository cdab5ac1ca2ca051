#include "registry/manage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

using plakor::FileIdentity;
using plakor::RegistrySnapshot;
using plakor::SnapshotPtr;
using List = std::vector<TDllInfo>;
using ListPtr = std::shared_ptr<List>;

namespace {

// A decision that leaves the list as it is: success, with nothing saved.
constexpr int kNoChange = 1;

bool ValidKind(int type) { return type >= DLL_TYPE_VISION && type <= DLL_TYPE_ROBOT; }

bool PathTerminated(const TDllInfo& info) {
    return std::memchr(info.filepath, '\0', sizeof info.filepath) != nullptr;
}

// The checks of a record's fields that add and update share.
bool ValidRecord(const TDllInfo* info) {
    return info != nullptr && ValidKind(info->type) && PathTerminated(*info) &&
           plakor::PathIsPrintable(info->filepath);
}

bool IdsAscending(const TDllInfo* first, const TDllInfo* last) {
    for (const TDllInfo* r = first; r != last && r + 1 != last; ++r)
        if (r[1].id <= r[0].id) return false;
    return true;
}

// One more than the largest identifier; at the ceiling, the smallest free.
int NextIdOf(const RegistrySnapshot& snapshot) {
    int m = plakor::kMinFileId;
    if (snapshot.ids_ascending && snapshot.count > 0)
        m = std::max(m, snapshot.end()[-1].id);
    else
        for (const TDllInfo& record : snapshot)
            if (record.id > m) m = record.id;
    if (m < plakor::kMaxFileId) return m + 1;
    std::vector<bool> taken(plakor::kMaxFileId + 1, false);
    for (const TDllInfo& record : snapshot)
        if (record.id > plakor::kMinFileId && record.id <= plakor::kMaxFileId)
            taken[static_cast<std::size_t>(record.id)] = true;
    for (int id = plakor::kMinFileId + 1; id <= plakor::kMaxFileId; ++id)
        if (!taken[static_cast<std::size_t>(id)]) return id;
    return ERR_REGISTRY_FULL;
}

// Room for the adds that follow: a list grows by an eighth at a time, so
// that it never holds much more than it needs.
std::size_t RoomFor(std::size_t count) { return count + count / 8 + 16; }

SnapshotPtr MakeSnapshot(ListPtr list, std::size_t count, bool ids_ascending,
                         const FileIdentity& file, std::shared_ptr<plakor::PinnedFile> pin,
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

SnapshotPtr FromLoad(plakor::LoadedRegistry* loaded) {
    auto list = std::make_shared<List>(std::move(loaded->records));
    list->shrink_to_fit();
    std::size_t count = list->size();
    bool ascending = IdsAscending(list->data(), list->data() + count);
    return MakeSnapshot(std::move(list), count, ascending, loaded->identity,
                        std::move(loaded->pin), loaded->whole);
}

// The same list, seen in another file (or the same file, touched).
SnapshotPtr Reidentified(const RegistrySnapshot& base, const FileIdentity& file,
                         std::shared_ptr<plakor::PinnedFile> pin, bool image_matches) {
    return MakeSnapshot(base.list, base.count, base.ids_ascending, file, std::move(pin),
                        image_matches);
}

void EncodeRecords(const TDllInfo* records, std::size_t count, const plakor::CipherKeys& keys,
                   unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i)
        plakor::EncodeRecord(records[i], keys, out + plakor::kRecordSize * i);
}

}  // namespace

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

    // Loads the file when another process replaced it; *base is then the
    // list to decide against.
    int Begin(SnapshotPtr* base) {
        std::lock_guard<std::mutex> hold(registry_.reload_mutex_);
        SnapshotPtr current = registry_.Latest();
        FileIdentity now = plakor::StatRegistryFile(registry_.sys_);
        if (now.kind == FileIdentity::Kind::kError) return ERR_SAVE_FAILED;
        if (now.kind == FileIdentity::Kind::kRegular && !SameFile(now, current->file)) {
            int result = registry_.ReloadLocked(current, &current);
            if (result != PLAKOR_OK) return result;
        }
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

CManage::CManage(const plakor::CipherKeys& keys, plakor::SysCalls& sys)
    : keys_(keys), sys_(sys), lock_(sys_InitializeCriticalSection()) {
    if (lock_ == nullptr) throw std::bad_alloc();
    try {
        plakor::LoadedRegistry loaded = plakor::LoadPinnedRegistry(sys_, keys_);
        if (loaded.status == plakor::LoadStatus::kFailed) {
            load_result_ = ERR_LOAD_FAILED;
            load_error_ = loaded.error;
        }
        keep_aside_ = !loaded.whole;
        Publish(FromLoad(&loaded));
    } catch (...) {
        sys_DeleteCriticalSection(lock_);
        throw;
    }
}

CManage::~CManage() {
    // Publishing the empty list allocates; should that fail, the records
    // go with the last snapshot that holds them all the same.
    try {
        ClearList();
    } catch (...) {
    }
    sys_DeleteCriticalSection(lock_);
}

void CManage::Publish(SnapshotPtr snapshot) {
    // The snapshot replaced lives on until the next publish, so that the
    // last reference to it is almost never a reader's: dropping it may
    // close a replaced file, which then frees its blocks and can wait for
    // the journal of another save's fsync.
    retired_ = std::atomic_exchange(&current_, std::move(snapshot));
}

SnapshotPtr CManage::Latest() const { return std::atomic_load(&current_); }

SnapshotPtr CManage::Snapshot() {
    SnapshotPtr snapshot = Latest();
    FileIdentity now = plakor::StatRegistryFile(sys_);
    // A missing, foreign-typed or unreadable file is no newer registry.
    if (now.kind != FileIdentity::Kind::kRegular || SameFile(now, snapshot->file))
        return snapshot;
    return Refresh();
}

SnapshotPtr CManage::Refresh() {
    // A save of this process in progress has caught up with the file
    // before it began, and no other process can change it meanwhile.
    if (saving_.load()) return Latest();
    std::lock_guard<std::mutex> hold(reload_mutex_);
    SnapshotPtr current = Latest();
    if (saving_.load()) return current;
    FileIdentity now = plakor::StatRegistryFile(sys_);
    if (now.kind != FileIdentity::Kind::kRegular || SameFile(now, current->file))
        return current;
    SnapshotPtr result = current;
    ReloadLocked(current, &result);  // a read keeps what it has on failure
    return result;
}

int CManage::ReloadLocked(const SnapshotPtr& current, SnapshotPtr* result) {
    // Records held as they are in the file need no second existence test;
    // those appended in place past the count are not the list's.
    const List* held = current->list->size() == current->count ? current->list.get() : nullptr;
    plakor::LoadedRegistry loaded = plakor::LoadPinnedRegistry(sys_, keys_, held);
    if (loaded.status == plakor::LoadStatus::kFailed) return ERR_SAVE_FAILED;
    if (loaded.status == plakor::LoadStatus::kAbsent) return PLAKOR_OK;
    if (loaded.damaged) {
        // No registry: keep the list, and keep the file aside at the next save.
        *result = Reidentified(*current, loaded.identity, std::move(loaded.pin), false);
        keep_aside_ = true;
    } else {
        keep_aside_ = !loaded.whole;
        *result = FromLoad(&loaded);
    }
    Publish(*result);
    return PLAKOR_OK;
}

bool CManage::EncodeChange(const RegistrySnapshot& base, const Edit& edit,
                           std::vector<unsigned char>* image) const {
    constexpr std::size_t kHeader = plakor::kHeaderSize;
    constexpr std::size_t kRecord = plakor::kRecordSize;
    const Splice& splice = edit.splice;
    const TDllInfo* after = edit.list->data();
    try {
        image->resize(kHeader + kRecord * edit.count);
        plakor::EncodeHeader(static_cast<std::int32_t>(edit.count), keys_, image->data());
        unsigned char* records = image->data() + kHeader;
        // The records the change did not touch are copied from the file
        // they were last written to, when it holds exactly the list.
        const std::size_t before = base.count;
        const std::size_t tail = splice.first + splice.removed;
        bool copied =
            base.image_matches &&
            static_cast<std::size_t>(base.file.size) == kHeader + kRecord * before &&
            plakor::ReadPinned(*base.pin, kHeader, kRecord * splice.first, records) &&
            plakor::ReadPinned(*base.pin, kHeader + kRecord * tail, kRecord * (before - tail),
                               records + kRecord * (splice.first + splice.inserted));
        if (copied)
            EncodeRecords(after + splice.first, splice.inserted, keys_,
                          records + kRecord * splice.first);
        else
            EncodeRecords(after, edit.count, keys_, records);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

SnapshotPtr CManage::Written(const Edit& edit, Prepared prepared) noexcept {
    RegistrySnapshot& snapshot = *prepared.snapshot;
    snapshot.list = edit.list;
    snapshot.count = edit.count;
    snapshot.ids_ascending = edit.ids_ascending;
    // Without a pin the file stays unknown, and the next read loads it.
    if (plakor::PinRegistryFileInto(sys_, &snapshot.file, prepared.pin.get())) {
        snapshot.pin = std::move(prepared.pin);
        snapshot.image_matches = true;
    } else {
        snapshot.file = FileIdentity();
    }
    return std::move(prepared.snapshot);
}

SnapshotPtr CManage::Save(const SnapshotPtr& base, const Edit& edit, int* result) {
    *result = ERR_SAVE_FAILED;
    std::vector<unsigned char> image;
    if (!EncodeChange(*base, edit, &image)) {
        *result = ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    // What the file's replacement leads to is allocated first, so that
    // nothing can fail once the file is replaced.
    Prepared prepared{std::make_shared<RegistrySnapshot>(),
                      std::make_shared<plakor::PinnedFile>(-1)};
    plakor::RemoveStaleTempFiles(sys_);
    plakor::SaveStatus status = plakor::ReplaceRegistryFile(sys_, image, &keep_aside_);
    switch (status) {
        case plakor::SaveStatus::kSaved:
            *result = PLAKOR_OK;
            return Written(edit, std::move(prepared));
        case plakor::SaveStatus::kNotPersisted:
            *result = PLAKOR_OK;
            return MakeSnapshot(edit.list, edit.count, edit.ids_ascending, base->file,
                                base->pin, false);
        case plakor::SaveStatus::kFailed:
            break;
        case plakor::SaveStatus::kOutOfMemory:
            *result = ERR_OUT_OF_MEMORY;
            break;
        case plakor::SaveStatus::kFailedAfterReplace: {
            // The new file is in place but its directory could not be
            // synced: put the old contents back.  Should that fail too, the
            // new file is what the next load reads, so the change stands.
            Edit old{base->list, base->count, Splice{base->count, 0, 0}, base->ids_ascending,
                     false};
            bool no_keep = false;
            if (EncodeChange(*base, old, &image)) {
                plakor::SaveStatus restored = plakor::ReplaceRegistryFile(sys_, image, &no_keep);
                if (restored != plakor::SaveStatus::kFailed &&
                    restored != plakor::SaveStatus::kOutOfMemory)
                    return Written(old, std::move(prepared));
            }
            *result = PLAKOR_OK;
            return Written(edit, std::move(prepared));
        }
    }
    // Nothing was replaced, but keeping the file aside touched it.
    FileIdentity now = plakor::StatRegistryFile(sys_);
    if (base->pin != nullptr && now.kind == FileIdentity::Kind::kRegular &&
        now.dev == base->file.dev && now.ino == base->file.ino)
        return Reidentified(*base, now, base->pin, base->image_matches);
    return nullptr;
}

int CManage::Change(Decision decide) {
    Request request{std::move(decide)};
    std::unique_lock<std::mutex> queue(queue_mutex_);
    queue_.push_back(&request);
    while (!request.done) {
        if (leading_) {
            group_done_.wait(queue);
            continue;
        }
        // Lead the group of every change waiting now, this one included.
        // The callers of the group just saved are about to come back with
        // their next changes: let them join first.
        leading_ = true;
        queue.unlock();
        std::this_thread::yield();
        queue.lock();
        std::vector<Request*> group;
        group.swap(queue_);
        queue.unlock();
        // An exception leaves before the file is replaced: nothing changed.
        try {
            RunGroup(group);
        } catch (const std::bad_alloc&) {
            ForgetPairs();
            for (Request* r : group) r->result = ERR_OUT_OF_MEMORY;
        } catch (...) {
            ForgetPairs();
            for (Request* r : group) r->result = ERR_INTERNAL;
        }
        queue.lock();
        for (Request* r : group) r->done = true;
        leading_ = false;
        group_done_.notify_all();
    }
    return request.result;
}

std::size_t CManage::QueuedChanges() {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    return queue_.size();
}

SnapshotPtr CManage::DecideGroup(const std::vector<Request*>& group, const SnapshotPtr& base,
                                 Edit* edit, std::vector<Request*>* changed) {
    SnapshotPtr pending = base;
    for (Request* request : group) {
        Edit one;
        int result = request->decide(*pending, PairsOf(*pending), &one);
        request->result = result == kNoChange ? PLAKOR_OK : result;
        if (result != PLAKOR_OK) continue;
        IndexEdit(*pending, one);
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
    return pending;
}

void CManage::RunGroup(const std::vector<Request*>& group) {
    auto fail_all = [&group](int code) {
        for (Request* r : group) r->result = code;
    };
    Hold hold(lock_);
    if (load_result_ != PLAKOR_OK) return RefuseGroup(group);
    plakor::DirectoryLock directory(sys_);
    if (directory.no_data_dir()) return RunGroupInMemory(group);
    if (directory.failed()) return fail_all(ERR_SAVE_FAILED);
    WritePhase phase(*this);
    SnapshotPtr base;
    int result = phase.Begin(&base);
    if (result != PLAKOR_OK) return fail_all(result);
    Edit edit;
    std::vector<Request*> changed;
    DecideGroup(group, base, &edit, &changed);
    if (changed.empty()) return;
    SnapshotPtr standing = Save(base, edit, &result);
    if (result != PLAKOR_OK) {
        ForgetPairs();
        for (Request* r : changed) r->result = result;
        // Records appended in place past base's count go again.
        if (base->list->size() > base->count) base->list->resize(base->count);
    }
    phase.End(std::move(standing));
}

// After a failed load every change is decided and refused, so that the
// file the load could not read is never replaced.
void CManage::RefuseGroup(const std::vector<Request*>& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Latest();
    Edit edit;
    std::vector<Request*> changed;
    DecideGroup(group, base, &edit, &changed);
    for (Request* r : changed) r->result = load_result_;
    ForgetPairs();
    // Records appended in place past base's count go again.
    if (base->list->size() > base->count) base->list->resize(base->count);
}

// Without data/ nothing is saved, locked or encoded.  Loads take
// reload_mutex_, so they never see a list being appended to.
void CManage::RunGroupInMemory(const std::vector<Request*>& group) {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr base = Latest();
    Edit edit;
    std::vector<Request*> changed;
    SnapshotPtr after = DecideGroup(group, base, &edit, &changed);
    if (!changed.empty())
        Publish(MakeSnapshot(after->list, after->count, after->ids_ascending, base->file,
                             base->pin, false));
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

void CManage::IndexEdit(const RegistrySnapshot& before, const Edit& edit) {
    pairs_known_ = false;
    pairs_.Replace(before.begin(), before.count, edit.list->data(), edit.splice.first,
                   edit.splice.removed, edit.splice.inserted);
    pairs_list_ = edit.list;
    pairs_count_ = edit.count;
    pairs_known_ = true;
}

int CManage::GetNextId() { return NextIdOf(*Snapshot()); }

int CManage::GetDllList(int type, TDllInfo* buf) {
    return CopyKind(type, buf, buf == nullptr ? 0 : INT_MAX);
}

int CManage::GetDllList(int type, TDllInfo* buf, int capacity) {
    if (!ValidKind(type)) return ERR_INVALID_PARAM;
    return CopyKind(type, buf, buf == nullptr ? 0 : capacity);
}

int CManage::CopyKind(int type, TDllInfo* buf, int capacity) {
    SnapshotPtr snapshot = Snapshot();
    int n = 0;
    for (const TDllInfo& record : *snapshot) {
        if (record.type != type) continue;
        if (n < capacity) buf[n] = record;
        ++n;
    }
    return n;
}

int CManage::AddDllInfo(TDllInfo* info) {
    if (!ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
    TDllInfo added = *info;
    int result = Change([&added](const RegistrySnapshot& base,
                                 const plakor::KindPathIndex& pairs, Edit* edit) {
        if (pairs.Find(base.begin(), added) != plakor::KindPathIndex::kNone)
            return ERR_ALREADY_EXISTS;
        added.id = NextIdOf(base);
        if (added.id < 0) return added.id;
        List& list = *base.list;
        // Appending past base.count is invisible to every published
        // snapshot; only a full list is copied.
        edit->appended_in_place = list.size() == base.count && list.size() < list.capacity();
        if (edit->appended_in_place) {
            edit->list = base.list;
        } else {
            edit->list = std::make_shared<List>();
            edit->list->reserve(RoomFor(base.count + 1));
            edit->list->assign(base.begin(), base.end());
        }
        edit->list->push_back(added);
        edit->ids_ascending =
            base.ids_ascending && (base.count == 0 || added.id > base.end()[-1].id);
        edit->count = base.count + 1;
        edit->splice = Splice{base.count, 0, 1};
        return PLAKOR_OK;
    });
    if (result == PLAKOR_OK) info->id = added.id;
    return result;
}

int CManage::UpdateDllInfo(const TDllInfo* info) {
    if (!ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
    return Change([info](const RegistrySnapshot& base, const plakor::KindPathIndex& pairs,
                         Edit* edit) {
        // The pair is tested first: an update to another record's pair is
        // ERR_ALREADY_EXISTS even when no record has the identifier.
        const std::size_t owner = pairs.Find(base.begin(), *info);
        if (owner != plakor::KindPathIndex::kNone)
            return base.begin()[owner].id != info->id ? ERR_ALREADY_EXISTS : kNoChange;
        const TDllInfo* target = base.Find(info->id);
        if (target == nullptr) return ERR_NOT_FOUND;
        const std::size_t index = static_cast<std::size_t>(target - base.begin());
        edit->list = std::make_shared<List>(base.begin(), base.end());
        (*edit->list)[index] = *info;
        edit->ids_ascending = base.ids_ascending;
        edit->count = base.count;
        edit->splice = Splice{index, 1, 1};
        return PLAKOR_OK;
    });
}

int CManage::DelDllInfo(int id) {
    return Change([id](const RegistrySnapshot& base, const plakor::KindPathIndex&, Edit* edit) {
        const TDllInfo* found = std::find_if(
            base.begin(), base.end(), [id](const TDllInfo& record) { return record.id == id; });
        if (found == base.end()) return ERR_NOT_FOUND;
        edit->list = std::make_shared<List>();
        edit->list->reserve(RoomFor(base.count - 1));
        edit->list->assign(base.begin(), found);
        edit->list->insert(edit->list->end(), found + 1, base.end());
        edit->ids_ascending = base.ids_ascending;
        edit->count = base.count - 1;
        edit->splice = Splice{static_cast<std::size_t>(found - base.begin()), 1, 0};
        return PLAKOR_OK;
    });
}

int CManage::GetDllInfo(int id, TDllInfo* out) {
    SnapshotPtr snapshot = Snapshot();
    const TDllInfo* record = snapshot->Find(id);
    if (record == nullptr) return ERR_NOT_FOUND;
    if (out != nullptr) *out = *record;
    return PLAKOR_OK;
}

void CManage::ClearList() {
    Hold hold(lock_);
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr current = Latest();
    Publish(MakeSnapshot(std::make_shared<List>(), 0, true, current->file, current->pin, false));
}

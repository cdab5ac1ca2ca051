// CManage: construction, snapshots and loads, reads, and the entry of
// every change.  The writer that saves changes is in writer.cpp.
#include "registry/manage.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "support/support.h"

using plakor::FileIdentity;
using plakor::SnapshotPtr;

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
        Publish(plakor::SnapshotOfLoad(&loaded));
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
    const bool changed = current_ == nullptr || snapshot->list != current_->list ||
                         snapshot->count != current_->count;
    // The snapshot replaced lives on until the next publish, so that the
    // last reference to it is almost never a reader's: dropping it may
    // close a replaced file, which then frees its blocks and can wait for
    // the journal of another save's fsync.
    retired_ = std::atomic_exchange(&current_, std::move(snapshot));
    if (!changed) return;
    // After the exchange: whoever sees the new generation reads the new list.
    generation_.fetch_add(1);
    if (notice_ != nullptr) notice_->Signal();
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
    const plakor::RecordList* held =
        current->list->size() == current->count ? current->list.get() : nullptr;
    plakor::LoadedRegistry loaded = plakor::LoadPinnedRegistry(sys_, keys_, held);
    if (loaded.status == plakor::LoadStatus::kFailed) return ERR_SAVE_FAILED;
    if (loaded.status == plakor::LoadStatus::kAbsent) return PLAKOR_OK;
    if (loaded.damaged) {
        // No registry: keep the list, and keep the file aside at the next save.
        *result = Reidentified(*current, loaded.identity, std::move(loaded.pin), false);
        keep_aside_ = true;
    } else {
        keep_aside_ = !loaded.whole;
        *result = plakor::SnapshotOfLoad(&loaded);
    }
    Publish(*result);
    return PLAKOR_OK;
}

int CManage::GetDllList(int type, TDllInfo* buf) {
    return CopyKind(type, buf, buf == nullptr ? 0 : INT_MAX);
}

int CManage::GetDllList(int type, TDllInfo* buf, int capacity) {
    if (type < DLL_TYPE_VISION || type > DLL_TYPE_ROBOT) return ERR_INVALID_PARAM;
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

int CManage::GetDllInfo(int id, TDllInfo* out) {
    SnapshotPtr snapshot = Snapshot();
    const TDllInfo* record = snapshot->Find(id);
    if (record == nullptr) return ERR_NOT_FOUND;
    if (out != nullptr) *out = *record;
    return PLAKOR_OK;
}

int CManage::Change(plakor::Decision decide) {
    plakor::CommitRequest request{std::move(decide)};
    commits_.Submit(&request, [this](const plakor::CommitGroup& group) { RunGroup(group); });
    return request.result;
}

int CManage::AddDllInfo(TDllInfo* info) {
    if (!plakor::ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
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
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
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
    Hold hold(lock_);
    std::lock_guard<std::mutex> guard(reload_mutex_);
    SnapshotPtr current = Latest();
    Publish(plakor::MakeSnapshot(std::make_shared<plakor::RecordList>(), 0, true, current->file,
                                 current->pin, false));
}

int CManage::ImportDllList(const TDllInfo* records, std::size_t count, std::size_t* bad) {
    *bad = count;
    if (records == nullptr && count > 0) return ERR_INVALID_PARAM;
    int result = plakor::CheckImport(
        records, count, [](const char* path) { return is_file_exist(path) != 0; }, bad);
    if (result != PLAKOR_OK) return result;
    return Change([records, count](const plakor::RegistrySnapshot& base,
                                   const plakor::KindPathIndex&, plakor::Edit* edit) {
        return plakor::DecideImport(base, records, count, edit);
    });
}

std::size_t CManage::ExportDllList(TDllInfo* buf, std::size_t capacity) {
    SnapshotPtr snapshot = Snapshot();
    const std::size_t n = std::min(snapshot->count, capacity);
    std::copy(snapshot->begin(), snapshot->begin() + n, buf);
    return snapshot->count;
}

int CManage::ChangeFd() {
    std::lock_guard<std::mutex> guard(reload_mutex_);
    if (notice_ == nullptr) notice_ = plakor::ChangeNotice::Open(sys_);
    return notice_ != nullptr ? notice_->fd() : ERR_NOTIFY_UNAVAILABLE;
}

unsigned long CManage::Generation() {
    {
        std::lock_guard<std::mutex> guard(reload_mutex_);
        if (notice_ != nullptr) notice_->Drain();
    }
    Snapshot();
    // A load by that read signals its own publish; any publish signalled
    // before this drain has bumped the generation read after it.
    std::lock_guard<std::mutex> guard(reload_mutex_);
    if (notice_ != nullptr) notice_->DrainSignals();
    return generation_.load();
}

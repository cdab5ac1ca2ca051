#include "registry/manage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "command/texts.h"

namespace {

bool ValidKind(int type) { return type >= DLL_TYPE_VISION && type <= DLL_TYPE_ROBOT; }

bool PathTerminated(const TDllInfo& info) {
    return std::memchr(info.filepath, '\0', sizeof info.filepath) != nullptr;
}

// The checks of a record's fields that add and update share.
bool ValidRecord(const TDllInfo* info) {
    return info != nullptr && ValidKind(info->type) && PathTerminated(*info) &&
           plakor::PathIsPrintable(info->filepath);
}

bool SameKindAndPath(const TDllInfo& a, const TDllInfo& b) {
    return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
}

}  // namespace

CManage::CManage(const plakor::CipherKeys& keys, plakor::SysCalls& sys)
    : lock_(sys_InitializeCriticalSection()), keys_(keys), sys_(sys) {
    if (lock_ == nullptr) throw std::bad_alloc();
    try {
        set_err_desc(ERR_INVALID_COMMAND, plakor::kInvalidCommandText);
        LoadFromFile();
    } catch (...) {
        sys_DeleteCriticalSection(lock_);
        throw;
    }
}

CManage::~CManage() {
    ClearList();
    sys_DeleteCriticalSection(lock_);
}

void CManage::LoadFromFile() {
    plakor::LoadedRegistry loaded = plakor::LoadRegistry(sys_, keys_);
    if (loaded.status == plakor::LoadStatus::kFailed) {
        load_result_ = ERR_LOAD_FAILED;
        load_error_ = loaded.error;
        return;
    }
    keep_aside_ = !loaded.whole;
    list_.reserve(loaded.records.size());
    for (const TDllInfo& record : loaded.records) {
        if (!list_.empty() && record.id <= list_.back()->id) ids_ascending_ = false;
        list_.push_back(std::make_unique<TDllInfo>(record));
    }
}

TDllInfo* CManage::FindById(int id) const {
    if (ids_ascending_) {
        auto at = std::lower_bound(list_.begin(), list_.end(), id,
                                   [](const auto& record, int key) { return record->id < key; });
        return at != list_.end() && (*at)->id == id ? at->get() : nullptr;
    }
    for (const auto& record : list_)
        if (record->id == id) return record.get();
    return nullptr;
}

bool CManage::EncodeList(std::vector<unsigned char>* image) const {
    try {
        std::vector<const TDllInfo*> records;
        records.reserve(list_.size());
        for (const auto& record : list_) records.push_back(record.get());
        *image = plakor::EncodeImage(records.data(), records.size(), keys_);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CManage::EncodeChange(const Splice& change,
                           std::vector<unsigned char>* image) const {
    constexpr std::size_t kRecord = plakor::kRecordSize;
    const std::size_t before = list_.size() - change.inserted + change.removed;
    if (saved_image_.size() != plakor::kHeaderSize + kRecord * before)
        return EncodeList(image);
    const unsigned char* old_records = saved_image_.data() + plakor::kHeaderSize;
    try {
        image->reserve(plakor::kHeaderSize + kRecord * list_.size());
        image->resize(plakor::kHeaderSize);
        plakor::EncodeHeader(static_cast<std::int32_t>(list_.size()), keys_,
                             image->data());
        image->insert(image->end(), old_records, old_records + kRecord * change.first);
        image->resize(image->size() + kRecord * change.inserted);
        for (std::size_t i = 0; i < change.inserted; ++i)
            plakor::EncodeRecord(*list_[change.first + i], keys_,
                                 image->data() + plakor::kHeaderSize +
                                     kRecord * (change.first + i));
        image->insert(image->end(),
                      old_records + kRecord * (change.first + change.removed),
                      old_records + kRecord * before);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// toggle() undoes the change, and a second call makes it again.
template <typename Toggle>
int CManage::SaveToFile(const Splice& change, Toggle toggle) {
    if (load_result_ != PLAKOR_OK) {  // the file it could not read stays
        toggle();
        return load_result_;
    }
    std::vector<unsigned char> image;
    if (!EncodeChange(change, &image)) {
        toggle();
        return ERR_OUT_OF_MEMORY;
    }
    plakor::RemoveStaleTempFiles(sys_);
    plakor::SaveStatus status =
        plakor::ReplaceRegistryFile(sys_, image, &keep_aside_);
    if (status == plakor::SaveStatus::kSaved ||
        status == plakor::SaveStatus::kNotPersisted) {
        saved_image_ = std::move(image);
        return PLAKOR_OK;
    }
    toggle();
    if (status == plakor::SaveStatus::kFailed) return ERR_SAVE_FAILED;
    if (status == plakor::SaveStatus::kOutOfMemory) return ERR_OUT_OF_MEMORY;
    // The new file is in place but its directory could not be synced: put
    // the old contents back.  Should that fail too, the new file is what
    // the next load reads, so the change stands.
    bool no_keep = false;
    std::vector<unsigned char> old_image;
    const std::vector<unsigned char>* restore = &saved_image_;
    if (saved_image_.empty()) {
        EncodeList(&old_image);  // left empty when memory runs out
        restore = &old_image;
    }
    plakor::SaveStatus restored = restore->empty()
                                      ? plakor::SaveStatus::kFailed
                                      : plakor::ReplaceRegistryFile(sys_, *restore, &no_keep);
    if (restored != plakor::SaveStatus::kFailed && restored != plakor::SaveStatus::kOutOfMemory)
        return ERR_SAVE_FAILED;
    toggle();
    saved_image_ = std::move(image);
    return PLAKOR_OK;
}

int CManage::GetNextId() {
    Hold hold(lock_);
    int m = plakor::kMinFileId;
    for (const auto& record : list_)
        if (record->id > m) m = record->id;
    if (m < plakor::kMaxFileId) return m + 1;
    // At the ceiling: the smallest identifier that no record holds.
    std::vector<bool> taken(plakor::kMaxFileId + 1, false);
    for (const auto& record : list_)
        if (record->id > plakor::kMinFileId && record->id <= plakor::kMaxFileId)
            taken[static_cast<std::size_t>(record->id)] = true;
    for (int id = plakor::kMinFileId + 1; id <= plakor::kMaxFileId; ++id)
        if (!taken[static_cast<std::size_t>(id)]) return id;
    return ERR_REGISTRY_FULL;
}

int CManage::GetDllList(int type, TDllInfo* buf) {
    return CopyKind(type, buf, buf == nullptr ? 0 : INT_MAX);
}

int CManage::GetDllList(int type, TDllInfo* buf, int capacity) {
    if (!ValidKind(type)) return ERR_INVALID_PARAM;
    return CopyKind(type, buf, buf == nullptr ? 0 : capacity);
}

int CManage::CopyKind(int type, TDllInfo* buf, int capacity) {
    Hold hold(lock_);
    int n = 0;
    for (const auto& record : list_) {
        if (record->type != type) continue;
        if (n < capacity) buf[n] = *record;
        ++n;
    }
    return n;
}

int CManage::AddDllInfo(TDllInfo* info) {
    if (!ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
    Hold hold(lock_);
    for (const auto& record : list_)
        if (SameKindAndPath(*record, *info)) return ERR_ALREADY_EXISTS;
    int id = GetNextId();
    if (id < 0) return id;
    auto copy = std::make_unique<TDllInfo>(*info);
    copy->id = id;
    if (!list_.empty() && id <= list_.back()->id) ids_ascending_ = false;
    list_.push_back(std::move(copy));
    std::unique_ptr<TDllInfo> aside;
    // Removing the last element keeps the capacity, so putting it back
    // cannot fail.
    const Splice change{list_.size() - 1, 0, 1};
    int result = SaveToFile(change, [this, &aside] {
        if (aside == nullptr) {
            aside = std::move(list_.back());
            list_.pop_back();
        } else {
            list_.push_back(std::move(aside));
        }
    });
    if (result == PLAKOR_OK) info->id = id;
    return result;
}

int CManage::UpdateDllInfo(const TDllInfo* info) {
    if (!ValidRecord(info)) return ERR_INVALID_PARAM;
    if (!is_file_exist(info->filepath)) return ERR_FILE_NOT_EXIST;
    Hold hold(lock_);
    TDllInfo* target = nullptr;
    std::size_t target_index = 0;
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const TDllInfo& record = *list_[i];
        if (record.id == info->id && target == nullptr) {
            target = list_[i].get();
            target_index = i;
        }
        if (SameKindAndPath(record, *info))
            return record.id != info->id ? ERR_ALREADY_EXISTS : PLAKOR_OK;
    }
    if (target == nullptr) return ERR_NOT_FOUND;
    TDllInfo other = *info;
    std::swap(*target, other);
    const Splice change{target_index, 1, 1};
    return SaveToFile(change, [target, &other] { std::swap(*target, other); });
}

int CManage::DelDllInfo(int id) {
    Hold hold(lock_);
    auto found = std::find_if(list_.begin(), list_.end(),
                              [id](const auto& record) { return record->id == id; });
    if (found == list_.end()) return ERR_NOT_FOUND;
    auto index = found - list_.begin();
    std::unique_ptr<TDllInfo> aside;
    auto toggle = [this, index, &aside] {
        if (aside == nullptr) {
            aside = std::move(list_[static_cast<std::size_t>(index)]);
            list_.erase(list_.begin() + index);
        } else {
            // The erase kept the capacity, so this insert cannot fail.
            list_.insert(list_.begin() + index, std::move(aside));
        }
    };
    toggle();
    return SaveToFile(Splice{static_cast<std::size_t>(index), 1, 0}, toggle);
}

int CManage::GetDllInfo(int id, TDllInfo* out) {
    Hold hold(lock_);
    const TDllInfo* record = FindById(id);
    if (record == nullptr) return ERR_NOT_FOUND;
    if (out != nullptr) *out = *record;
    return PLAKOR_OK;
}

void CManage::ClearList() {
    Hold hold(lock_);
    list_.clear();
    saved_image_.clear();
    ids_ascending_ = true;
}

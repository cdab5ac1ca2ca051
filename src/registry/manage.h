// CManage: the registry of plug-in records.  Reads use the last committed
// snapshot; changes go through the commit queue to the writer, which
// saves them under the directory lock.  docs/design.md says what each of
// its locks guards and in which order they are taken.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plakor.h"
#include "change_notice.h"
#include "commit_queue.h"
#include "decisions.h"
#include "directory_lock.h"
#include "fork_hooks.h"
#include "kind_path_index.h"
#include "registry_file.h"
#include "shared_page.h"
#include "snapshot.h"
#include "sys_calls.h"
#include "support.h"
#include "writer.h"

namespace plakor {
struct RegistryProbe;
}

class CManage : private plakor::ForkHook {
public:
    // Creates the lock and loads data/plakor.dat of the current directory,
    // which stays the registry's directory whatever directory the process
    // changes to later.  sys must outlive the registry.  A change waits at
    // most lock_timeout_ms for another process's directory lock.
    // While the shared page shows no change, a read looks at the file
    // itself at most once every look_interval_ms: the bound on how late a
    // change made by hand is seen.
    explicit CManage(const plakor::CipherKeys& keys = plakor::CipherKeys(),
                     plakor::SysCalls& sys = plakor::PosixSysCalls(),
                     int lock_timeout_ms = plakor::kDefaultLockTimeoutMs,
                     int look_interval_ms = kDefaultLookIntervalMs);
    static constexpr int kDefaultLookIntervalMs = 5;
    virtual ~CManage();
    CManage(const CManage&) = delete;
    CManage& operator=(const CManage&) = delete;
    // PLAKOR_OK, or ERR_LOAD_FAILED when data/plakor.dat exists but could
    // not be opened or read, or the current directory could not be held
    // open; LoadError() then gives errno.  A registry
    // whose load failed is empty and refuses every change, so that the
    // file it could not read is never replaced.
    int LoadResult() const { return load_result_; }
    int LoadError() const { return load_error_; }

    // The last committed state.  When another process has replaced the
    // file since, it is loaded first; otherwise this costs one stat and
    // never waits for a change in progress.  *result (when result is not
    // null) is PLAKOR_OK, or ERR_LOAD_FAILED when the file is there but
    // could not be stated or loaded: the snapshot is then the last one
    // this process had, and the next read tries again.
    plakor::SnapshotPtr Snapshot(int* result = nullptr);

    // Number of records of kind type, all copied into buf when not null;
    // ERR_LOAD_FAILED as Snapshot() says.
    int GetDllList(int type, TDllInfo* buf);
    // Same count; copies at most capacity records.
    int GetDllList(int type, TDllInfo* buf, int capacity);
    int GetVisionDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_VISION, buf); }
    int GetMotorDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_MOTOR, buf); }
    int GetRobotDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_ROBOT, buf); }

    // Whether a regular file is at path, taken relative to the registry's
    // directory (the one current at construction) unless it is absolute.
    bool PluginFileExists(const char* path);

    int AddDllInfo(TDllInfo* info);
    int UpdateDllInfo(const TDllInfo* info);
    int DelDllInfo(int id);
    int GetDllInfo(int id, TDllInfo* out);
    void ClearList();
    // Makes the list exactly records[0, count), identifiers included, in
    // one save; nothing changes unless every record passes CheckImport.
    // *bad is the first refused record's index, count when none is.
    int ImportDllList(const TDllInfo* records, std::size_t count, std::size_t* bad);
    // Copies the first min(*count, capacity) records, in list order, and
    // sets *count; ERR_LOAD_FAILED as Snapshot() says, copying nothing.
    int ExportDllList(TDllInfo* buf, std::size_t capacity, std::size_t* count);

    // The descriptor that wakes when the registry may have changed, made
    // at the first call: >= 0, or ERR_NOTIFY_UNAVAILABLE with errno set.
    int ChangeFd();
    // Moves with every published change of the list, this process's or
    // (seen by the stat of a read) another's.  Drains the change
    // descriptor first, so that a change after the call wakes it again.
    // *result (when not null) is PLAKOR_OK, or ERR_DESCRIPTOR_LOST once
    // when the change descriptor was found closed or replaced by the host.
    unsigned long Generation(int* result = nullptr);

private:
    friend struct plakor::RegistryProbe;  // tests watch the commit queue

    // The committed snapshot is copied and replaced under
    // committed_mutex_, which a fork takes first, so that a child never
    // finds it held by a thread that does not exist there.
    void BeforeFork() noexcept override;
    void AfterForkInParent() noexcept override;
    // A forked child's registry: no lock held, no group running, no
    // change waiting, no save in progress.
    void AfterForkInChild() noexcept override;

    // Holds the registry lock for one scope.
    class RegistryLockHold {
    public:
        explicit RegistryLockHold(sys_lock_t lock) : lock_(lock) {
            sys_EnterCriticalSection(lock_);
        }
        ~RegistryLockHold() { sys_LeaveCriticalSection(lock_); }
        RegistryLockHold(const RegistryLockHold&) = delete;
        RegistryLockHold& operator=(const RegistryLockHold&) = delete;

    private:
        sys_lock_t lock_;
    };
    class WritePhase;

    // Snapshots and loads.
    // Makes snapshot the committed one, with reload_mutex_ held (except in
    // the constructor).
    void Publish(plakor::SnapshotPtr snapshot);
    // The committed snapshot as it stands, without looking at the file.
    plakor::SnapshotPtr Committed() const;
    // Loads the file at file after another process's change, with
    // reload_mutex_ held.  *result is the snapshot to use from now on; the
    // code is ERR_SAVE_FAILED when the file could not be read.
    int ReloadLocked(const plakor::SnapshotPtr& current, plakor::SnapshotPtr* result,
                     plakor::PathAt file);
    // Snapshot(), which may be told not to wait for another thread's load
    // (the generation's read).
    // look: the file is looked at even when the shared page shows no
    // change (the change descriptor saw something move in data/).
    plakor::SnapshotPtr Snapshot(int* result, bool wait, bool look = false);
    // The stat of the file, and the load of another process's; *in_place
    // says whether the snapshot given is the file there now.
    plakor::SnapshotPtr LookAtFile(int* result, bool wait, bool* in_place);
    // The shared page: opened by a read, at most once a look interval (and
    // made by one of a process of data/'s owner); made and moved by every
    // change.
    void OpenPageToRead(plakor::SharedPage* page, std::int64_t at) noexcept;
    // Removes the names of the pages whose data/ is gone (removed, or
    // swapped for another directory): no registry can use them again.
    void RemoveOrphanedPages() noexcept;
    // The page of data_dir, made when create is set; null without one.
    // Throws std::bad_alloc.
    plakor::SharedPage* TakePage(const struct stat& data_dir, bool create);
    // The page of the locked data/ a change will move once it committed,
    // taken before the change replaces the file; null without one.
    plakor::SharedPage* PageToAdvance(const plakor::DirectoryLock& lock);
    // The committed snapshot after loading the file another process
    // replaced, unless a save of this process is in progress, or unless
    // wait is false and another thread holds reload_mutex_ (to load or
    // publish, which wakes the change descriptor).
    plakor::SnapshotPtr LoadNewerFile(int* result, bool wait);
    // The last image, when it describes current's list, as the previous
    // load for the next reload to compare with (reload_mutex_).
    bool LastImageAsPreviousLoad(const plakor::RegistrySnapshot& current,
                                 plakor::PreviousLoad* previous);
    // Takes the marks of a load that became snapshot, loaded over before
    // (null at construction).
    void RememberLoad(plakor::LoadedRegistry* loaded, const plakor::SnapshotPtr& snapshot,
                      const plakor::RegistrySnapshot* before);
    // Whether the marks of the last image cover base's every record, so
    // that a save over base needs the marks of its inserted records alone.
    bool LastImageMarksCover(const plakor::RegistrySnapshot& base) const;
    // Takes what a save of edit did to the marks of the file's image (the
    // leader, in its write phase).
    void RememberSave(const plakor::Edit& edit, const plakor::SaveOutcome& outcome) noexcept;
    bool LastImageIsOf(const plakor::RegistrySnapshot& snapshot) const;
    int CopyKind(int type, TDllInfo* buf, int capacity);
    // The registry file as readers reach it: data/plakor.dat under base_fd_.
    plakor::PathAt RegistryFile() const { return plakor::RegistryFileUnder(Base()); }
    int Base() const { return base_fd_.load(); }
    // PLAKOR_OK when base_fd_ is still the directory of construction (a
    // host may have closed it, or put another file on its number), else
    // after opening that directory afresh by its path and finding it the
    // same directory; ERR_DESCRIPTOR_LOST when it is neither.
    int CheckBase();

    // Runs one change through the commit queue and returns its result.
    int Change(plakor::Decision decide);

    // One group of changes at a time, run by its leader with the registry
    // lock held; the writer decides and saves them.
    void RunGroup(const plakor::CommitGroup& group) noexcept;
    void SaveGroup(const plakor::CommitGroup& group);
    // The group under the directory lock lock.
    void SaveLockedGroup(const plakor::CommitGroup& group, const plakor::DirectoryLock& lock);
    void RunGroupInMemory(const plakor::CommitGroup& group);
    void RefuseGroup(const plakor::CommitGroup& group);

    // Copied before the lock is made: a copy that fails then leaves no
    // lock behind.
    plakor::CipherKeys keys_;
    plakor::SysCalls& sys_;
    const int lock_timeout_ms_;
    const std::int64_t look_interval_ns_;
    // The directory current at construction (O_PATH): every file of the
    // registry is reached from it.  Replaced only by CheckBase, under
    // base_mutex_, with a descriptor of the same directory; the number it
    // replaces is the host's and is never closed.
    std::atomic<int> base_fd_{-1};
    plakor::DescriptorIdentity base_identity_;  // set at construction only
    std::string base_path_;                     // its path then, or empty
    std::mutex base_mutex_;
    // data/ was there at construction or has been locked since: once it
    // is gone, changes fail rather than stay in memory (leader only).
    bool data_dir_known_ = false;
    // The descriptor of data/ the leader holds the directory lock on, or
    // -1: a forked child closes its copy.
    std::atomic<int> held_lock_fd_{-1};
    // The registry lock: held by the group's leader for the whole group,
    // and by ClearList.  It guards writer_ and data_dir_known_, and keeps
    // ClearList out of a group.
    sys_lock_t lock_;
    // Set in the constructor only.
    int load_result_ = PLAKOR_OK;
    int load_error_ = 0;
    // The last committed snapshot: replaced with reload_mutex_ held.
    // committed_mutex_ is held only to copy or exchange the pointer, never
    // while anything else is done, and across every fork.
    plakor::SnapshotPtr committed_;
    mutable std::mutex committed_mutex_;
    // Serialises loads of the file and the start and end of a write phase.
    std::mutex reload_mutex_;
    // A change of this process holds the directory lock and may have
    // replaced the file: it is not another process's change, and no read
    // loads the file meanwhile.
    std::atomic<bool> saving_{false};
    // The file present did not load whole: keep it aside at the next save.
    // Set by loads, with reload_mutex_ held; read and cleared by the save
    // of a write phase, while saving_ keeps every load out.
    bool keep_aside_ = false;
    plakor::CommitQueue commits_;
    // Bumped after each publish of a list or count other than the one
    // before (reload_mutex_ held); read without a lock.
    std::atomic<unsigned long> generation_{1};
    // Made by the first ChangeFd, signalled by Publish and drained by
    // Generation, under notice_mutex_ alone, which is held for nothing
    // else: the generation never waits for a load.
    std::unique_ptr<plakor::ChangeNotice> notice_;
    std::mutex notice_mutex_;
    // What the last load or save left for the next reload to compare with:
    // the marks of the file's image and the list they describe (its first
    // count records, all of it), with that list's kind and path index.
    // Guarded as keep_aside_ is: reload_mutex_, or the writer while saving_
    // is set.
    struct LastImage {
        bool valid = false;
        plakor::ImageMarks marks;
        std::weak_ptr<plakor::RecordList> list;
        std::size_t count = 0;
        plakor::KindPathIndex kind_path_index;
        bool index_known = false;
    };
    LastImage last_image_;
    // Decides and saves the groups (lock_).
    plakor::Writer writer_;
    // The page the processes of this registry share, or null.  Every page
    // opened stays mapped until destruction (pages_, under page_mutex_),
    // so that a read may use the one it found while a change takes
    // another (after data/ was swapped).
    std::atomic<plakor::SharedPage*> page_{nullptr};
    static constexpr std::size_t kMaxPages = 8;
    std::unique_ptr<plakor::SharedPage> pages_[kMaxPages];
    std::size_t page_count_ = 0;
    std::mutex page_mutex_;
    // The page's counter when a read last found the committed file in
    // place, and when that look was (steady nanoseconds); when the last
    // read tried to open the page.
    std::atomic<std::uint64_t> looked_sequence_{~std::uint64_t{0}};
    std::atomic<std::int64_t> looked_at_{0};
    std::atomic<std::int64_t> page_tried_at_{INT64_MIN / 2};
};

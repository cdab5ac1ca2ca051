// CManage: the registry of plug-in records, its lock and its snapshots.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plakor.h"
#include "registry/file_io.h"
#include "registry/kind_path_index.h"
#include "registry/registry_file.h"
#include "support/support.h"

namespace plakor {

// One committed state of the registry.  Published whole and never
// changed afterwards, so that a reader needs no lock to use it.
struct RegistrySnapshot {
    // The list is the first count records of *list.  An add appends to
    // *list in place while it has room (only the one writer does, past
    // every published count), so the snapshots that share it never see
    // the new record and an add does not copy the list.
    std::shared_ptr<std::vector<TDllInfo>> list;
    std::size_t count = 0;
    // Identifiers rise strictly along the list: a look-up halves its range.
    bool ids_ascending = true;
    // The file last loaded, written or found damaged, held open by pin.
    FileIdentity file;
    std::shared_ptr<PinnedFile> pin;
    // The pinned file's bytes are exactly the image of the list.
    bool image_matches = false;

    const TDllInfo* begin() const { return list->data(); }
    const TDllInfo* end() const { return list->data() + count; }
    std::size_t size() const { return count; }
    // The record with identifier id, or null.
    const TDllInfo* Find(int id) const;
};

using SnapshotPtr = std::shared_ptr<const RegistrySnapshot>;

}  // namespace plakor

class CManage {
public:
    // Creates the lock and loads data/plakor.dat.  sys must outlive the
    // registry.
    explicit CManage(const plakor::CipherKeys& keys = plakor::CipherKeys(),
                     plakor::SysCalls& sys = plakor::PosixSysCalls());
    virtual ~CManage();
    CManage(const CManage&) = delete;
    CManage& operator=(const CManage&) = delete;
    // PLAKOR_OK, or ERR_LOAD_FAILED when data/plakor.dat exists but could
    // not be opened or read; LoadError() then gives errno.  A registry
    // whose load failed is empty and refuses every change, so that the
    // file it could not read is never replaced.
    int LoadResult() const { return load_result_; }
    int LoadError() const { return load_error_; }

    // The last committed state.  When another process has replaced the
    // file since, it is loaded first; otherwise this costs one stat and
    // never waits for a change in progress.
    plakor::SnapshotPtr Snapshot();

    // One more than the largest identifier (at least 6001); past 60000,
    // the smallest free one from 6001; ERR_REGISTRY_FULL when none is.
    int GetNextId();

    // Number of records of kind type, all copied into buf when not null.
    int GetDllList(int type, TDllInfo* buf);
    // Same count; copies at most capacity records.
    int GetDllList(int type, TDllInfo* buf, int capacity);
    int GetVisionDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_VISION, buf); }
    int GetMotorDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_MOTOR, buf); }
    int GetRobotDllList(TDllInfo* buf) { return GetDllList(DLL_TYPE_ROBOT, buf); }

    int AddDllInfo(TDllInfo* info);
    int UpdateDllInfo(const TDllInfo* info);
    int DelDllInfo(int id);
    int GetDllInfo(int id, TDllInfo* out);
    void ClearList();

    // Changes waiting for the save in progress to end, to be saved
    // together in the next one.
    std::size_t QueuedChanges();

    // Runs one command line (the command interpreter's entry, forwarded).
    // The command's text goes to *text; text null stands for a null
    // output buffer.  text is left empty when the command writes nothing.
    int Command(const char* cmd, std::string* text);

    // Where a change altered the list: the records [first, first + removed)
    // of the list before it gave way to [first, first + inserted) after.
    struct Splice {
        std::size_t first = 0;
        std::size_t removed = 0;
        std::size_t inserted = 0;
    };

private:
    // Holds the registry lock for one scope.
    class Hold {
    public:
        explicit Hold(sys_lock_t lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
        ~Hold() { sys_LeaveCriticalSection(lock_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        sys_lock_t lock_;
    };
    class WritePhase;

    // What a change makes of the list: the first count records of *list.
    struct Edit {
        std::shared_ptr<std::vector<TDllInfo>> list;
        std::size_t count = 0;
        Splice splice;
        bool ids_ascending = true;
        bool appended_in_place = false;
    };

    // With reload_mutex_ held, except in the constructor.
    void Publish(plakor::SnapshotPtr snapshot);
    plakor::SnapshotPtr Latest() const;
    // Loads the file after another process's change, with reload_mutex_
    // held.  *result is the snapshot to use from now on; the code is
    // ERR_SAVE_FAILED when the file could not be read.
    int ReloadLocked(const plakor::SnapshotPtr& current, plakor::SnapshotPtr* result);
    plakor::SnapshotPtr Refresh();

    // decide(base, pairs, &edit) returns PLAKOR_OK with what the change
    // makes of base in edit, kNoChange, or a failure code; pairs indexes
    // base's kind and path pairs.
    using Decision = std::function<int(const plakor::RegistrySnapshot&,
                                       const plakor::KindPathIndex&, Edit*)>;
    // One change waiting for its group's save.
    struct Request {
        Decision decide;
        int result = PLAKOR_OK;
        bool done = false;
    };

    // Runs one change.  Changes that arrive while a save is in progress
    // form the next group: decided one after another against the latest
    // list of any process, then saved together; each gets its own result.
    int Change(Decision decide);
    void RunGroup(const std::vector<Request*>& group);
    void RunGroupInMemory(const std::vector<Request*>& group);
    void RefuseGroup(const std::vector<Request*>& group);
    // Decides each change of group in turn against the list the ones
    // before it left; *edit is what they make of base, *changed the ones
    // that changed it.  Returns the list after the group.
    plakor::SnapshotPtr DecideGroup(const std::vector<Request*>& group,
                                    const plakor::SnapshotPtr& base, Edit* edit,
                                    std::vector<Request*>* changed);
    // Saves the edit and returns the snapshot that then stands (null:
    // base stands), with the change's result in *result.
    plakor::SnapshotPtr Save(const plakor::SnapshotPtr& base, const Edit& edit, int* result);
    bool EncodeChange(const plakor::RegistrySnapshot& base, const Edit& edit,
                      std::vector<unsigned char>* image) const;
    // Allocated before a save replaces the file.
    struct Prepared {
        std::shared_ptr<plakor::RegistrySnapshot> snapshot;
        std::shared_ptr<plakor::PinnedFile> pin;
    };
    // The snapshot of the edit as now in the file (just written by us),
    // made from prepared without allocating.
    plakor::SnapshotPtr Written(const Edit& edit, Prepared prepared) noexcept;

    // The index of base's pairs: kept while base is the list it was last
    // told of, rebuilt otherwise.
    const plakor::KindPathIndex& PairsOf(const plakor::RegistrySnapshot& base);
    // Tells the index of the edit a change decided against before.
    void IndexEdit(const plakor::RegistrySnapshot& before, const Edit& edit);
    void ForgetPairs() { pairs_known_ = false; }

    int CopyKind(int type, TDllInfo* buf, int capacity);

    // Copied before the lock is made: a copy that fails then leaves no
    // lock behind.
    plakor::CipherKeys keys_;
    plakor::SysCalls& sys_;
    sys_lock_t lock_;
    int load_result_ = PLAKOR_OK;
    int load_error_ = 0;
    // Written with reload_mutex_ held; read without any lock.
    plakor::SnapshotPtr current_;
    // The snapshot current_ replaced last (reload_mutex_).
    plakor::SnapshotPtr retired_;
    // Serialises loads of the file and the start and end of a save.
    std::mutex reload_mutex_;
    // A change of this process holds the directory lock and may have
    // replaced the file: it is not another process's change.
    std::atomic<bool> saving_{false};
    // The file present did not load whole: keep it at the next save.
    // Guarded by reload_mutex_.
    bool keep_aside_ = false;
    // The changes waiting for the next group, and whether a group runs.
    std::mutex queue_mutex_;
    std::condition_variable group_done_;
    std::vector<Request*> queue_;
    bool leading_ = false;
    // The kind and path pairs of the first pairs_count_ records of
    // pairs_list_, used only by the group's leader.  A list and a count
    // name one content: the weak reference keeps a freed list's address
    // from being reused, and the first count records of a list change only
    // when a group that appended past them in place fails and a later add
    // appends there again, so a group that fails forgets the index.
    plakor::KindPathIndex pairs_;
    std::weak_ptr<std::vector<TDllInfo>> pairs_list_;
    std::size_t pairs_count_ = 0;
    bool pairs_known_ = false;
};

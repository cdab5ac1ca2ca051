// CManage: the registry of plug-in records, its lock, and its commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plakor.h"
#include "registry/file_io.h"
#include "registry/registry_file.h"
#include "support/support.h"

class CManage {
public:
    // Creates the lock, registers the description of -801 and loads
    // data/plakor.dat.  sys must outlive the registry.
    explicit CManage(const plakor::CipherKeys& keys = plakor::CipherKeys(),
                     plakor::SysCalls& sys = plakor::PosixSysCalls());
    virtual ~CManage();
    // PLAKOR_OK, or ERR_LOAD_FAILED when data/plakor.dat exists but could
    // not be opened or read; LoadError() then gives errno.  A registry
    // whose load failed is empty and refuses every change, so that the
    // file it could not read is never replaced.
    int LoadResult() const { return load_result_; }
    int LoadError() const { return load_error_; }
    CManage(const CManage&) = delete;
    CManage& operator=(const CManage&) = delete;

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

    // Runs one command line.  The command's text goes to *text; text null
    // stands for a null output buffer.  text is left empty when the
    // command writes nothing.
    int Command(const char* cmd, std::string* text);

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

    // Where a change altered the list: the records [first, first + removed)
    // of the list before it gave way to list_[first, first + inserted).
    struct Splice {
        std::size_t first;
        std::size_t removed;
        std::size_t inserted;
    };

    void LoadFromFile();
    // Counts the records of kind type, copying the first capacity of them.
    int CopyKind(int type, TDllInfo* buf, int capacity);
    // The record with identifier id, or null.
    TDllInfo* FindById(int id) const;
    // Saves the list after a change.  When the file cannot be replaced,
    // undoes the change with toggle() and returns ERR_SAVE_FAILED.
    template <typename Toggle>
    int SaveToFile(const Splice& change, Toggle toggle);
    bool EncodeList(std::vector<unsigned char>* image) const;
    // The image of the list after change: the records it did not touch are
    // copied from saved_image_, when that holds the list before it.
    bool EncodeChange(const Splice& change, std::vector<unsigned char>* image) const;

    int CmdDir(char* args, std::string* out);
    int CmdAdd(char* args, std::string* out);
    int CmdUpdate(char* args, std::string* out);
    int CmdDel(char* args, std::string* out);
    int PrintAll(std::string* out);
    int PrintByType(int type, std::string* out);
    int PrintById(int id, std::string* out);

    sys_lock_t lock_;
    int load_result_ = PLAKOR_OK;
    int load_error_ = 0;
    std::vector<std::unique_ptr<TDllInfo>> list_;
    plakor::CipherKeys keys_;
    plakor::SysCalls& sys_;
    // The file present at load did not load whole: keep it at first save.
    bool keep_aside_ = false;
    // The image of list_ as last saved; empty before the first save.
    std::vector<unsigned char> saved_image_;
    // Identifiers rise strictly along list_, so a look-up can halve its
    // range.  Appending a smaller identifier clears it for good.
    bool ids_ascending_ = true;
};

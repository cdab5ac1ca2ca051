// Reading and replacing data/plakor.dat.  Every system call of a read or a
// save goes through a SysCalls object, so that tests can make any one of
// them fail.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry_file.h"

namespace plakor {

constexpr const char* kDataDir = "data";
constexpr const char* kDataFile = "data/plakor.dat";

// The system calls the file code makes.  The default forwards to POSIX.
class SysCalls {
public:
    virtual ~SysCalls() = default;
    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* buf, std::size_t size);
    virtual ssize_t Write(int fd, const void* buf, std::size_t size);
    virtual int Fstat(int fd, struct stat* st);
    virtual int Lstat(const char* path, struct stat* st);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int Fchown(int fd, uid_t owner, gid_t group);
    virtual int Fsync(int fd);
    virtual int Close(int fd);
    virtual int Rename(const char* from, const char* to);
    virtual int Link(const char* from, const char* to);
    virtual int Unlink(const char* path);
    // Starts a thread running start(arg), as pthread_create does: 0 or
    // an errno value.
    virtual int StartThread(pthread_t* thread, void* (*start)(void*), void* arg);
    virtual int Stat(const char* path, struct stat* st);
    virtual int Flock(int fd, int operation);
};

SysCalls& PosixSysCalls();

enum class ReadStatus {
    kAbsent,      // no file at the path
    kRead,        // bytes hold the file (only its header when too large)
    kNotRegular,  // a FIFO, device, directory or socket is there
    kUnreadable,  // a file is there but could not be opened or read
};

// What reading found beside the bytes.
struct ReadFacts {
    int error = 0;           // errno when the status is kUnreadable
    std::uint64_t size = 0;  // the file's size when the status is kRead
};

// Reads the regular file at path into bytes.  The open does not block on
// a FIFO or a device.  A file larger than any registry (kMaxImageSize)
// is not read whole: bytes then hold its first 16 bytes, and facts its
// size.  facts may be null.
ReadStatus ReadWholeFile(SysCalls& sys, const char* path,
                         std::vector<unsigned char>* bytes,
                         ReadFacts* facts = nullptr);

// What loading does with a decoded record: its own verdict, then
// kFileMissing when no regular file is at its path.
RecordVerdict LoadVerdict(const DecodedRecord& record);

enum class LoadStatus {
    kAbsent,  // no file at data/plakor.dat
    kLoaded,  // the file was read; records holds what loads of it
    kFailed,  // a file is there but could not be opened or read; error
              // says why, and nothing may replace it
};

// What a stat of data/plakor.dat says about the file there.  While a
// descriptor of a regular file is open its inode cannot be reused, so
// device and inode name it exactly among files replaced by rename; size
// and both times tell a rewrite in place.
struct FileIdentity {
    enum class Kind {
        kUnknown,  // never the same as anything: compare means reload
        kAbsent,   // no file (or no data/)
        kOther,    // something that is not a regular file
        kError,    // the stat failed for another reason
        kRegular,
    };
    Kind kind = Kind::kUnknown;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

FileIdentity IdentityOf(const struct stat& st);
bool SameFile(const FileIdentity& a, const FileIdentity& b);
// One stat of data/plakor.dat.
FileIdentity StatRegistryFile(SysCalls& sys);

// Holds a file open so that its identity stays exact.  Read-only and
// closed directly: nothing waits on that close.
class PinnedFile {
public:
    explicit PinnedFile(int fd) : fd_(fd) {}
    ~PinnedFile();
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;
    int fd() const { return fd_; }
    // Holds fd instead of what it held.
    void Adopt(int fd) noexcept;

private:
    int fd_;
};

// Opens data/plakor.dat read-only and returns it pinned with its
// identity; null (and identity kAbsent, kOther or kError) when no regular
// file could be held.
std::shared_ptr<PinnedFile> PinRegistryFile(SysCalls& sys, FileIdentity* identity);
// The same into a pin allocated beforehand, without allocating: false when
// no regular file could be held (pin then holds nothing).
bool PinRegistryFileInto(SysCalls& sys, FileIdentity* identity, PinnedFile* pin) noexcept;

// Reads bytes [offset, offset + size) of a pinned file; false on any
// failure or a short file.
bool ReadPinned(const PinnedFile& file, std::size_t offset, std::size_t size,
                unsigned char* out);

// What one load of data/plakor.dat found.  Init and every later reload
// go through LoadRegistry, so they apply the same rules.
struct LoadedRegistry {
    LoadStatus status = LoadStatus::kAbsent;
    int error = 0;  // errno when status is kFailed
    // Every record of a valid header loaded: nothing to keep aside.
    bool whole = true;
    // The header was rejected or a record did not decode (as opposed to
    // records dropped only because their plug-in file is gone).
    bool damaged = false;
    std::vector<TDllInfo> records;  // in file order
    // The file the records were read from, held open (set by
    // LoadPinnedRegistry): kUnknown when it changed while being read.
    FileIdentity identity;
    std::shared_ptr<PinnedFile> pin;
};

// Reads and decodes data/plakor.dat, keeping the records that load.  A
// FIFO, device or directory there loads nothing and is not whole, like a
// damaged file.  A record equal in id, kind and path to one in *held is
// taken as present without testing its plug-in file (a reload keeps what
// it holds).
LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys,
                            const std::vector<TDllInfo>* held = nullptr);

// LoadRegistry, with the file it read pinned and identified: the records
// are read from the descriptor that pins the file, so that identity and
// records belong together.
LoadedRegistry LoadPinnedRegistry(SysCalls& sys, const CipherKeys& keys,
                                  const std::vector<TDllInfo>* held = nullptr);

// An exclusive lock on data/ shared by every process using this
// directory: flock on a descriptor of data/ itself, so that it leaves no
// file behind and dies with its holder.
class DirectoryLock {
public:
    explicit DirectoryLock(SysCalls& sys);  // blocks until held
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // data/ is missing or not a directory: nothing to lock, nothing saved.
    bool no_data_dir() const { return no_data_dir_; }
    // data/ is there and could not be opened or locked.
    bool failed() const { return !no_data_dir_ && fd_ < 0; }

private:
    SysCalls& sys_;
    int fd_ = -1;
    bool no_data_dir_ = false;
};

// Removes temporary files in data/ that killed processes left behind:
// those of a process that no longer runs, and those of a process that
// cannot be checked once untouched for a minute.  Called at every save.
// Best effort; only its removals go through sys.
void RemoveStaleTempFiles(SysCalls& sys) noexcept;

enum class SaveStatus {
    kSaved,               // the new image is in place and durable
    kNotPersisted,        // data/ does not exist: nothing was written
    kFailed,              // nothing was replaced; the old file is intact
    kOutOfMemory,         // the same, because memory ran out
    kFailedAfterReplace,  // replaced, but the directory could not be synced
};

// Replaces data/plakor.dat with image through a temporary file, fsync
// and rename.  When *keep_aside is true, the file in place is first kept
// under a new name (data/plakor.dat.kept-N) and *keep_aside is cleared.
// Every allocation comes before the rename, so memory running out
// replaces nothing.
SaveStatus ReplaceRegistryFile(SysCalls& sys,
                               const std::vector<unsigned char>& image,
                               bool* keep_aside) noexcept;

}  // namespace plakor

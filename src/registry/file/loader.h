// Loading data/plakor.dat: reading it, and deciding which of its records
// the registry keeps.  Init, every reload and the console's check go
// through here, so they apply the same rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plakor.h"
#include "file_identity.h"
#include "paths.h"
#include "reload.h"
#include "registry_file.h"
#include "sys_calls.h"

namespace plakor {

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
ReadStatus ReadWholeFile(SysCalls& sys, PathAt path, std::vector<unsigned char>* bytes,
                         ReadFacts* facts = nullptr);
// ReadWholeFile reading at most the first most bytes; facts->size is the
// file's size all the same.
ReadStatus ReadFileStart(SysCalls& sys, PathAt path, std::size_t most,
                         std::vector<unsigned char>* bytes, ReadFacts* facts = nullptr);
// The same for a path relative to the current directory.
inline ReadStatus ReadWholeFile(SysCalls& sys, const char* path,
                                std::vector<unsigned char>* bytes,
                                ReadFacts* facts = nullptr) {
    return ReadWholeFile(sys, PathAt{AT_FDCWD, path}, bytes, facts);
}

// The verdict of each decoded record, in order: its own, then whether its
// plug-in file exists (see LoadVerdicts: records equal to one of *held
// are taken as present), then whether an earlier record that loads has
// its identifier or its kind and path.  The records with kOk are exactly
// the list a load keeps.  Plug-in paths are taken relative to plugin_dir.
std::vector<RecordVerdict> JudgeRecords(SysCalls& sys, const std::vector<DecodedRecord>& records,
                                        const std::vector<TDllInfo>* held = nullptr,
                                        int plugin_dir = AT_FDCWD);

enum class LoadStatus {
    kAbsent,  // no file at data/plakor.dat
    kLoaded,  // the file was read; records holds what loads of it
    kFailed,  // a file is there but could not be opened or read; error
              // says why, and nothing may replace it
};

// What one load of data/plakor.dat found.
struct LoadedRegistry {
    LoadStatus status = LoadStatus::kAbsent;
    int error = 0;  // errno when status is kFailed
    // Every record of a valid header loaded: nothing to keep aside.
    bool whole = true;
    // The header was rejected or a record did not decode (as opposed to
    // records dropped only because their plug-in file is gone or they
    // repeat an earlier one).
    bool damaged = false;
    std::vector<TDllInfo> records;  // in file order
    // The file the records were read from, held open (set by
    // LoadPinnedRegistry): kUnknown when it changed while being read.
    FileIdentity identity;
    std::shared_ptr<PinnedFile> pin;
    // The marks of the image's records (empty when its header was rejected),
    // for the next load to compare with.
    ImageMarks marks;
    // Set when the records were judged against a previous load: splice
    // says where the list changed, decoded how many records were decoded.
    bool compared = false;
    Splice splice;
    std::size_t decoded = 0;
    std::optional<bool> ids_ascending;  // of records, when the load knew it
};

// Reads and decodes the registry file at file, keeping the records
// JudgeRecords passes.  A FIFO, device or directory there loads nothing
// and is not whole, like a damaged file.
LoadedRegistry LoadRegistry(SysCalls& sys, const CipherKeys& keys,
                            const std::vector<TDllInfo>* held = nullptr,
                            PathAt file = CurrentRegistryFile());
// The same, comparing the image with a previous load (see ReloadImage),
// whose list is then the held records.
LoadedRegistry LoadRegistryAgainst(SysCalls& sys, const CipherKeys& keys,
                                   const PreviousLoad& previous,
                                   PathAt file = CurrentRegistryFile());

// The reload of the open registry file fd against previous, a block at a
// time (ReloadFileInBlocks), as a load; nullopt when fd is not a regular
// file or the file is to be read whole.  The result is what
// LoadRegistryAgainst gives for the same bytes.
std::optional<LoadedRegistry> ReloadInBlocks(SysCalls& sys, int fd, const CipherKeys& keys,
                                             const PreviousLoad& previous,
                                             std::size_t block_records = kReloadBlockRecords);

// LoadRegistry, with the file it read pinned and identified: the records
// are read from the descriptor that pins the file, so that identity and
// records belong together.
// With previous, the records are judged against it as ReloadImage does,
// and previous->list is the held records.
LoadedRegistry LoadPinnedRegistry(SysCalls& sys, const CipherKeys& keys,
                                  const std::vector<TDllInfo>* held, PathAt file,
                                  const PreviousLoad* previous = nullptr);

}  // namespace plakor

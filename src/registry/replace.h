// Replacing the registry file with a new image: a temporary file in data/,
// written, synced and renamed over the file, then the directory synced.
// Every call here works within data/ opened as data_dir, the directory the
// caller holds the directory lock on.
#pragma once

#include <string>
#include <cstddef>
#include <vector>

#include "registry/sys_calls.h"

namespace plakor {

// Whether name is one of the temporary files of a save or of a kept copy
// (".plakor.dat.*.tmp", also the older ".plakor.dat.PID.N.tmp").
bool IsTempFileName(const char* name);

// Creates a temporary file in data_dir with mode (less the umask), open
// for reading and writing, under a name that no other file has (a random
// part and O_EXCL).  Returns its descriptor and sets *name, or -1 with
// errno.
int CreateTempFile(SysCalls& sys, int data_dir, std::string* name, mode_t mode = 0666);

// Removes every temporary file in data_dir.  Only the holder of the
// directory lock makes them, and it calls this before making its own, so
// each one there is a killed process's leftover, whatever its name says.
// Best effort: only its removals go through sys.
void RemoveStaleTempFiles(SysCalls& sys, int data_dir) noexcept;

// A file image made piece by piece as it is written, so that a save
// never holds a whole image of a large registry in memory.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual std::size_t size() const = 0;
    // Writes the image's bytes [offset, offset + n) to out; false when
    // they cannot be had.
    virtual bool Fill(std::size_t offset, std::size_t n, unsigned char* out) = 0;
};

enum class SaveStatus {
    kSaved,               // the new image is in place and durable
    kFailed,              // nothing was replaced; the old file is intact
    kOutOfMemory,         // the same, because memory ran out
    kFailedAfterReplace,  // replaced, but the directory could not be synced
};

// Replaces plakor.dat in data_dir with image.  When *keep_aside is true,
// the file in place is first kept aside (see keep_aside.h) and
// *keep_aside is cleared.  Every allocation comes before the rename, so
// memory running out replaces nothing.  When the file was replaced
// (kSaved, kFailedAfterReplace), *written receives a descriptor of the new
// file open for reading only (the one it was written through when no other
// could be had), for the caller to close; otherwise -1.
SaveStatus ReplaceRegistryFile(SysCalls& sys, int data_dir, ImageSource& image,
                               bool* keep_aside, int* written) noexcept;

}  // namespace plakor

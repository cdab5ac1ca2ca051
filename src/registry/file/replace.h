// Replacing the registry file with a new image: a temporary file in data/,
// written, synced and renamed over the file, then the directory synced.
// Every call here works within data/ opened as data_dir, the directory the
// caller holds the directory lock on.
#pragma once

#include <cstddef>

#include "sys_calls.h"

namespace plakor {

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
// could be had), for the caller to close; otherwise -1.  On kFailed and
// kFailedAfterReplace, errno is as the call that failed left it.
SaveStatus ReplaceRegistryFile(SysCalls& sys, int data_dir, ImageSource& image,
                               bool* keep_aside, int* written) noexcept;

}  // namespace plakor

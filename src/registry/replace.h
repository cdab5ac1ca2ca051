// Replacing data/plakor.dat with a new image: a temporary file in data/,
// written, synced and renamed over the file, then the directory synced.
#pragma once

#include <vector>

#include "registry/sys_calls.h"

namespace plakor {

// Removes temporary files in data/ that killed processes left behind:
// those of a process that no longer runs, and those of a process that
// cannot be checked once untouched for a minute.  Called at every save.
// Best effort: only its removals go through sys.
void RemoveStaleTempFiles(SysCalls& sys) noexcept;

enum class SaveStatus {
    kSaved,               // the new image is in place and durable
    kNotPersisted,        // data/ does not exist: nothing was written
    kFailed,              // nothing was replaced; the old file is intact
    kOutOfMemory,         // the same, because memory ran out
    kFailedAfterReplace,  // replaced, but the directory could not be synced
};

// Replaces data/plakor.dat with image.  When *keep_aside is true, the
// file in place is first kept aside (see keep_aside.h) and *keep_aside is
// cleared.  Every allocation comes before the rename, so memory running
// out replaces nothing.
SaveStatus ReplaceRegistryFile(SysCalls& sys,
                               const std::vector<unsigned char>& image,
                               bool* keep_aside) noexcept;

}  // namespace plakor

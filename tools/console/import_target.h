// What an import needs of data/, tried without changing anything, so that
// --dry-run fails where the import would, and the import fails before its
// change with words rather than a bare error code.
#pragma once

#include <string>

namespace console {

struct ImportTarget {
    bool makes_data_dir = false;  // data/ is missing and the import makes it
    std::string problem;          // why the import would fail; empty when it would not
};

// Looks at data/ of the current directory: there or possible to make, a
// registry file that a change can replace or keep aside, room to write a
// new file beside it, and a lock to take.
ImportTarget ProbeImportTarget();

}  // namespace console

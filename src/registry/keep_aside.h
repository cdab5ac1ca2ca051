// Keeping aside a registry file that did not load whole, before a save
// replaces it: data/plakor.dat.kept-N, the first N no earlier copy has.
#pragma once

#include <string>
#include <vector>

#include "registry/sys_calls.h"

namespace plakor {

// The kept copies in data/, as paths, sorted by their number.
std::vector<std::string> ListKeptCopies();

// Keeps the file in place under a new name, unless a kept copy of it
// exists already (as a process killed between keeping it and replacing it
// leaves).  True when the file is kept or there is none to keep.
bool KeepAside(SysCalls& sys);

}  // namespace plakor

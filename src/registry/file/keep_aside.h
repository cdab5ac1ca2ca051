// Keeping aside a registry file that did not load whole, before a save
// replaces it: plakor.dat.kept-N in data/, the first N no earlier copy has.
#pragma once

#include <string>
#include <vector>

#include "sys_calls.h"

namespace plakor {

// The names of the kept copies in data_dir (a descriptor of data/),
// sorted by their number.
std::vector<std::string> KeptCopyNames(int data_dir);

// Keeps the file in place in data_dir (a descriptor of data/) under a new
// name, unless a kept copy of it exists already (as a process killed
// between keeping it and replacing it leaves).  A hard link, or where
// there are none a copy, written and synced under a temporary name before
// it is given its own, so that no kept copy is ever incomplete.  True when
// the file is kept or there is none to keep.
bool KeepAside(SysCalls& sys, int data_dir);

}  // namespace plakor

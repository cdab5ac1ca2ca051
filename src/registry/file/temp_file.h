// Temporary files in data/: made under a name no other file has, written
// and synced before a rename gives them their own name, and removed when a
// killed process left them behind.  Saves and kept copies both use them.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys_calls.h"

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

}  // namespace plakor

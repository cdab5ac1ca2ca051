// The settings of a load check, read where the library reads its
// settings: the environment, the current directory, the processor, and
// for a check in this process the objects it has loaded.
#pragma once

#include <string>

#include "load_check.h"

namespace plakor {

// LD_LIBRARY_PATH (unless the process runs set-user-ID), the current
// directory, $PLATFORM and the hardware subdirectories the loader tries.
LoadSettings LoadSettingsFromEnvironment();

// This process as the host: its program and the objects loaded in it.
LoadHost ThisProcessHost();

// The program at path as the host ($ORIGIN is its directory, links
// followed, as the kernel gives it to the loader).
LoadHost ProgramHost(const std::string& path);

}  // namespace plakor

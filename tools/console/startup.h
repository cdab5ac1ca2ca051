// Starting the registry, and saying before the first command what will
// happen to changes and what did not load.
#pragma once

#include <cstdio>

namespace console {

// Runs plakor_init; on failure explains on err which setting or file is
// at fault and returns false.
bool StartRegistry(std::FILE* err);

// One line each when changes will not be saved and when the registry
// file did not load whole.  Call after StartRegistry.
void WarnAtStart(std::FILE* err);

}  // namespace console

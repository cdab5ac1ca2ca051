// --check: explains, without changing anything, what of data/plakor.dat
// the library loads and why each record it drops is dropped.
#pragma once

#include <cstdio>

namespace console {

// Reports on the registry file of the current directory to out.
// Returns the exit status: 0 when the whole file loads, 1 otherwise.
int CheckRegistryFile(std::FILE* out, std::FILE* err);

}  // namespace console

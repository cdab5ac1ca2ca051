// --check: explains, without changing anything, what of data/plakor.dat
// the library loads and why each record it drops is dropped.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace console {

// Reports on the registry file of the current directory to out, and sets
// *loaded_paths to the paths of the records that load, in file order.
// Returns the exit status: 0 when the whole file loads, 1 otherwise.
int CheckRegistryFile(std::FILE* out, std::FILE* err, std::vector<std::string>* loaded_paths);

}  // namespace console

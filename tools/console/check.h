// --check: explains, without changing anything, what of data/plakor.dat
// the library loads and why each record it drops is dropped.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace console {

// Reports on the registry file of the current directory to out, and sets
// *loaded_paths to the paths of the records that load, in file order.
// Returns the exit status: 0 when the whole file loads, 1 otherwise.
// note, when set, is called after the line of each record that loads,
// with its path, its place among those records and their number.
using KeptRecordNote = std::function<void(std::FILE* out, const std::string& path,
                                          std::size_t index, std::size_t total)>;
int CheckRegistryFile(std::FILE* out, std::FILE* err, std::vector<std::string>* loaded_paths,
                      const KeptRecordNote& note = nullptr);

}  // namespace console

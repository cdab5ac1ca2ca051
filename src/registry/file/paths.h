// Where the registry lives: data/plakor.dat under the directory that was
// current when the registry was made.
#pragma once

#include <fcntl.h>

namespace plakor {

constexpr const char* kDataDir = "data";
constexpr const char* kDataFile = "data/plakor.dat";
// The registry file's name within data/.
constexpr const char* kFileName = "plakor.dat";

// A path relative to a directory descriptor (AT_FDCWD: the current
// directory), as the *at system calls take it.
struct PathAt {
    int dir;
    const char* path;
};

// data/plakor.dat under base, and plakor.dat within a descriptor of data/.
inline PathAt RegistryFileUnder(int base) { return PathAt{base, kDataFile}; }
inline PathAt RegistryFileIn(int data_dir) { return PathAt{data_dir, kFileName}; }
// The registry file of the current directory.
inline PathAt CurrentRegistryFile() { return RegistryFileUnder(AT_FDCWD); }

}  // namespace plakor

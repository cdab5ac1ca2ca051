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
// directory), as the *at system calls take it.  For the registry file,
// plugin_dir is the directory its records' plug-in paths are relative
// to: the registry's base directory, whatever directory is current.
struct PathAt {
    int dir;
    const char* path;
    int plugin_dir = AT_FDCWD;
};

// data/plakor.dat under base, and plakor.dat within a descriptor of data/
// whose plug-in paths start at base.
inline PathAt RegistryFileUnder(int base) { return PathAt{base, kDataFile, base}; }
inline PathAt RegistryFileIn(int data_dir, int base) {
    return PathAt{data_dir, kFileName, base};
}
// The registry file of the current directory.
inline PathAt CurrentRegistryFile() { return RegistryFileUnder(AT_FDCWD); }

}  // namespace plakor

// Who besides a file's owner (and root) can change what a host loads:
// data/, data/plakor.dat, each plug-in file the registry loads and the
// directories on its path.  The decisions work on stat results alone;
// the functions that stat the paths sit apart, at the end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace console {

// What a path is to a host, which decides what its exposure allows.
// kBaseDir is the directory the paths are relative to ("./"): whoever may
// rename in it may put another data/ or plug-in directory in place.
enum class PathRole { kDataDir, kDataFile, kBaseDir, kPluginFile, kPluginDir };

// One path as stat (following symbolic links) saw it.
struct PathFacts {
    std::string path;  // as shown: directories end in '/'
    PathRole role = PathRole::kPluginFile;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string owner_name;  // empty when the user database has none
    gid_t group = 0;
    std::string group_name;
};

// Who besides the owner and root may change a path.
struct Exposure {
    bool foreign_owner = false;  // owned by neither the running user nor root
    bool group_writable = false;
    bool others_writable = false;
};

// The exposure of facts to a process running as user running.  Group
// and others' write bits of "./" and of a plug-in directory count only
// without the sticky bit; those of data/ count with it too, since anyone
// may then put a registry file there where there is none.
Exposure ExposureOf(const PathFacts& facts, uid_t running);

// The line --check prints for facts, newline included, or "" when only
// the owner and root can change the path.
std::string CheckLine(const PathFacts& facts, uid_t running);

// The start-up's one line for data/ and data/plakor.dat, newline
// included, or "" when neither is writable by others nor owned by another
// user.  Group write bits are left to --check.
std::string StartupLine(const std::vector<PathFacts>& data_paths, uid_t running);

// The directories a plug-in at path is found through, nearest first:
// each directory of the path, then the directory a relative path starts
// from ("./").  Each ends in '/'.
std::vector<std::string> DirectoriesOnPath(const std::string& path);

// Prints a CheckLine for data/, data/plakor.dat, "./", and each of plugins
// (the paths of the records that load) and the directories on its path,
// each path once, in that order.  Returns how many lines it printed.
std::size_t ReportWhoCanChangeLoads(std::FILE* out, const std::vector<std::string>& plugins);

// Prints the StartupLine of the current directory's data/ on err.
void WarnWhoCanChangeData(std::FILE* err);

}  // namespace console

// Whether a plug-in file will open in a host, decided before the host
// loads it and without running any of its code: the file is read through
// the seam and judged by the rules of the dynamic loader (glibc's, as on
// Debian 12), as dlopen(path, RTLD_NOW) in the host would apply them.
// Every library is read once per LoadChecker, so checking many plug-ins
// costs about what reading their distinct libraries costs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys_calls.h"

namespace plakor {

// The kind of object this host's loader takes, and where it looks.
struct LoadTarget {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;
    std::int32_t cache_flags = 0;           // the loader cache's flags of this kind
    std::vector<std::string> default_dirs;  // searched last, in order
    std::string lib;                        // what $LIB stands for
    std::uint64_t page_size = 4096;
    std::uint64_t header_size = 0;          // the size of this kind's ELF header
    std::string interpreter;                // the dynamic loader's own file
};

// The target this library was built for.
LoadTarget HostLoadTarget();

// The settings of a check, read where the library reads settings.
struct LoadSettings {
    bool has_library_path = false;
    std::string library_path;  // LD_LIBRARY_PATH
    std::string cwd;           // the directory that relative paths start from
    std::string platform;      // what $PLATFORM stands for
    // Subdirectories tried in each search directory before the directory
    // itself, each ending in '/' ("glibc-hwcaps/x86-64-v3/", "tls/").
    std::vector<std::string> hwcap_subdirs;
    std::string cache_path = "/etc/ld.so.cache";
};

// The process a plug-in is to open in.
struct LoadHost {
    enum class Kind {
        kUnknown,  // any host: the loader alone is there; what no library
                   // provides, the host must
        kProgram,  // the program at program, started with its dependencies
        kProcess,  // a running process: program and the objects it has loaded
    };
    Kind kind = Kind::kUnknown;
    std::string program;         // the host program's file
    std::string program_origin;  // its directory, links followed ($ORIGIN)
    std::vector<std::string> loaded;  // kProcess: the names of its loaded objects
};

enum class LoadOutcome {
    kOpens,
    kOpensIfHostProvides,  // the host must define host_symbols
    kWillNotOpen,
};

struct LoadVerdict {
    LoadOutcome outcome = LoadOutcome::kOpens;
    std::string reason;                     // for kWillNotOpen
    std::vector<std::string> host_symbols;  // for kOpensIfHostProvides
    std::vector<std::string> warnings;
};

class LoadChecker {
public:
    LoadChecker(SysCalls& sys, LoadSettings settings, LoadHost host,
                LoadTarget target = HostLoadTarget());
    ~LoadChecker();
    LoadChecker(const LoadChecker&) = delete;
    LoadChecker& operator=(const LoadChecker&) = delete;

    // What keeps a host program named (kProgram) from starting ("" when
    // nothing): its file cannot be read, or a library it needs is not found.
    const std::string& HostProblem() const;

    // The verdict on dlopen(path, RTLD_NOW) in the host.
    LoadVerdict Check(const std::string& path);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace plakor

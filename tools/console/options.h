// The console's command-line options.
#pragma once

#include <string>
#include <vector>

namespace console {

struct Options {
    std::vector<std::string> directories;  // -C, entered in order
    std::vector<std::string> commands;     // -c, run in order
    std::vector<std::string> files;        // -f: at most one script file
    std::vector<std::string> imports;      // --import: at most one text
    std::vector<std::string> sources;      // --from: at most one registry file
    std::vector<std::string> hosts;        // --host: with --check, at most one
    bool check = false;
    bool export_registry = false;  // --export
    bool edit = false;             // --edit: change the registry in an editor
    bool dry_run = false;          // with --import: change nothing
    bool allow_empty = false;      // with --import, --edit: a text may empty the registry
    bool strict = false;  // with --check: fail when a file will not open, or others
                          // can change what loads
    bool bail = false;   // stop at the first failing command
    bool echo = false;   // print each command before its result
    bool help = false;
    bool version = false;
};

// Fills *options from argv; false with *error set on a usage mistake.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
std::string UsageText();

}  // namespace console

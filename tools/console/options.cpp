#include "options.h"

#include <cstring>

namespace console {

namespace {

// Walks argv, handing out option values given separately or attached.
class ArgCursor {
public:
    ArgCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Done() const { return index_ >= argc_; }
    const char* Next() { return argv_[index_++]; }

    // The value of a short option: "-Cdir" or "-C dir".
    bool ShortValue(const char* arg, std::string* value) {
        if (arg[2] != '\0') {
            *value = arg + 2;
            return true;
        }
        return SeparateValue(value);
    }

    // The value of a long option: "--name=value" or "--name value".
    bool LongValue(const char* arg, std::size_t name_len, std::string* value) {
        if (arg[name_len] == '=') {
            *value = arg + name_len + 1;
            return true;
        }
        return SeparateValue(value);
    }

private:
    bool SeparateValue(std::string* value) {
        if (Done()) return false;
        *value = Next();
        return true;
    }

    int argc_;
    char** argv_;
    int index_ = 1;
};

struct Flag {
    const char* name;
    bool Options::*member;
};

constexpr Flag kFlags[] = {
    {"--bail", &Options::bail},
    {"--check", &Options::check},
    {"--dry-run", &Options::dry_run},
    {"--echo", &Options::echo},
    {"--export", &Options::export_registry},
    {"--help", &Options::help},
    {"--strict", &Options::strict},
    {"-h", &Options::help},
    {"--version", &Options::version},
};

// Matches "--name" alone or followed by "=value".
bool IsLong(const char* arg, const char* name) {
    std::size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

bool TakeValued(ArgCursor& args, const char* arg, std::vector<std::string>* into,
                std::string* error) {
    std::string value;
    bool is_short = arg[1] != '-';
    bool ok = is_short ? args.ShortValue(arg, &value)
                       : args.LongValue(arg, std::strcspn(arg, "="), &value);
    if (!ok) {
        *error = std::string("option '") + arg + "' needs a value";
        return false;
    }
    into->push_back(value);
    return true;
}

bool TakeOne(ArgCursor& args, const char* arg, Options* options,
             std::string* error) {
    if (std::strncmp(arg, "-C", 2) == 0 || IsLong(arg, "--directory"))
        return TakeValued(args, arg, &options->directories, error);
    if (std::strncmp(arg, "-c", 2) == 0 || IsLong(arg, "--command"))
        return TakeValued(args, arg, &options->commands, error);
    if (std::strncmp(arg, "-f", 2) == 0 || IsLong(arg, "--file"))
        return TakeValued(args, arg, &options->files, error);
    if (IsLong(arg, "--import")) return TakeValued(args, arg, &options->imports, error);
    if (IsLong(arg, "--host")) return TakeValued(args, arg, &options->hosts, error);
    for (const Flag& flag : kFlags) {
        if (std::strcmp(arg, flag.name) != 0) continue;
        options->*flag.member = true;
        return true;
    }
    *error = arg[0] == '-' ? std::string("unknown option '") + arg + "'"
                           : std::string("unexpected argument '") + arg + "'";
    return false;
}

// --export and --import run no commands and go with -C alone.
bool TransferFits(const Options& options, std::string* error) {
    const bool importing = !options.imports.empty();
    if (options.dry_run && !importing) {
        *error = "--dry-run goes with --import";
        return false;
    }
    if (!importing && !options.export_registry) return true;
    if (options.imports.size() > 1 || (importing && options.export_registry)) {
        *error = "give one of --export and --import FILE, once";
        return false;
    }
    if (options.check || !options.commands.empty() || !options.files.empty() ||
        options.bail || options.echo) {
        *error = "--export and --import run no commands: leave out -c, -f, --check, --bail "
                 "and --echo";
        return false;
    }
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    ArgCursor args(argc, argv);
    while (!args.Done())
        if (!TakeOne(args, args.Next(), options, error)) return false;
    if (!TransferFits(*options, error)) return false;
    if (options->check && (!options->commands.empty() || !options->files.empty())) {
        *error = "--check runs no commands: leave out -c and -f";
        return false;
    }
    if (options->strict && !options->check) {
        *error = "--strict goes with --check";
        return false;
    }
    if (options->hosts.size() > 1 || (!options->hosts.empty() && !options->check)) {
        *error = "--host goes with --check, once";
        return false;
    }
    if (options->files.size() > 1 || (!options->files.empty() && !options->commands.empty())) {
        *error = "give one script: a single -f, or -c commands";
        return false;
    }
    return true;
}

std::string UsageText() {
    return "Usage: plakor-console [-C DIR]... [--bail] [--echo] [-c COMMAND]...\n"
           "       plakor-console [-C DIR]... [--bail] [--echo] -f FILE\n"
           "       plakor-console [-C DIR]... --check [--strict] [--host PROGRAM]\n"
           "       plakor-console [-C DIR]... --export\n"
           "       plakor-console [-C DIR]... --import FILE [--dry-run]\n"
           "Operator console of the plug-in registry kept in data/plakor.dat.\n"
           "\n"
           "At a terminal it prompts for commands, with line editing and history\n"
           "where it was built with libedit; otherwise it runs the commands read\n"
           "from standard input.  Type ? for the commands, quit or exit to leave.\n"
           "\n"
           "  -C, --directory=DIR  work on the registry of DIR (default: the current\n"
           "                       directory); several are taken in turn, as by make\n"
           "  -c, --command=CMD    run CMD instead of reading standard input; may be\n"
           "                       given several times\n"
           "  -f, --file=FILE      run the commands of FILE instead of standard input\n"
           "      --bail           stop at the first command that fails\n"
           "      --echo           print each command before its result\n"
           "      --check          report whether data/plakor.dat loads whole, and\n"
           "                       why each dropped record is dropped, and who besides\n"
           "                       the owner and root can change what a host loads,\n"
           "                       and whether the loader will open each plug-in file\n"
           "                       and why not; changes nothing\n"
           "      --strict         with --check, exit 1 also when a plug-in file will\n"
           "                       not open, or anyone but the owner and root can\n"
           "                       change what a host loads\n"
           "      --host=PROGRAM   with --check, judge the files as loaded by PROGRAM,\n"
           "                       with its libraries and the symbols it exports\n"
           "      --export         write the registry as text on standard output\n"
           "      --import=FILE    make the registry exactly the records of FILE, a\n"
           "                       text as --export writes it (- for standard input);\n"
           "                       every line is checked first, and a bad one changes\n"
           "                       nothing\n"
           "      --dry-run        with --import, say what would be added, changed and\n"
           "                       removed, and change nothing\n"
           "  -h, --help           show this help and exit\n"
           "      --version        show the version and exit\n"
           "\n"
           "Exit status: 0 when every command succeeded (a command whose arguments\n"
           "were rejected with a message fails); at a terminal, 0 on quit or end of\n"
"input; with --check, 0 when the whole file loads (and, with --strict, every\n"
           "plug-in file opens and no one else can change what a host loads); with\n"
           "--export and --import, 0\n"
           "when done; 1 otherwise; 2 for a\n"
           "mistake in the options.  History is kept in $XDG_STATE_HOME/plakor/history\n"
           "(PLAKOR_HISTORY names another file; empty keeps none).\n"
           "The cipher keys come from PLAKOR_STRING_KEY, PLAKOR_INT_KEY and\n"
           "PLAKOR_COUNT_KEY, as for every host of the library.\n";
}

}  // namespace console

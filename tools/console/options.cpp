#include "options.h"

#include <cstring>

namespace console {

namespace {

// Walks argv, handing out option values given separately or attached.
class ArgCursor {
public:
    ArgCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Done() const { return index_ >= argc_; }
    // Done() must be false, since the bound is not checked here. A word handed out is consumed, so
    // it serves either as an option or as the value of the one before it.
    const char* Next() { return argv_[index_++]; }

    // The value of a short option: "-Cdir" or "-C dir".
    bool ShortValue(const char* arg, std::string* value) {
        // The caller has matched two characters, so arg[2] exists, if only as the terminator that
        // means the value is the next word.
        if (arg[2] != '\0') {
            *value = arg + 2;
            return true;
        }
        return SeparateValue(value);
    }

    // The value of a long option: "--name=value" or "--name value".
    bool LongValue(const char* arg, std::size_t name_len, std::string* value) {
        // name_len is the offset of the first '=', or of the terminator when there is none.
        // "--file=a=b" has 6 and yields "a=b"; "--file=" yields an empty value and leaves the next
        // word alone.
        if (arg[name_len] == '=') {
            *value = arg + name_len + 1;
            return true;
        }
        return SeparateValue(value);
    }

private:
    bool SeparateValue(std::string* value) {
        // Only the end of argv fails here. The next word is taken whatever it looks like, so "-c
        // --check" makes "--check" the command.
        if (Done()) return false;
        *value = Next();
        return true;
    }

    int argc_;
    char** argv_;
    // Starts past argv[0], the program name. With an argc of 0, Done() is true at once.
    int index_ = 1;
};

// Ties a spelling to the bool it sets; the pointer to member lets one loop in TakeOne serve the
// whole table.
struct Flag {
    const char* name;
    bool Options::*member;
};

constexpr Flag kFlags[] = {
    {"--allow-empty", &Options::allow_empty},
    {"--bail", &Options::bail},
    {"--check", &Options::check},
    {"--dry-run", &Options::dry_run},
    {"--echo", &Options::echo},
    {"--edit", &Options::edit},
    {"--export", &Options::export_registry},
    {"--help", &Options::help},
    {"--strict", &Options::strict},
    {"-h", &Options::help},
    {"--version", &Options::version},
};

// Matches "--name" alone or followed by "=value".
bool IsLong(const char* arg, const char* name) {
    std::size_t n = std::strlen(name);
    // The character after the name must end it: "--files" passes strncmp against "--file" but has
    // 's' at arg[6], so it is no match.
    return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

bool TakeValued(ArgCursor& args, const char* arg, std::vector<std::string>* into,
                std::string* error) {
    std::string value;
    // TakeOne has already recognised arg, so a look at its second character is enough to tell "-f"
    // from "--file".
    bool is_short = arg[1] != '-';
    bool ok = is_short ? args.ShortValue(arg, &value)
                       : args.LongValue(arg, std::strcspn(arg, "="), &value);
    if (!ok) {
        *error = std::string("option '") + arg + "' needs a value";
        return false;
    }
    // Repeats are appended without complaint; limits on their number are enforced after the whole
    // of argv is read.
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
    if (IsLong(arg, "--from")) return TakeValued(args, arg, &options->sources, error);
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

// How many of the commands that run no script are asked for: --export,
// --import, --edit, --check.
int TransfersAsked(const Options& options) {
    return (options.export_registry ? 1 : 0) + (options.imports.empty() ? 0 : 1) +
           (options.edit ? 1 : 0) + (options.check ? 1 : 0);
}

// The options that go with one other alone.
bool CompanionsFit(const Options& options, std::string* error) {
    const bool importing = !options.imports.empty();
    if (options.dry_run && !importing) {
        *error = "--dry-run goes with --import";
    } else if (options.allow_empty && !importing && !options.edit) {
        *error = "--allow-empty goes with --import and --edit";
    } else if (!options.sources.empty() && !options.export_registry) {
        *error = "--from goes with --export";
    } else if (options.sources.size() > 1 || options.imports.size() > 1) {
        *error = "give --import FILE and --from FILE once each";
    } else {
        return true;
    }
    return false;
}

// --export, --import, --edit and --check run no commands, and go with -C alone.
bool TransferFits(const Options& options, std::string* error) {
    if (!CompanionsFit(options, error)) return false;
    if (TransfersAsked(options) == 0) return true;
    if (TransfersAsked(options) > 1) {
        *error = "give one of --export, --import FILE, --edit and --check";
        return false;
    }
    if (!options.commands.empty() || !options.files.empty() || options.bail || options.echo) {
        *error = "--export, --import, --edit and --check run no commands: leave out -c, -f, "
                 "--bail and --echo";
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
           "       plakor-console [-C DIR]... --export [--from FILE]\n"
           "       plakor-console [-C DIR]... --import FILE [--dry-run] [--allow-empty]\n"
           "       plakor-console [-C DIR]... --edit [--allow-empty]\n"
           "Operator console of the plug-in registry kept in data/plakor.dat.\n"
           "\n"
           "At a terminal it prompts for commands, with line editing and history\n"
           "where it was built with libedit; otherwise it runs the commands read\n"
           "from standard input.  Type ? for the commands, quit or exit to leave.\n"
           "\n"
           "  -C, --directory=DIR  work on the registry of DIR (default: the current\n"
           "                       directory); several are taken in turn, as by make;\n"
           "                       FILE names are taken relative to it\n"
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
           "      --from=FILE      with --export, write the records of the registry\n"
           "                       file FILE instead, such as a kept copy\n"
           "                       data/plakor.dat.kept-N\n"
           "      --import=FILE    make the registry exactly the records of FILE, a\n"
           "                       text as --export writes it (- for standard input);\n"
           "                       every line is checked first, and a bad one, or a\n"
           "                       text without its end line, changes nothing\n"
           "      --dry-run        with --import, say what would be added, changed and\n"
           "                       removed, or why the import would fail; change nothing\n"
           "      --allow-empty    with --import or --edit, let a text of no records\n"
           "                       empty the registry\n"
           "      --edit           change the registry in an editor ($VISUAL, $EDITOR):\n"
           "                       its text is checked as --import checks it, and\n"
           "                       installed when the registry did not change meanwhile\n"
           "  -h, --help           show this help and exit\n"
           "      --version        show the version and exit\n"
           "\n"
           "Exit status: 0 when every command succeeded (a command whose arguments\n"
           "were rejected with a message fails); at a terminal, 0 on quit or end of\n"
           "input; with --check, 0 when the whole file loads (and, with --strict, every\n"
           "plug-in file opens and no one else can change what a host loads); with\n"
           "--export, --import and --edit, 0 when done; with --dry-run, 0 when the\n"
           "import would change nothing and 3 when it would change the registry;\n"
           "1 otherwise; 2 for a\n"
           "mistake in the options.  History is kept in $XDG_STATE_HOME/plakor/history\n"
           "(PLAKOR_HISTORY names another file; empty keeps none).\n"
           "The cipher keys come from PLAKOR_STRING_KEY, PLAKOR_INT_KEY and\n"
           "PLAKOR_COUNT_KEY, as for every host of the library; PLAKOR_LOCK_TIMEOUT_MS\n"
           "sets how long a change waits for another process's lock.\n";
}

}  // namespace console

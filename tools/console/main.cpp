// plakor-console: the operator console of the plug-in registry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "check.h"
#include "edit.h"
#include "export_import.h"
#include "interrupt.h"
#include "line_source.h"
#include "load_report.h"
#include "options.h"
#include "permissions.h"
#include "plakor.h"
#include "session.h"
#include "shown_path.h"
#include "startup.h"

namespace {

constexpr const char* kProgram = "plakor-console";
constexpr const char* kPrompt = "plakor> ";
constexpr int kUsageError = 2;

void PrintVersion() {
    std::printf("%s %s\n", kProgram, PLAKOR_CONSOLE_VERSION);
    std::printf("Line editing: %s.\n",
                console::HasLineEditing() ? "libedit" : "none (plain line reading)");
    std::printf("License: MIT.\n");
}

// Each chdir starts from where the one before ended, so the relative directories a and b lead to
// a/b.
bool EnterDirectories(const console::Options& options) {
    for (const std::string& dir : options.directories) {
        if (chdir(dir.c_str()) == 0) continue;
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, dir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Where the history of interactive sessions is kept; empty for nowhere.
std::string HistoryFile() {
    // A variable that is set but empty is returned as it is, which turns the history off instead
    // of falling back to the places below.
    if (const char* chosen = std::getenv("PLAKOR_HISTORY")) return chosen;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG convention asks, and HOME is tried next.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/plakor/history";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.local/state/plakor/history";
}

// Runs the lines of source; false when the run must end at once (a
// failed write, a failed read).
bool RunLines(console::Session& session, console::LineSource& source, const char* name,
              bool bail) {
    using Status = console::LineSource::Status;
    using Next = console::Session::Next;
    std::string line;
    std::size_t number = 0;
    for (;;) {
        Status status = source.Read(&line);
        if (status == Status::kEnd) return true;
        // A dropped line takes no number, so number counts only the lines that reach the session.
        if (status == Status::kInterrupted) continue;
        if (status == Status::kReadError) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, name, std::strerror(errno));
            return false;
        }
        ++number;
        // Lines that cannot be run still go to the session under a number of their own, which
        // keeps the numbers of later lines in step with the input.
        Next next = status == Status::kTooLong   ? session.RejectTooLong(number)
                    : status == Status::kNulByte ? session.RejectNulByte(number)
                                                 : session.Run(line, number);
        if (next == Next::kWriteFailed || next == Next::kStopped) return false;
        if (next == Next::kQuit) return true;
        // Stopping on a failed command is still an orderly end, hence true; RunConsole learns of
        // the failure from the session.
        if (bail && session.LastFailed()) return true;
    }
}

bool RunAtTerminal(console::Session& session) {
    console::CatchInterrupts();
    std::unique_ptr<console::LineSource> source =
        console::MakeEditReader(kProgram, kPrompt, HistoryFile());
    const bool editing = source != nullptr;
    if (!editing) source = console::MakePlainReader(STDIN_FILENO, kPrompt);
    char cwd[4096];
    const int records = console::LoadedCount();
    std::printf("%s %s on %s: %d record%s loaded, line editing %s; type ? for help, quit to "
                "leave.\n", kProgram, PLAKOR_CONSOLE_VERSION, getcwd(cwd, sizeof cwd) ? cwd : ".",
                records, records == 1 ? "" : "s", editing ? "on" : "off");
    std::fflush(stdout);
    console::WarnAtStart(stderr);
    return RunLines(session, *source, "<terminal>", false);
}

bool RunCommands(console::Session& session, const console::Options& options) {
    std::size_t number = 0;
    for (const std::string& command : options.commands) {
        console::Session::Next next = session.Run(command, ++number);
        if (next == console::Session::Next::kWriteFailed ||
            next == console::Session::Next::kStopped)
            return false;
        if (next == console::Session::Next::kQuit) return true;
        if (options.bail && session.LastFailed()) return true;
    }
    return true;
}

bool RunScriptFile(console::Session& session, const console::Options& options) {
    const std::string& path = options.files.front();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", kProgram,
                     console::Shown(path).c_str(), std::strerror(errno));
        return false;
    }
    std::unique_ptr<console::LineSource> script = console::MakePlainReader(fd, nullptr);
    bool finished = RunLines(session, *script, path.c_str(), options.bail);
    close(fd);
    return finished;
}

// Commands take precedence over a file, and a file over standard input. Without either, the
// session is interactive only at a terminal.
console::Mode ModeOf(const console::Options& options, bool at_terminal) {
    if (!options.commands.empty()) return console::Mode::kCommands;
    if (!options.files.empty() || !at_terminal) return console::Mode::kScript;
    return console::Mode::kInteractive;
}

int RunConsole(const console::Options& options) {
    if (!console::StartRegistry(stderr)) return 1;
    // Both ends must be terminals. With the output sent to a pipe, even lines typed at the
    // keyboard are run as a script, without a prompt.
    bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    console::Mode mode = ModeOf(options, at_terminal);
    std::string source = options.files.empty() ? "<stdin>" : options.files.front();
    console::Session session(mode, source, options.echo, stdout, stderr);
    bool finished = true;
    // The interactive run gives these warnings itself, after its banner.
    if (mode != console::Mode::kInteractive) console::WarnAtStart(stderr);
    if (mode == console::Mode::kCommands) {
        finished = RunCommands(session, options);
    } else if (!options.files.empty()) {
        finished = RunScriptFile(session, options);
    } else if (mode == console::Mode::kInteractive) {
        finished = RunAtTerminal(session);
    } else {
        std::unique_ptr<console::LineSource> script =
            console::MakePlainReader(STDIN_FILENO, nullptr);
        finished = RunLines(session, *script, "<stdin>", options.bail);
    }
    // Each mode comes through here once the registry has been started, also when its run was cut
    // short.
    plakor_deinit();
    // Finish stands first so that the short-circuit cannot skip it when the run has already
    // failed.
    if (!session.Finish() || !finished) return 1;
    // An operator at a terminal saw each failure as it came.
    if (mode == console::Mode::kInteractive) return 0;
    // For scripts and commands a failed command shows in the exit status even when the run reached
    // its end.
    return session.AllSucceeded() ? 0 : 1;
}

// False, and said on standard error, when standard output lost a write.
bool OutputFlushed() {
    // The error flag outlives the write that set it, so a last flush that succeeds does not hide
    // text lost earlier.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram, std::strerror(errno));
    return false;
}

int RunCheck(bool strict, const std::string& host) {
    console::LoadReport files(host, stderr);
    if (!files.HostProblem().empty()) {
        std::fprintf(stderr, "%s: --host: %s\n", kProgram, files.HostProblem().c_str());
        return 1;
    }
    std::vector<std::string> plugins;
    int result = console::CheckRegistryFile(
        stdout, stderr, &plugins,
        [&files](std::FILE* out, const std::string& path, std::size_t i, std::size_t n) {
            files.Report(out, path, i, n);
        });
    files.PrintSummary(stdout);
    std::size_t findings = console::ReportWhoCanChangeLoads(stdout, plugins);
    if (strict && (findings > 0 || files.will_not_open() > 0)) result = 1;
    return OutputFlushed() ? result : 1;
}

// The host program named relative to the directory the console started in.
std::string HostPath(const console::Options& options) {
    if (options.hosts.empty() || options.hosts.front().empty()) return "";
    const std::string& host = options.hosts.front();
    if (host[0] == '/') return host;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + host : host;
}

}  // namespace

int main(int argc, char** argv) {
    console::Options options;
    std::string error;
    if (!console::ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                     error.c_str(), kProgram);
        return kUsageError;
    }
    if (options.help) {
        std::fputs(console::UsageText().c_str(), stdout);
        return OutputFlushed() ? 0 : 1;
    }
    if (options.version) {
        PrintVersion();
        return OutputFlushed() ? 0 : 1;
    }
    const std::string host = HostPath(options);
    if (!EnterDirectories(options)) return 1;
    console::SetStartDirectories(options.directories);
    try {
        if (options.check) return RunCheck(options.strict, host);
        if (options.export_registry && !options.sources.empty())
            return console::RunExportFrom(options.sources.front(), stdout, stderr);
        if (options.export_registry) return console::RunExport(stdout, stderr);
        if (options.edit) return console::RunEdit(options.allow_empty, stdout, stderr);
        if (!options.imports.empty()) {
            console::ImportRequest request;
            request.path = options.imports.front();
            request.dry_run = options.dry_run;
            request.allow_empty = options.allow_empty;
            return console::RunImport(request, stdout, stderr);
        }
        return RunConsole(options);
    } catch (const std::bad_alloc&) {
        // stderr is unbuffered: saying so needs no memory.
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return 1;
    }
}

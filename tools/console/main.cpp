// plakor-console: the operator console of the plug-in registry.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "interrupt.h"
#include "line_source.h"
#include "options.h"
#include "plakor.h"
#include "session.h"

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

bool EnterDirectories(const console::Options& options) {
    for (const std::string& dir : options.directories) {
        if (chdir(dir.c_str()) == 0) continue;
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, dir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void RunLines(console::Session& session, console::LineSource& source) {
    std::string line;
    for (;;) {
        console::LineSource::Status status = source.Read(&line);
        if (status == console::LineSource::Status::kEnd) return;
        if (status == console::LineSource::Status::kLine && !session.Run(line)) return;
    }
}

void RunAtTerminal(console::Session& session) {
    console::CatchInterrupts();
    char cwd[4096];
    std::printf("%s %s on %s: type ? for help, quit to leave.\n", kProgram,
                PLAKOR_CONSOLE_VERSION, getcwd(cwd, sizeof cwd) ? cwd : ".");
    std::unique_ptr<console::LineSource> source = console::MakeEditReader(kProgram, kPrompt);
    if (source == nullptr) source = console::MakePlainReader(STDIN_FILENO, kPrompt);
    RunLines(session, *source);
}

void RunCommands(console::Session& session, const console::Options& options) {
    for (const std::string& command : options.commands)
        if (!session.Run(command)) return;
}

int RunConsole(const console::Options& options) {
    int started = plakor_init();
    if (started != 0) {
        std::fprintf(stderr, "%s: cannot start the registry: error %d: %s\n", kProgram,
                     started, plakor_error_text(started));
        return 1;
    }
    console::Session session(stdout, stderr);
    if (!options.commands.empty()) {
        RunCommands(session, options);
    } else if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        RunAtTerminal(session);
    } else {
        std::unique_ptr<console::LineSource> script =
            console::MakePlainReader(STDIN_FILENO, nullptr);
        RunLines(session, *script);
    }
    plakor_deinit();
    return session.AllSucceeded() ? 0 : 1;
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
        return 0;
    }
    if (options.version) {
        PrintVersion();
        return 0;
    }
    if (!EnterDirectories(options)) return 1;
    if (options.check) return console::CheckRegistryFile(stdout, stderr);
    return RunConsole(options);
}

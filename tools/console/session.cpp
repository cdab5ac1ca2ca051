#include "session.h"

#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "escape.h"
#include "line_source.h"
#include "lock_wait.h"
#include "plakor.h"

namespace console {

namespace {

// Room for every message; only listings are longer.
constexpr std::size_t kInitialText = 64 * 1024;
constexpr const char* kProgram = "plakor-console";

bool IsLeaveWord(const std::string& line) {
    return strcasecmp(line.c_str(), "quit") == 0 ||
           strcasecmp(line.c_str(), "exit") == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Keeps signals from breaking into a save: the console's own SIGINT
// handler and libedit's (resize, Ctrl-Z, hang-up...) do not restart
// system calls, and the library cannot repeat an interrupted close (the
// descriptor may be gone), so such a close would fail the save.
// The signals are taken when the call is done.  A SIGINT or SIGTERM held
// while a change waits for another process's lock ends that wait (the
// library sees it pending, and returns ERR_BUSY).
class InterruptsHeld {
public:
    InterruptsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGHUP, SIGTERM,
                           SIGALRM})
            sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~InterruptsHeld() {
        sigset_t pending;
        sigpending(&pending);
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        // Caught, it would drop the next line; left to its default, it
        // ends a script now that the save is done.
        if (sigismember(&pending, SIGINT) == 1 && current.sa_handler != SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGINT, &ignore, nullptr);  // discards the pending one
            sigprocmask(SIG_SETMASK, &previous_, nullptr);
            sigaction(SIGINT, &current, nullptr);
            return;
        }
        sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // Takes a SIGINT or SIGTERM held since the call began, which the
    // library answered by ending its wait for the registry lock: the
    // signal, or 0 when none is pending.
    int TakeStop() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        const struct timespec now {};
        int signal = sigtimedwait(&stops, nullptr, &now);
        return signal > 0 ? signal : 0;
    }

private:
    sigset_t previous_;
};

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string PromptHint(const std::string& command, int result) {
    if (result == ERR_INVALID_COMMAND) return "type ? for the list of commands";
    if (result != ERR_INVALID_PARAM) return "";
    const std::string word = Lower(command.substr(0, command.find_first_of(" \t")));
    if (word == "add")
        return "the form is add KIND,PATH, as in add 0,plugins/camera.so (KIND 0 vision, "
               "1 motor, 2 robot); add ? tells more";
    if (word == "update")
        return "the form is update ID,KIND,PATH, as in update 6001,1,plugins/arm.so; "
               "update ? tells more";
    if (word == "del") return "the form is del ID, as in del 6001; del ? tells more";
    if (word == "dir") return "the form is dir, dir KIND (0, 1 or 2) or dir ID; dir ? tells more";
    return "";
}

std::string Trim(const std::string& line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && IsBlank(line[begin])) ++begin;
    while (end > begin && IsBlank(line[end - 1])) --end;
    return line.substr(begin, end - begin);
}

Session::Session(Mode mode, std::string source, bool echo, std::FILE* out, std::FILE* err)
    : mode_(mode), source_(std::move(source)), echo_(echo), out_(out), err_(err),
      text_(kInitialText) {}

Session::Next Session::Run(const std::string& line, std::size_t number) {
    last_failed_ = false;
    std::string command = Trim(line);
    if (command.empty() || command[0] == '#') return Next::kGoOn;
    if (echo_) {
        std::string echoed = plakor::Escaped(command.c_str()) + "\n";
        if (!Write(out_, echoed.data(), echoed.size())) return Next::kWriteFailed;
    }
    if (IsLeaveWord(command)) return Next::kQuit;
    if (command.size() > kMaxCommandLength) return RejectTooLong(number);
    if (command.find('\0') != std::string::npos) return RejectNulByte(number);
    std::size_t length = 0;
    int status = 0;
    int result = Execute(command, &length, &status);
    if (stopped_by_ != 0) return Stop(number);
    // The library's texts hold no control bytes but their newlines.
    if (!Write(out_, text_.data(), length)) return Next::kWriteFailed;
    if (status == 0) return Next::kGoOn;
    // At a terminal the message of a rejection speaks for itself.
    if (result == 0 && mode_ == Mode::kInteractive) {
        last_failed_ = true;
        all_succeeded_ = false;
        return Next::kGoOn;
    }
    Next next = Fail(number, status, nullptr);
    std::string hint = mode_ == Mode::kInteractive ? PromptHint(command, result) : "";
    if (next == Next::kGoOn && !hint.empty()) {
        hint = "(" + hint + ")\n";
        if (!Write(err_, hint.data(), hint.size())) return Next::kWriteFailed;
    }
    return next;
}

// SIGTERM ends the run; SIGINT only the line at a terminal.
Session::Next Session::Stop(std::size_t number) {
    const int signal = stopped_by_;
    stopped_by_ = 0;
    if (signal == SIGINT) EndInterruptedLine(err_);
    const char* detail =
        signal == SIGTERM ? "SIGTERM while waiting for the registry lock: the change was not made"
                          : "SIGINT while waiting for the registry lock: the change was not made";
    if (Fail(number, ERR_BUSY, detail) == Next::kWriteFailed) return Next::kWriteFailed;
    if (signal == SIGINT && mode_ == Mode::kInteractive) return Next::kGoOn;
    return Next::kStopped;
}

Session::Next Session::RejectTooLong(std::size_t number) {
    return Fail(number, ERR_INVALID_PARAM, "the line is longer than 255 characters");
}

Session::Next Session::RejectNulByte(std::size_t number) {
    return Fail(number, ERR_INVALID_PARAM, "the line holds a NUL byte");
}

Session::Next Session::Fail(std::size_t number, int code, const char* detail) {
    last_failed_ = true;
    all_succeeded_ = false;
    std::string prefix;
    if (mode_ == Mode::kCommands)
        prefix = std::string(kProgram) + ":-c:" + std::to_string(number) + ": ";
    else if (mode_ == Mode::kScript)
        prefix = std::string(kProgram) + ":" + source_ + ":" + std::to_string(number) + ": ";
    std::string message = prefix + "error " + std::to_string(code) + ": " +
                          plakor_error_text(code);
    if (detail != nullptr) message += std::string(" (") + detail + ")";
    message += "\n";
    // Output first, so that the error follows the text it is about.
    if (!Write(out_, nullptr, 0) || !Write(err_, message.data(), message.size()))
        return Next::kWriteFailed;
    return Next::kGoOn;
}

// Writes and flushes; the first failure is reported on standard error
// (when that is not the stream that failed) and ends the run.
bool Session::Write(std::FILE* stream, const char* data, std::size_t size) {
    if (write_failed_) return false;
    bool ok = (size == 0 || std::fwrite(data, 1, size, stream) == size) &&
              std::fflush(stream) == 0;
    if (ok) return true;
    int error = errno;
    write_failed_ = true;
    all_succeeded_ = false;
    if (stream != err_) {
        std::fprintf(err_, "%s: cannot write the output: %s\n", kProgram,
                     std::strerror(error));
        std::fflush(err_);
    }
    return false;
}

bool Session::Finish() {
    return Write(out_, nullptr, 0) && Write(err_, nullptr, 0);
}

// Runs the command into text_, growing it to the size the library asks
// for.  A text longer than every message is a listing, which changes
// nothing, so running the line again is safe.
int Session::Execute(const std::string& command, std::size_t* length, int* status) {
    InterruptsHeld held;
    std::size_t needed = 0;
    int result;
    {
        LockWaitNotice notice(err_);
        result = plakor_command_status(command.c_str(), text_.data(), text_.size(), &needed,
                                       status);
    }
    while (needed > text_.size()) {
        text_.resize(needed);
        result = plakor_command_status(command.c_str(), text_.data(), text_.size(), &needed,
                                       status);
    }
    *length = needed == 0 ? 0 : needed - 1;
    if (result == ERR_BUSY) stopped_by_ = held.TakeStop();
    return result;
}

}  // namespace console

// Runs operator lines through the library and shows what they produce.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace console {

// Where lines come from, which decides how failures are reported.
enum class Mode {
    kInteractive,  // at a terminal: the message alone, and the exit status
                   // does not depend on the commands
    kCommands,     // -c: "plakor-console:-c:N: error ..." for the N-th -c
    kScript,       // a file or standard input: "plakor-console:FILE:LINE: ..."
};

class Session {
public:
    // source names the script in error lines ("<stdin>" for standard input).
    Session(Mode mode, std::string source, bool echo, std::FILE* out, std::FILE* err);

    enum class Next {
        kGoOn,
        kQuit,         // the line was "quit" or "exit"
        kWriteFailed,  // output could not be written; the run must end
        kStopped,      // a signal ended a change's wait for the lock; the
                       // run must end
    };

    // Runs line number `number` of the source.
    Next Run(const std::string& line, std::size_t number);

    // Reports line `number`, rejected before it could run.
    Next RejectTooLong(std::size_t number);
    Next RejectNulByte(std::size_t number);

    // True when the last line run or rejected failed.
    bool LastFailed() const { return last_failed_; }
    // True while every command run so far succeeded.
    bool AllSucceeded() const { return all_succeeded_; }
    // True once any write to the outputs failed.
    bool WriteFailed() const { return write_failed_; }

    // Flushes both outputs, reporting a failure; false when one failed.
    bool Finish();

private:
    int Execute(const std::string& command, std::size_t* length, int* status);
    Next Fail(std::size_t number, int code, const char* detail);
    Next Stop(std::size_t number);
    bool Write(std::FILE* stream, const char* data, std::size_t size);

    Mode mode_;
    std::string source_;
    bool echo_;
    std::FILE* out_;
    std::FILE* err_;
    std::vector<char> text_;
    bool all_succeeded_ = true;
    bool last_failed_ = false;
    bool write_failed_ = false;
    // The signal that ended the last call's wait for the lock, or 0.
    int stopped_by_ = 0;
};

// The console's own hint, at the prompt, for a command the library
// refused with result, or "": where to find the commands, or the form of
// the command.
std::string PromptHint(const std::string& command, int result);

// The line without the blanks (and carriage return) around it.
std::string Trim(const std::string& line);

}  // namespace console

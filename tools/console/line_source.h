// Where the console's lines come from: a script, a terminal, libedit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace console {

// The longest command line the library takes, blanks around it aside.
constexpr std::size_t kMaxCommandLength = 255;

class LineSource {
public:
    enum class Status {
        kLine,         // *line holds the next line, without its newline
        kTooLong,      // the line is longer than kMaxCommandLength; the rest
                       // of it is skipped unread by the next Read
        kNulByte,      // the line holds a NUL byte; the rest is skipped
        kInterrupted,  // Ctrl-C dropped the line being typed
        kEnd,          // end of input
        kReadError,    // input failed; errno tells why
    };

    virtual ~LineSource() = default;
    virtual Status Read(std::string* line) = 0;
};

// Lines of the file descriptor fd; with a prompt, it is written to
// standard output before each line.
std::unique_ptr<LineSource> MakePlainReader(int fd, const char* prompt);

// Line editing, history and completion on the terminal of standard input
// and output; null when the console was built without libedit or it fails
// to start.  history_file empty: no history is kept across sessions.
std::unique_ptr<LineSource> MakeEditReader(const char* program, const char* prompt,
                                           const std::string& history_file);

// True when the console was built with libedit.
bool HasLineEditing();

}  // namespace console

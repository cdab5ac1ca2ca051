// Where the console's lines come from: a script, a terminal, libedit.
#pragma once

#include <memory>
#include <string>

namespace console {

class LineSource {
public:
    enum class Status {
        kLine,         // *line holds the next line, without its newline
        kInterrupted,  // Ctrl-C dropped the line being typed
        kEnd,          // end of input
    };

    virtual ~LineSource() = default;
    virtual Status Read(std::string* line) = 0;
};

// Lines of the file descriptor fd; with a prompt, it is written to
// standard output before each line.
std::unique_ptr<LineSource> MakePlainReader(int fd, const char* prompt);

// Line editing and history on the terminal of standard input and output;
// null when the console was built without libedit or it fails to start.
std::unique_ptr<LineSource> MakeEditReader(const char* program, const char* prompt);

// True when the console was built with libedit.
bool HasLineEditing();

}  // namespace console

// Runs operator lines through the library and shows what they produce.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace console {

class Session {
public:
    Session(std::FILE* out, std::FILE* err);

    // Runs one line.  Returns false when the line is "quit" or "exit".
    bool Run(const std::string& line);

    // True while every command run so far returned 0.
    bool AllSucceeded() const { return all_succeeded_; }

private:
    int Execute(const std::string& command, std::size_t* length);

    std::FILE* out_;
    std::FILE* err_;
    std::vector<char> text_;
    bool all_succeeded_ = true;
};

// The line without the blanks (and carriage return) around it.
std::string Trim(const std::string& line);

}  // namespace console

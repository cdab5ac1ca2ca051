#include "session.h"

#include <strings.h>

#include "plakor.h"

namespace console {

namespace {

// Room for every message; only listings are longer.
constexpr std::size_t kInitialText = 64 * 1024;

bool IsLeaveWord(const std::string& line) {
    return strcasecmp(line.c_str(), "quit") == 0 ||
           strcasecmp(line.c_str(), "exit") == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Trim(const std::string& line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && IsBlank(line[begin])) ++begin;
    while (end > begin && IsBlank(line[end - 1])) --end;
    return line.substr(begin, end - begin);
}

Session::Session(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), text_(kInitialText) {}

bool Session::Run(const std::string& line) {
    std::string command = Trim(line);
    if (command.empty() || command[0] == '#') return true;
    if (IsLeaveWord(command)) return false;
    std::size_t length = 0;
    int result = Execute(command, &length);
    std::fwrite(text_.data(), 1, length, out_);
    std::fflush(out_);
    if (result < 0)
        std::fprintf(err_, "error %d: %s\n", result, plakor_error_text(result));
    if (result != 0) all_succeeded_ = false;
    return true;
}

// Runs the command into text_, growing it to the size the library asks
// for.  A text longer than every message is a listing, which changes
// nothing, so running the line again is safe.
int Session::Execute(const std::string& command, std::size_t* length) {
    std::size_t needed = 0;
    int result = plakor_command_n(command.c_str(), text_.data(), text_.size(), &needed);
    while (needed > text_.size()) {
        text_.resize(needed);
        result = plakor_command_n(command.c_str(), text_.data(), text_.size(), &needed);
    }
    *length = needed == 0 ? 0 : needed - 1;
    return result;
}

}  // namespace console

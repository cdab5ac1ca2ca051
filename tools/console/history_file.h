// The file that keeps the lines of interactive sessions: one per line,
// the newest last, at most kHistoryLines of them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace console {

constexpr std::size_t kHistoryLines = 1000;

class HistoryFile {
public:
    // path empty: nothing is read or kept.
    explicit HistoryFile(std::string path);

    // The lines kept by earlier sessions, oldest first.
    const std::deque<std::string>& Lines() const { return lines_; }

    // Appends line at once, so that a killed console keeps it; a line
    // equal to the last one is not repeated.  The file is cut back to its
    // newest kHistoryLines lines whenever it grows past them.
    void Append(const std::string& line);

private:
    void Load();
    void Rewrite();

    std::string path_;
    std::deque<std::string> lines_;
};

}  // namespace console

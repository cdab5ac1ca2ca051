// What --check says of each plug-in file the registry keeps: whether the
// host's dynamic loader will open it, and why not (load_check.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "load_check.h"

namespace console {

class LoadReport {
public:
    // host is the host program's path ("" when not named); progress goes
    // to err when it is a terminal and the check runs over a second.
    LoadReport(const std::string& host, std::FILE* err);

    // What keeps the host named from being judged; "" when nothing.
    const std::string& HostProblem() const { return checker_.HostProblem(); }

    // Prints the "  file: " lines of the kept record of path, the index-th
    // of total kept records.
    void Report(std::FILE* out, const std::string& path, std::size_t index, std::size_t total);

    // The summary line, after the records; nothing when none was kept.
    void PrintSummary(std::FILE* out) const;

    std::size_t checked() const { return checked_; }
    std::size_t will_not_open() const { return will_not_open_; }

private:
    void ShowProgress(std::size_t done, std::size_t total);

    plakor::LoadChecker checker_;
    std::FILE* err_;
    bool at_terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_shown_;
    bool progress_shown_ = false;
    std::size_t checked_ = 0;
    std::size_t will_not_open_ = 0;
    std::size_t if_host_provides_ = 0;
};

}  // namespace console

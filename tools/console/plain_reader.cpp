#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "line_source.h"

namespace console {

namespace {

class PlainReader : public LineSource {
public:
    PlainReader(int fd, const char* prompt) : fd_(fd), prompt_(prompt) {}

    Status Read(std::string* line) override {
        if (prompt_ != nullptr) {
            std::fputs(prompt_, stdout);
            std::fflush(stdout);
        }
        for (;;) {
            if (TakeLine(line)) return Status::kLine;
            Wait wait = WaitForInput(fd_);
            if (wait == Wait::kInterrupted && TakeInterrupt()) return Interrupted();
            if (wait != Wait::kReady) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return TakeLast(line) ? Status::kLine : Status::kEnd;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    bool TakeLine(std::string* line) {
        std::size_t newline = pending_.find('\n');
        if (newline == std::string::npos) return false;
        line->assign(pending_, 0, newline);
        pending_.erase(0, newline + 1);
        return true;
    }

    // A last line without its newline still counts.
    bool TakeLast(std::string* line) {
        if (pending_.empty()) return false;
        line->swap(pending_);
        pending_.clear();
        return true;
    }

    Status Interrupted() {
        pending_.clear();
        std::fputc('\n', stdout);
        return Status::kInterrupted;
    }

    int fd_;
    const char* prompt_;
    std::string pending_;
};

}  // namespace

std::unique_ptr<LineSource> MakePlainReader(int fd, const char* prompt) {
    return std::make_unique<PlainReader>(fd, prompt);
}

#ifndef PLAKOR_CONSOLE_LIBEDIT
std::unique_ptr<LineSource> MakeEditReader(const char*, const char*) {
    return nullptr;
}

bool HasLineEditing() { return false; }
#endif

}  // namespace console

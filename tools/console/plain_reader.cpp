#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "line_source.h"

namespace console {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads lines without keeping more of one than a command can use: blanks
// before the first word are dropped, blanks after it are held only until
// the next word, and a line that grows past the limit (or holds a NUL) is
// reported at once and the rest of it skipped.  A comment line is skipped
// whatever its length.
class PlainReader : public LineSource {
public:
    PlainReader(int fd, const char* prompt) : fd_(fd), prompt_(prompt) {}

    Status Read(std::string* line) override {
        if (prompt_ != nullptr && !skipping_) {
            std::fputs(prompt_, stdout);
            std::fflush(stdout);
        }
        line->clear();
        blanks_.clear();
        for (;;) {
            Status status;
            if (Scan(line, &status)) return status;
            if (!Fill(&status)) return status;
        }
    }

private:
    // Takes bytes of chunk_ into *line; true with *status once a line (or
    // a reason to reject one) is complete.
    bool Scan(std::string* line, Status* status) {
        while (next_ < filled_) {
            char c = chunk_[next_++];
            if (c == '\n') {
                bool was_skipping = skipping_;
                skipping_ = false;
                comment_ = false;
                started_line_ = false;
                blanks_overflow_ = false;
                if (was_skipping) continue;
                *status = Status::kLine;
                return true;
            }
            if (skipping_ || comment_) continue;
            started_line_ = true;
            if (c == '\0') return Reject(line, Status::kNulByte, status);
            if (IsBlank(c)) {
                if (line->empty()) continue;
                if (line->size() + blanks_.size() < kMaxCommandLength) blanks_ += c;
                else blanks_overflow_ = true;
                continue;
            }
            if (blanks_overflow_) return Reject(line, Status::kTooLong, status);
            if (line->empty() && c == '#') comment_ = true;
            *line += blanks_;
            blanks_.clear();
            *line += c;
            if (line->size() > kMaxCommandLength) return Reject(line, Status::kTooLong, status);
        }
        return false;
    }

    bool Reject(std::string* line, Status reason, Status* status) {
        line->clear();
        blanks_.clear();
        blanks_overflow_ = false;
        started_line_ = false;
        skipping_ = true;
        *status = reason;
        return true;
    }

    // Reads more input into chunk_; false with *status at the end of input,
    // an error or an interrupt.
    bool Fill(Status* status) {
        for (;;) {
            Wait wait = WaitForInput(fd_);
            if (wait == Wait::kInterrupted && TakeInterrupt()) {
                *status = Interrupted();
                return false;
            }
            if (wait != Wait::kReady) continue;
            ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                next_ = 0;
                filled_ = static_cast<std::size_t>(n);
                return true;
            }
            *status = n < 0 ? Status::kReadError : AtEnd();
            return false;
        }
    }

    // A last line without its newline still counts.
    Status AtEnd() {
        bool pending = started_line_;
        started_line_ = false;
        if (prompt_ != nullptr) std::fputc('\n', stdout);  // the shell's prompt on a row of its own
        return pending ? Status::kLine : Status::kEnd;
    }

    Status Interrupted() {
        skipping_ = false;
        comment_ = false;
        started_line_ = false;
        blanks_overflow_ = false;
        next_ = filled_;
        std::fputc('\n', stdout);
        return Status::kInterrupted;
    }

    int fd_;
    const char* prompt_;
    char chunk_[4096];
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    std::string blanks_;
    bool skipping_ = false;
    bool comment_ = false;
    bool started_line_ = false;
    bool blanks_overflow_ = false;
};

}  // namespace

std::unique_ptr<LineSource> MakePlainReader(int fd, const char* prompt) {
    return std::make_unique<PlainReader>(fd, prompt);
}

#ifndef PLAKOR_CONSOLE_LIBEDIT
std::unique_ptr<LineSource> MakeEditReader(const char*, const char*, const std::string&) {
    return nullptr;
}

bool HasLineEditing() { return false; }
#endif

}  // namespace console

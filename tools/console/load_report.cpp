#include "load_report.h"

#include <unistd.h>

#include "escape.h"
#include "load_settings.h"

namespace console {

namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

plakor::LoadHost HostOf(const std::string& path) {
    return path.empty() ? plakor::LoadHost() : plakor::ProgramHost(path);
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

LoadReport::LoadReport(const std::string& host, std::FILE* err)
    : checker_(plakor::PosixSysCalls(), plakor::LoadSettingsFromEnvironment(), HostOf(host)),
      err_(err),
      at_terminal_(isatty(fileno(err)) != 0),
      start_(std::chrono::steady_clock::now()),
      last_shown_(start_) {}

void LoadReport::Report(std::FILE* out, const std::string& path, std::size_t index,
                        std::size_t total) {
    ShowProgress(index, total);
    plakor::LoadVerdict verdict = checker_.Check(path);
    ++checked_;
    // Texts name files, which may hold any byte: escape them as paths are.
    switch (verdict.outcome) {
        case plakor::LoadOutcome::kOpens:
            std::fprintf(out, "  file: opens\n");
            break;
        case plakor::LoadOutcome::kOpensIfHostProvides:
            ++if_host_provides_;
            std::fprintf(out, "  file: opens if the host provides: %s\n",
                         plakor::Escaped(Joined(verdict.host_symbols).c_str()).c_str());
            break;
        case plakor::LoadOutcome::kWillNotOpen:
            ++will_not_open_;
            std::fprintf(out, "  file: will not open: %s\n",
                         plakor::Escaped(verdict.reason.c_str()).c_str());
            break;
    }
    for (const std::string& warning : verdict.warnings)
        std::fprintf(out, "  file: warning: %s\n", plakor::Escaped(warning.c_str()).c_str());
    if (index + 1 == total) ShowProgress(total, total);
}

void LoadReport::ShowProgress(std::size_t done, std::size_t total) {
    if (!at_terminal_) return;
    auto now = std::chrono::steady_clock::now();
    if (done == total) {
        if (progress_shown_) std::fprintf(err_, "\r\033[K");
        progress_shown_ = false;
        return;
    }
    if (now - start_ < kQuietFor || now - last_shown_ < kProgressEvery) return;
    last_shown_ = now;
    progress_shown_ = true;
    std::fprintf(err_, "\rchecking plug-in files: %zu of %zu", done, total);
    std::fflush(err_);
}

void LoadReport::PrintSummary(std::FILE* out) const {
    if (checked_ == 0) return;
    std::fprintf(out, "files: %zu of %zu kept records open", checked_ - will_not_open_,
                 checked_);
    if (if_host_provides_ > 0)
        std::fprintf(out, " (%zu only if the host provides symbols)", if_host_provides_);
    std::fprintf(out, "\n");
}

}  // namespace console

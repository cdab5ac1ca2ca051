// Runs plakor-console as a user would: through pipes, or at a terminal of
// its own.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace console_test {

// Settings put in the console's environment, as "NAME=VALUE".
using Environment = std::vector<std::string>;

struct Outcome {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Other ends for the console's standard streams than the test's pipes.
struct Streams {
    std::string input_file;    // standard input read from this file
    std::string output_file;   // standard output written to this file
    bool output_closed = false;  // standard output a pipe nobody reads
    bool ignore_sigpipe = false;
    rlim_t data_limit = 0;  // the console's RLIMIT_DATA in bytes; 0: unchanged
};

// Runs the console with args in directory cwd, standard input fed from
// input, and collects what it writes.
Outcome RunConsole(const std::vector<std::string>& args, const std::string& input,
                   const std::string& cwd = ".", const Environment& env = {},
                   const Streams& streams = {});

// The console on a pseudo-terminal of its own, driven by typing.
class Terminal {
public:
    // HOME is cwd; env adds settings (PLAKOR_HISTORY and XDG_STATE_HOME
    // are unset unless given).
    Terminal(const std::vector<std::string>& args, const std::string& cwd,
             const Environment& env = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void Type(const std::string& keys);
    // Waits until the console has taken its terminal out of canonical
    // mode, as line editing does after writing its prompt; keys typed
    // before are taken by the terminal's own line editing (Ctrl-D, Ctrl-R).
    // False when that does not happen in far longer than it ever takes.
    bool WaitForRawMode();
    // Reads the screen until text has appeared count times in all; false
    // when the console ends or stays silent far longer than it ever should.
    bool WaitFor(const std::string& text, int count = 1);
    // Waits for the console to exit and returns its status (-1: signal).
    int Finish();
    const std::string& Screen() const { return screen_; }

private:
    bool ReadSome();

    int master_ = -1;
    pid_t child_ = -1;
    bool closed_ = false;
    std::string screen_;
};

int Occurrences(const std::string& text, const std::string& part);

}  // namespace console_test

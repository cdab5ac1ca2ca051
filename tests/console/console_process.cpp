/*
 * Starts the console as a child process and drives it either through pipes or through a
 * pseudo-terminal. RunConsole forks, feeds and drains the pipes in Exchange, then reaps the child,
 * so one call covers the whole run. Terminal keeps its child alive between calls: Type writes
 * keys, ReadSome appends what comes back to screen_, and WaitFor and Finish are loops over
 * ReadSome. Both ways end in ExecConsole in the child and ExitStatus in the parent. A console
 * silent for kSilenceLimitMs makes the waits give up rather than hang.
 */
#include "console_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace console_test {

namespace {

// Only a guard against a hung console; no test measures time.
constexpr int kSilenceLimitMs = 30000;

// The pointers borrow from args, which must stay unchanged until execv; the closing null is how
// execv finds the end.
std::vector<char*> ArgVector(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PLAKOR_CONSOLE_PATH));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In the child: enters cwd, applies env and runs the console.
[[noreturn]] void ExecConsole(const std::vector<std::string>& args, const std::string& cwd,
                              const Environment& env) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Cleared before env is applied, so that the settings of whoever runs the tests do not leak
    // in, while a test can still give either one.
    unsetenv("PLAKOR_HISTORY");
    unsetenv("XDG_STATE_HOME");
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv = ArgVector(args);
    execv(argv[0], argv.data());
    _exit(127);
}

int ExitStatus(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MakePipe(int fds[2]) {
    // Without close-on-exec the console would inherit the test's write end of its own standard
    // input and never see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Feeds input and drains both outputs together, so that neither side
// blocks on a full pipe.  False when the console fell silent too long.
bool Exchange(int in, int out, int err, const std::string& input, Outcome* outcome) {
    std::size_t written = 0;
    if (input.empty()) CloseFd(&in);
    std::string* sinks[] = {&outcome->out, &outcome->err};
    int sources[] = {out, err};
    bool finished = true;
    while (sources[0] >= 0 || sources[1] >= 0) {
        // poll passes over a negative descriptor and leaves its revents 0, so a stream closed by
        // CloseFd drops out by itself.
        pollfd fds[3] = {{sources[0], POLLIN, 0}, {sources[1], POLLIN, 0}, {in, POLLOUT, 0}};
        if (poll(fds, 3, kSilenceLimitMs) <= 0) {
            finished = false;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            char chunk[65536];
            ssize_t n = read(sources[i], chunk, sizeof chunk);
            if (n > 0)
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            else
                CloseFd(&sources[i]);
        }
        if (fds[2].revents != 0) {
            ssize_t n = write(in, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) CloseFd(&in);
        }
    }
    CloseFd(&in);
    CloseFd(&sources[0]);
    CloseFd(&sources[1]);
    return finished;
}

}  // namespace

// In the child: points fd at path, opened with flags.
void Reopen(int fd, const std::string& path, int flags) {
    int opened = open(path.c_str(), flags, 0644);
    if (opened < 0 || dup2(opened, fd) < 0) _exit(125);
    close(opened);
}

Outcome RunConsole(const std::vector<std::string>& args, const std::string& input,
                   const std::string& cwd, const Environment& env, const Streams& streams) {
    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);
    // A console that stops reading early must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        // An ignored signal stays ignored across execv, so the child must undo the parent's
        // SIG_IGN unless the test asks for it.
        signal(SIGPIPE, streams.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (streams.data_limit != 0) {
            rlimit limit = {streams.data_limit, streams.data_limit};
            if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(125);
        }
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Comes before ExecConsole changes directory, so relative file names are resolved against
        // the test's directory, not cwd.
        if (!streams.input_file.empty()) Reopen(STDIN_FILENO, streams.input_file, O_RDONLY);
        if (!streams.output_file.empty())
            Reopen(STDOUT_FILENO, streams.output_file, O_WRONLY | O_CREAT | O_TRUNC);
        ExecConsole(args, cwd, env);
    }
    // The parent's copies of the child's ends must go: while it held out[1] or err[1], Exchange
    // would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (streams.output_closed) close(out[0]);
    Outcome outcome;
    int out_end = streams.output_closed ? -1 : out[0];
    // Killing first keeps ExitStatus from waiting on a console that hangs; one that dies of this
    // signal reports -1.
    if (!Exchange(in[1], out_end, err[0], input, &outcome)) kill(child, SIGKILL);
    outcome.status = ExitStatus(child);
    return outcome;
}

Terminal::Terminal(const std::vector<std::string>& args, const std::string& cwd,
                   const Environment& env) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("pseudo-terminal");
    std::string slave_name = ptsname(master_);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
        // TIOCSCTTY needs a session leader without a controlling terminal, which setsid provides.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0) _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        ioctl(slave, TIOCSWINSZ, &size);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
        if (slave > STDERR_FILENO) close(slave);
        Environment settings = {"TERM=xterm", "HOME=" + cwd};
        // env goes last because a later putenv of the same name wins: a given TERM replaces xterm.
        settings.insert(settings.end(), env.begin(), env.end());
        ExecConsole(args, cwd, settings);
    }
}

Terminal::~Terminal() {
    // Finish sets child_ to -1 after reaping; kill with -1 would signal every process the user may
    // signal.
    if (child_ > 0) {
        kill(child_, SIGKILL);
        ExitStatus(child_);
    }
    if (master_ >= 0) close(master_);
}

void Terminal::Type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n <= 0) throw std::runtime_error("typing");
        done += static_cast<std::size_t>(n);
    }
}

bool Terminal::WaitForRawMode() {
    // The master side reads the terminal settings of the slave side.  No
    // event marks their change, so they are looked at every millisecond.
    for (int waited = 0; waited < kSilenceLimitMs; ++waited) {
        termios settings{};
        if (tcgetattr(master_, &settings) != 0) return false;
        if ((settings.c_lflag & ICANON) == 0) return true;
        poll(nullptr, 0, 1);
    }
    return false;
}

bool Terminal::ReadSome() {
    pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, kSilenceLimitMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) {
        closed_ = true;  // EIO once the console has closed its side
        return false;
    }
    screen_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Counts over everything read since the start, not since the last call: to await a second prompt,
// pass count 2.
bool Terminal::WaitFor(const std::string& text, int count) {
    while (Occurrences(screen_, text) < count)
        if (!ReadSome()) return false;
    return true;
}

int Terminal::Finish() {
    while (ReadSome()) {
    }
    // Still not closed_ means ReadSome gave up on silence, so the child is killed before it is
    // waited for.
    if (!closed_) kill(child_, SIGKILL);
    int status = ExitStatus(child_);
    child_ = -1;
    return status;
}

// Matches do not overlap: "aa" in "aaaa" counts 2, found at 0 and 2.
int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace console_test

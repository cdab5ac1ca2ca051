#include "lock_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "paths.h"
#include "settings.h"
#include "shown_path.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";
// Long enough that a change which takes the lock at once never meets the
// watcher, short enough that the wait is named while it is young.
constexpr auto kFirstLook = std::chrono::milliseconds(100);
constexpr auto kNextLook = std::chrono::milliseconds(100);

std::string ReadProcLocks() {
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

}  // namespace

pid_t LockHolderIn(const std::string& proc_locks, ino_t inode, pid_t self) {
    std::istringstream lines(proc_locks);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10987944 0 EOF"; a waiter's
        // line has "->" after the number.
        std::istringstream words(line);
        std::string number, kind, mode, access, device;
        long pid = 0;
        if (!(words >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
        if (!(words >> mode >> access >> pid >> device)) continue;
        std::size_t colon = device.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long long held = std::strtoull(device.c_str() + colon + 1, nullptr, 10);
        if (held == static_cast<unsigned long long>(inode) && pid != self && pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::string LockWaitLine(pid_t holder, int timeout_ms) {
    return std::string(kProgram) + ": waiting for another process (pid " +
           std::to_string(holder) + ") to release its lock on " + Shown("data/") +
           ": up to " + std::to_string(timeout_ms) +
           " ms, as PLAKOR_LOCK_TIMEOUT_MS sets; Ctrl-C stops waiting\n";
}

LockWaitNotice::LockWaitNotice(std::FILE* err) : err_(err) {
    int timeout_ms = 0;
    struct stat st;
    if (!plakor::LockTimeoutFromEnvironment(&timeout_ms) || timeout_ms == 0 ||
        stat(plakor::kDataDir, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // The watcher takes no signal: they are the calling thread's.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        watcher_ = std::thread(&LockWaitNotice::Watch, this, st.st_ino, timeout_ms);
    } catch (const std::system_error&) {
        // No thread, no notice: the change itself goes on.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LockWaitNotice::~LockWaitNotice() {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        done_ = true;
    }
    done_changed_.notify_one();
    watcher_.join();
}

void LockWaitNotice::Watch(ino_t inode, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto next = kFirstLook;
    while (!done_changed_.wait_for(hold, next, [this] { return done_; })) {
        next = kNextLook;
        pid_t holder = LockHolderIn(ReadProcLocks(), inode, getpid());
        if (holder == 0) continue;
        std::fputs(LockWaitLine(holder, timeout_ms).c_str(), err_);
        std::fflush(err_);
        said_ = true;
        return;
    }
}

void EndInterruptedLine(std::FILE* err) {
    termios settings{};
    int fd = fileno(err);
    if (fd < 0 || !isatty(fd) || tcgetattr(fd, &settings) != 0) return;
    if ((settings.c_lflag & ECHO) != 0 && (settings.c_lflag & ECHOCTL) != 0)
        std::fputc('\n', err);
}

}  // namespace console

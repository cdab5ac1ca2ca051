#include "interrupt.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <csignal>

namespace console {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
    sigaction(SIGINT, &action, nullptr);
}

bool WaitForInput(int fd) {
    // SIGINT stays blocked but inside ppoll, so that none slips in between
    // the test of the flag and the wait.
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &previous);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGINT);
    bool ready = false;
    while (!ready && g_interrupted == 0) {
        pollfd input = {fd, POLLIN, 0};
        // Any other error, or a hang-up, is left for read() to report.
        ready = ppoll(&input, 1, nullptr, &waiting) > 0 || errno != EINTR;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return ready;
}

bool TakeInterrupt() {
    if (g_interrupted == 0) return false;
    g_interrupted = 0;
    return true;
}

}  // namespace console

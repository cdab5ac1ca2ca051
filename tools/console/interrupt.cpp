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

Wait WaitForInput(int fd) {
    // SIGINT stays blocked but inside ppoll, so that none slips in between
    // the test of the flag and the wait.
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &previous);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGINT);
    Wait result = Wait::kInterrupted;
    if (g_interrupted == 0) {
        pollfd input = {fd, POLLIN, 0};
        bool broken = ppoll(&input, 1, nullptr, &waiting) < 0 && errno == EINTR;
        if (!broken) result = Wait::kReady;
        else if (g_interrupted == 0) result = Wait::kSignal;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

bool TakeInterrupt() {
    if (g_interrupted == 0) return false;
    g_interrupted = 0;
    return true;
}

}  // namespace console

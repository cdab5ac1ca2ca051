#include "interrupt.h"

#include <signal.h>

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

bool TakeInterrupt() {
    if (g_interrupted == 0) return false;
    g_interrupted = 0;
    return true;
}

}  // namespace console

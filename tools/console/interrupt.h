// Ctrl-C at the prompt: a flag that the line readers consume.
#pragma once

namespace console {

// Catches SIGINT without restarting reads, so that a read under way
// returns and the reader can drop the line being typed.
void CatchInterrupts();

// True once per SIGINT received since the last call.
bool TakeInterrupt();

enum class Wait {
    kReady,        // fd has input, or an error for read() to report
    kInterrupted,  // a SIGINT came first, also one from before the wait
    kSignal,       // another signal broke the wait (resume, resize)
};

// Waits until fd has input to read; the interrupt is left to take.
Wait WaitForInput(int fd);

}  // namespace console

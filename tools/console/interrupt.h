// Ctrl-C at the prompt: a flag that the line readers consume.
#pragma once

namespace console {

// Catches SIGINT without restarting reads, so that a read under way
// returns and the reader can drop the line being typed.
void CatchInterrupts();

// True once per SIGINT received since the last call.
bool TakeInterrupt();

// Waits until fd has input to read.  False when a SIGINT came first, also
// one that came before the wait began; the interrupt is left to take.
bool WaitForInput(int fd);

}  // namespace console

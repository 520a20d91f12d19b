#pragma once

#include <csignal>

namespace sorvanti {

// SIGTERM and SIGINT: how a service manager, a supervisor or a person at a terminal asks a
// program to stop.
sigset_t stopSignalSet();

// Holds both stop signals: blocks them in the calling thread, so one that arrives stays pending,
// neither ending the process nor being lost, until the program takes it (sigwait, or a handler
// it unblocks them for). Threads created later and programs started by exec inherit the hold.
// A program that ends in order on a stop calls this with its first instruction: before it, the
// loader runs, and a stop then still ends the process by the signal.
void holdStopSignals();

}  // namespace sorvanti

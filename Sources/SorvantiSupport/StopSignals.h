#pragma once

#include <csignal>
#include <spawn.h>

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

// How a program started with posix_spawn finds both stop signals at its first instruction: at
// their default action and `unblocked` (a stop ends it unless it handles one), or `held` (a stop
// waits for the program's own handling).
enum class SpawnedStopSignals { unblocked, held };

// Sets up `attributes` (initialised by the caller) to start the program so, whatever the calling
// thread holds; the rest of the thread's mask is kept. False when a step fails.
bool setSpawnedStopSignals(posix_spawnattr_t& attributes, SpawnedStopSignals stopSignals);

}  // namespace sorvanti

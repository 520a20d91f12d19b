#pragma once

#include <filesystem>

#include <unistd.h>

#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// What the entry takes from its surroundings; the program uses the defaults.
struct PlayerEntrySeams {
    std::filesystem::path lockPath = PlayerInstanceLock::defaultPath();
    int standardOutput = STDOUT_FILENO;
    int standardError = STDERR_FILENO;
};

// The whole SorvantiPlayer program; returns the exit status. Holds SIGTERM and SIGINT first
// (holdStopSignals), then sets the file-creation mask to 077. A stop held before the signal
// watcher starts waits for it: a run that fails before then (arguments, configuration, lock)
// ends with its failure line, one that gets there takes the stop at once and ends as its
// runtime ends on a stop ("stop_during_startup" while it starts); a probe answers and ends.
// Answers the two probes ("--startup-lock-protocol", "--inspect-headphone-output")
// without reading a configuration or taking the lock. Otherwise, in this order: reads the
// command line, reads and validates the configuration, checks the mode against its output
// policy, takes the instance lock, starts the signal watcher, refuses an audio hardware that
// could not be set up, builds exactly one runtime from `runtimes` and runs it once. The
// headphone probe refuses such a hardware too. Returns 0 after a probe or a runtime's normal
// end; after any failure writes one line to standard error, the PlayerFailure's code (with
// ": " and its detail when it has one, as "audio_hardware_unavailable: <why>") or
// "player_failed" for any other error, and returns 1; a control character in a detail is
// written as its JSON escape (printableLine), so the line is always one. Writes nothing else.
//
// Main thread only, before any other thread exists (the signal watcher relies on it).
int runPlayer(int argc, char** argv, const PlayerRuntimeRegistry& runtimes, const PlayerEntrySeams& seams = {});

}  // namespace sorvanti

#pragma once

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "SorvantiStartup/ChildRunner.h"

namespace sorvanti {

inline constexpr const char* launcherVersion = "sorvanti-native-startup-v1";
inline constexpr const char* startupLockProtocolLine = "sorvanti-startup-lock-v1\n";
// 64 MiB. Sanitizer builds, whose instrumented player is several times larger, set a higher
// limit at configuration (SORVANTI_MAXIMUM_PLAYER_BYTES) so their tests run the real player.
#ifndef SORVANTI_MAXIMUM_PLAYER_BYTES
#define SORVANTI_MAXIMUM_PLAYER_BYTES 67108864
#endif
inline constexpr std::size_t maximumPlayerBytes = SORVANTI_MAXIMUM_PLAYER_BYTES;

// The command line after the version and service forms: the mode token ("" for the start
// mode), the value options and the player arguments after "--".
struct CommandLine {
    std::string mode;
    std::map<std::string, std::string> options;
    std::vector<std::string> playerArguments;
    bool operator==(const CommandLine&) const = default;
};

// Walks the words (without the program name). Throws Failure "argument_budget", "arguments"
// or "mode_position".
CommandLine parseCommandLine(const std::vector<std::string>& words);

// Proves that the executable at `path` is a private file of 1..maximumPlayerBytes with the owner-execute
// bit whose SHA-256 is `expected`; returns the examined lstat record. Throws Failure
// "unsafe_path", "binary_identity", "binary_open", "binary_changed", "binary_read",
// "player_digest_mismatch" or "startup_stop_requested".
struct stat binaryIdentity(const std::string& path, const std::string& expected);

// Throws Failure "unsafe_path" or "player_changed_during_maintenance" unless the file at `path`
// still has the device, inode, size, modification and status-change times of `earlier`.
void unchanged(const struct stat& earlier, const std::string& path);

// Writes the value's canonical text and a line feed to standard output.
void printLine(const J& value);

// What the program takes from its surroundings; the program uses the defaults.
struct LauncherSeams {
    std::string leasePath = Lease::globalPath();
    ChildRunnerSeams children;
};

// The whole program: parses argv, runs one mode and returns the exit status, having written its
// output. In the start chain a success does not return (the process becomes the player).
// Main thread only. Holds SIGTERM/SIGINT from its first instruction (see holdStopSignals);
// every mode but the worker then installs the handlers that set stopRequested, the worker takes
// the default action. The start chain holds them again before its last stop check, so the
// player starts with a later stop still pending and ends in order.
int runLauncher(int argc, char** argv, const LauncherSeams& seams = {});

}  // namespace sorvanti

#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fixtures/ProcessRun.h"

namespace sorvanti::testing {

// A number from the environment variable `name`; `fallback` when it is unset or empty.
inline std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// How many kills a crash test makes (SORVANTI_CRASH_TRIALS, else `defaultTrials`) and the
// random numbers that place them (SORVANTI_CRASH_SEED repeats a run; a new seed otherwise).
// Trace `seedTrace()` so that a failure names the seed.
struct CrashTrials {
    explicit CrashTrials(int defaultTrials)
        : trials(static_cast<int>(environmentNumber("SORVANTI_CRASH_TRIALS", static_cast<std::uint64_t>(defaultTrials)))),
          seed(environmentNumber("SORVANTI_CRASH_SEED", std::random_device{}())),
          random(seed) {}

    std::string seedTrace() const { return "SORVANTI_CRASH_SEED=" + std::to_string(seed); }
    // A number in 1...last, evenly.
    std::uint64_t pick(std::uint64_t last) { return std::uniform_int_distribution<std::uint64_t>(1, last)(random); }

    int trials;
    std::uint64_t seed;
    std::mt19937_64 random;
};

// Runs a counted helper program in `scratch`: one that kills itself with SIGKILL at the
// file-layer call its arguments name, or else prints the calls it made and exits 0. Returns
// those calls; none when it was killed. Throws when it failed without being killed.
inline std::optional<std::uint64_t> runCountedProgram(const std::filesystem::path& scratch,
                                                      const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments) {
    const ProcessOutput output = runProcess(scratch, program, arguments);
    if (output.signal == SIGKILL) return std::nullopt;
    if (output.exitStatus != 0) {
        throw std::runtime_error(program.filename().string() + " failed without being killed: " + output.err);
    }
    return std::stoull(output.out);
}

}  // namespace sorvanti::testing

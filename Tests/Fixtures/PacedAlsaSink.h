#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScopedEnvironmentVariable.h"
#include "Fixtures/ScratchDirectory.h"

namespace sorvanti::fixtures {

// A sound card for tests on a machine that has none: a PulseAudio null sink, paced in real time
// by the daemon's own timer, reached from alsa-lib through the `pulse` plugin.
//
// The fixture starts a private daemon (its runtime directory, socket, state and configuration
// live in a scratch directory of its own; no default script, no autospawn, no desktop server is
// ever contacted), loads one null sink at `sampleRate`, 32-bit float, stereo, so that a float
// stream at that rate passes unresampled and unconverted, and writes a private alsa-lib
// configuration (the system's, plus the PCMs below) that a process uses through `environment()`,
// with a private home directory: its ~/.asoundrc (`userAlsaConfiguration()`, absent at first) is
// where a test defines PCMs of its own, as a technician would.
// As root the daemon runs in per-user mode with those private directories (it warns, and works),
// so that parallel tests never share a system daemon.
//
// PCMs, named in the private configuration:
//   - `pacedPCM`: the null sink.
//   - `underrunPCM`: the null sink with its underruns reported to alsa-lib, so that a writer that
//     starves it gets -EPIPE as from a sound card.
//   - `filePCM`: alsa-lib's `file` plugin over the null sink: paced like it, and every byte the
//     application writes lands in `fileCapture()` (raw, in the PCM's sample format; each open
//     starts the file anew).
//   - `refusingPCM`: alsa-lib's a52 plugin over its null PCM (no sink): it opens, and refuses the
//     interleaved read/write access playback writes with. The plugin leaks a little memory at
//     every open; `environment()` tells LeakSanitizer that is the plugin's.
//   - `fixedRatePCM`: the null sink through a PCM that takes only `sampleRate` (and interleaved
//     access), as a DAC that plays one rate does: a test-only alsa-lib PCM type of our own
//     (Fixtures/FixedRateAlsaPlugin.c), declared only in builds that make it (tests, benchmarks).
//   - `fixedRateFilePCM(rate, format, channels, period)`: alsa-lib's `file` plugin over a PCM of
//     that type that takes only the rate, the format (alsa-lib's name, "S16_LE") and the channel
//     count given, and periods of `period` frames (any when 0), with nothing behind it: every byte
//     lands in `fileCapture()`, unpaced, so its writer paces itself as on any file PCM.
//   - `fixedPeriodPCM(rate, period)`: the null sink through a PCM of that type that takes only the
//     rate, 32-bit float stereo, and periods of `period` frames, as a fixed-period bridge or codec
//     does; a sink made at that rate plays it unresampled.
//
// The sink's monitor can be recorded with `parec` (float, the sink's rate, stereo, raw): the null
// sink is loaded without rewinds, so the recording is an exact copy of what the sink played,
// after the silence it played before.
//
// Throws std::runtime_error with a message saying what failed (a missing program, a daemon that
// would not start, with its log) when the sink cannot be made.
class PacedAlsaSink {
public:
    static constexpr const char* pacedPCM = "sorvanti_paced";
    static constexpr const char* filePCM = "sorvanti_file";
    static constexpr const char* underrunPCM = "sorvanti_paced_underrun";
    static constexpr const char* refusingPCM = "sorvanti_refusing";
    static constexpr const char* fixedRatePCM = "sorvanti_paced_fixed_rate";
    static std::string fixedRateFilePCM(int rate, const std::string& format, int channels, int period = 0);
    static std::string fixedPeriodPCM(int rate, int period);

    explicit PacedAlsaSink(int sampleRate = 48000);
    ~PacedAlsaSink();
    PacedAlsaSink(const PacedAlsaSink&) = delete;
    PacedAlsaSink& operator=(const PacedAlsaSink&) = delete;

    int sampleRate() const noexcept { return sampleRate_; }
    const std::filesystem::path& directory() const noexcept { return scratch_.path(); }
    const std::filesystem::path& fileCapture() const noexcept { return fileCapture_; }
    const std::filesystem::path& alsaConfiguration() const noexcept { return alsaConfiguration_; }
    const std::filesystem::path& userAlsaConfiguration() const noexcept { return userAlsaConfiguration_; }

    // What a process needs to reach the PCMs: the private alsa-lib configuration and home, the
    // private server and the leak suppressions (for ProcessOptions::environment).
    std::map<std::string, std::optional<std::string>> environment() const;
    // Sets the same variables in this process, for alsa-lib used in-process (alsa-lib rereads its
    // configuration when the path changes), until the result ends: later tests of the process
    // must not be left with a configuration that went with the sink.
    [[nodiscard]] std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> applyToThisProcess() const;

    // Starts recording the sink's monitor to `monitorCapture()`; returns once the recorder
    // has connected and delivers samples.
    void startRecording();
    // Lets the recorder run until it holds `settleSeconds` more of the monitor than now (the
    // sink plays silence when nothing plays, so everything written before this call and
    // buffered in the daemon has arrived), then stops it and returns the interleaved samples.
    std::vector<float> stopRecording(double settleSeconds = 2);
    const std::filesystem::path& monitorCapture() const noexcept { return monitorCapture_; }

private:
    std::string server() const;
    std::map<std::string, std::optional<std::string>> daemonEnvironment() const;

    int sampleRate_;
    testing::ScratchDirectory scratch_{"sorvanti-pulse"};
    std::filesystem::path socket_;
    std::filesystem::path fileCapture_;
    std::filesystem::path monitorCapture_;
    std::filesystem::path alsaConfiguration_;
    std::filesystem::path userHome_;
    std::filesystem::path userAlsaConfiguration_;
    std::filesystem::path clientConfiguration_;
    std::filesystem::path leakSuppressions_;
    std::unique_ptr<testing::ProcessRun> daemon_;
    std::unique_ptr<testing::ProcessRun> recorder_;
};

// Interleaved 32-bit little-endian floats of a raw file (an empty vector for a missing file).
std::vector<float> readRawFloats(const std::filesystem::path& path);

// The full path of a program found on PATH, or nullopt.
std::optional<std::filesystem::path> findProgram(const std::string& name);

}  // namespace sorvanti::fixtures

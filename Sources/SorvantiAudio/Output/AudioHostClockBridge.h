#pragma once

#include <cstdint>
#include <optional>

#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

class AudioHostClockFailure : public Error {
    SORVANTI_ERROR_CASES(AudioHostClockFailure, invalidCapture, slowCapture, projectionTooFar, staleRenderTime,
                         invalidStartTime, missedStartDeadline, requiresDeviceOutput, invalidPlayerTime)
};

// One reading of the output's native clock.
struct NativeAudioClockReading {
    PlaybackClockObservation observation;
    WallInstant capturedAt;
    std::uint64_t renderHostTime;
    double captureSpanSeconds;
    // Positive when the render lies before the capture.
    double renderToCaptureSeconds;
    // Kept only when finite and above 0.
    std::optional<double> reportedOutputPresentationLatencySeconds;
    friend bool operator==(const NativeAudioClockReading&, const NativeAudioClockReading&) = default;
};

struct NativeAudioEvidenceReading {
    NativeAudioClockReading nativeClock;
    // The player frame up to which the output is covered by submitted audio.
    std::int64_t programThroughFrame;
    friend bool operator==(const NativeAudioEvidenceReading&, const NativeAudioEvidenceReading&) = default;
};

// Pairs one wall-clock reading with the host time around it and converts between the two within
// tight bounds. An immutable value; no function changes state, so a refused call can be repeated
// with fresh readings. Every refusal is an AudioHostClockFailure unless stated otherwise.
class AudioHostClockBridge {
public:
    static constexpr double maximumCaptureSpan = 0.01;
    static constexpr double maximumProjection = 60;
    static constexpr double maximumRenderAge = 0.25;
    static constexpr double minimumStartLead = 0.05;
    static constexpr double maximumStartLead = 30;

    // Throws invalidCapture (wall time not finite, hostAfter before hostBefore) or slowCapture
    // (host reads more than 0.01 s apart). The host time is the reads' midpoint, rounded down.
    AudioHostClockBridge(WallInstant wallTime, std::uint64_t hostBefore, std::uint64_t hostAfter);

    // Reads host, wall, host from the clock and builds the bridge.
    static AudioHostClockBridge capture(const Clock& clock);
    // The same; stores the measured span even when the capture is then refused as slow.
    static AudioHostClockBridge capture(const Clock& clock, std::optional<double>& measuredSpan);

    // Signed seconds from host time `from` to host time `to`.
    static double seconds(std::uint64_t from, std::uint64_t to);

    WallInstant wallTime() const { return wallTime_; }
    std::uint64_t hostTime() const { return hostTime_; }
    double captureSpanSeconds() const { return captureSpanSeconds_; }

    // Wall time at a host time at most 60 s away (projectionTooFar).
    WallInstant projectedWallTime(std::uint64_t hostTime) const;
    // Host time of a wall time 0.05...30 s ahead of the bridge (invalidStartTime).
    std::uint64_t futureHostTime(WallInstant target) const;
    // Throws staleRenderTime for a render more than 0.25 s from the bridge's host time, and the
    // observation's PlaybackClockError. An output whose device renders an I/O buffer of
    // `ioBufferDuration` seconds at once has a render time that stands still that long and ends
    // where the cycle's frames end: its render may lie that much further away.
    PlaybackClockObservation observation(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                         const UUID& epoch, double ioBufferDuration = 0) const;
    // Checks the player frame's coverage (invalidPlayerTime) and builds the reading.
    NativeAudioEvidenceReading evidenceReading(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                               const UUID& epoch, std::int64_t submittedFrames,
                                               const PlaybackExtent& extent, std::optional<double> reportedLatency,
                                               double ioBufferDuration = 0) const;
    NativeAudioEvidenceReading evidenceReading(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                               const UUID& epoch, std::int64_t submittedFrames,
                                               std::int64_t totalFrames,
                                               std::optional<double> reportedLatency) const;

    // Accepts a start 0.05...30 s after the later of now and the last render; throws
    // missedStartDeadline (too close or past) or invalidStartTime (too far).
    static void validateStartDeadline(std::uint64_t start, std::uint64_t now,
                                      std::optional<std::uint64_t> lastRenderHostTime);

    friend bool operator==(const AudioHostClockBridge&, const AudioHostClockBridge&) = default;

private:
    WallInstant wallTime_;
    std::uint64_t hostTime_;
    double captureSpanSeconds_;
};

}  // namespace sorvanti

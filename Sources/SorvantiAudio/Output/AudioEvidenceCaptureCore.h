#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "SorvantiAudio/Output/AudioEvidenceCorrelation.h"
#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"
#include "SorvantiAudio/Output/ObservationRejectReason.h"
#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The outcome of one attempt to read the output clock, as the evidence coordinator hands it over.
struct AudioEvidenceCaptureInput {
    // The read failed; an acquisition-stage reason.
    struct Failed {
        ObservationRejectReason reason;
    };
    // A clock observation, with the native reading it was made from (none for the offline clock).
    struct Observed {
        PlaybackClockObservation observation;
        std::optional<NativeAudioEvidenceReading> nativeReading;
    };
    // No reading exists yet; not an error.
    struct Unavailable {};

    std::variant<Failed, Observed, Unavailable> outcome;

    static AudioEvidenceCaptureInput failed(ObservationRejectReason reason) { return {Failed{reason}}; }
    static AudioEvidenceCaptureInput observed(PlaybackClockObservation observation,
                                              std::optional<NativeAudioEvidenceReading> nativeReading = std::nullopt) {
        return {Observed{std::move(observation), std::move(nativeReading)}};
    }
    static AudioEvidenceCaptureInput unavailable() { return {Unavailable{}}; }
};

// What the coordinator knows about the current output when it captures. Stored without checks.
struct AudioEvidenceCaptureContext {
    UUID outputEpoch;
    std::uint64_t outputGeneration = 0;
    std::int64_t originFrame = 0;
    // The PCM producer's current generation.
    std::uint64_t sourceGeneration = 0;
    // Program frame up to which the producer has delivered audio to the output.
    std::int64_t deliveredFrames = 0;
};

// The capture core's counters. Every counter is raised only by saturatingIncrement.
struct AudioEvidenceDiagnostics {
    std::uint64_t begunOutputs = 0;
    std::uint64_t endedOutputs = 0;
    // Every rejected capture, acquisition or validation.
    std::uint64_t rejectedClockSamples = 0;
    std::uint64_t unavailableClockSamples = 0;
    std::uint64_t failedFeedReads = 0;
    bool runEnded = false;
    // Capture, rejection and notification counters with the rejection log: the acquisition part
    // of the observation diagnostics document.
    AudioEvidenceObservationDiagnostics observation;
};

// The bookkeeping of the acquisition side of playback evidence: decides for every clock capture
// whether it is an accepted observation, a rejection (with a snapshot in the log) or no reading
// yet; keeps the last accepted observation of the current output; numbers captures and
// notifications so that later stages can refer to them; counts everything.
//
// Capture identifiers are the running count of captures (1 for the first of the core) and
// notification numbers the running count of notifications; neither restarts with an output.
// `begin` and `end` reset the per-output part (last observation, status, captures since the last
// notification). Nothing throws; counters saturate. A value owned by the evidence coordinator
// and changed only on the player's thread; readers get copies.
class AudioEvidenceCaptureCore {
public:
    AudioEvidenceCaptureCore() = default;

    const AudioEvidenceDiagnostics& diagnostics() const { return diagnostics_; }
    // The last accepted observation of the current output and the native reading it came with.
    const std::optional<PlaybackClockObservation>& lastObservation() const { return lastObservation_; }
    const std::optional<NativeAudioEvidenceReading>& lastNativeReading() const { return lastNativeReading_; }
    // What the latest capture produced.
    AudioEvidenceClockStatus clockStatus() const { return clockStatus_; }

    // An output starts / ends: the per-output part is reset; begunOutputs / endedOutputs + 1.
    void begin();
    void end();
    // One capture. An observation is validated against the context and the last accepted
    // observation; a failed or refused one becomes a snapshot in the log carrying the capture's
    // correlation, the output's context, the last accepted capture and the probe's values.
    void record(const AudioEvidenceCaptureInput& input, const std::optional<NativeEvidenceReadProbe>& probe,
                const AudioEvidenceCaptureContext& context);
    // One capture without a reading.
    void recordUnavailable();
    // Numbers the next evidence update and returns its correlation.
    AudioEvidenceCorrelation notification();
    void failedFeedRead();
    // True only on the first call, which marks the run as ended.
    bool runEnded();

private:
    void beginCapture();
    void resetOutput();
    void reject(ObservationRejectionSnapshot snapshot, const std::optional<NativeEvidenceReadProbe>& probe,
                const AudioEvidenceCaptureContext& context);

    AudioEvidenceDiagnostics diagnostics_;
    std::optional<PlaybackClockObservation> lastObservation_;
    std::optional<NativeAudioEvidenceReading> lastNativeReading_;
    std::optional<NativeEvidenceReadProbe> lastAcceptedProbe_;
    std::optional<std::uint64_t> lastAcceptedCaptureID_;
    AudioEvidenceClockStatus clockStatus_ = AudioEvidenceClockStatus::unavailable;
    std::uint64_t statusCaptureID_ = 0;
    std::optional<ObservationRejectReason> statusReason_;
    std::uint64_t capturesSinceNotification_ = 0;
    std::uint64_t notificationSequence_ = 0;
};

}  // namespace sorvanti

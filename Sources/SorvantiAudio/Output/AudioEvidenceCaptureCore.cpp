/*
 * Sorts each clock capture into observed, rejected or unavailable and keeps the state that the
 * next capture and the next notification build on. A capture enters through record or
 * recordUnavailable and first passes beginCapture, which numbers it; the branch taken then sets
 * the status. A refused capture goes on to reject, which fills a snapshot from that number, the
 * context and the last accepted capture, and appends it to the log. A notification closes the
 * group of captures made since the one before, so a capture has to be recorded before the
 * notification that is meant to report it.
 */
#include "SorvantiAudio/Output/AudioEvidenceCaptureCore.h"

#include <cmath>

#include "SorvantiAudio/Output/ObservationClassifier.h"

namespace sorvanti {

namespace {

// Turns NaN and infinity into an absent value, so a snapshot holds either a usable number or none.
std::optional<double> finite(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// Clearing lastObservation_ matters because record validates against it: a kept one would hold a
// new output's first frame against the old output. diagnostics_ and notificationSequence_ keep
// their values, so after an output that ended at capture 7 the next capture is 8.
void AudioEvidenceCaptureCore::resetOutput() {
    lastObservation_.reset();
    lastNativeReading_.reset();
    lastAcceptedProbe_.reset();
    lastAcceptedCaptureID_.reset();
    clockStatus_ = AudioEvidenceClockStatus::unavailable;
    statusCaptureID_ = 0;
    statusReason_.reset();
    capturesSinceNotification_ = 0;
}

void AudioEvidenceCaptureCore::begin() {
    resetOutput();
    saturatingIncrement(diagnostics_.begunOutputs);
}

void AudioEvidenceCaptureCore::end() {
    resetOutput();
    saturatingIncrement(diagnostics_.endedOutputs);
}

void AudioEvidenceCaptureCore::beginCapture() {
    // The test below needs the count as the earlier captures left it. Raising it first would make
    // it at least 1, and a rejection that a notification had already carried would count as
    // superseded.
    auto& counters = diagnostics_.observation;
    // A rejection no notification carried is replaced by this capture.
    if (clockStatus_ == AudioEvidenceClockStatus::rejected && capturesSinceNotification_ > 0) {
        saturatingIncrement(counters.supersededRejections);
    }
    saturatingIncrement(counters.captureAttempts);
    saturatingIncrement(capturesSinceNotification_);
    // The raised counter doubles as the capture's number. Once it saturates, later captures share
    // the highest value.
    statusCaptureID_ = counters.captureAttempts;
}

// The last accepted observation stays, so an update made after a missing reading can carry an
// earlier observation beside the status unavailable.
void AudioEvidenceCaptureCore::recordUnavailable() {
    beginCapture();
    clockStatus_ = AudioEvidenceClockStatus::unavailable;
    statusReason_.reset();
    saturatingIncrement(diagnostics_.unavailableClockSamples);
}

void AudioEvidenceCaptureCore::record(const AudioEvidenceCaptureInput& input,
                                      const std::optional<NativeEvidenceReadProbe>& probe,
                                      const AudioEvidenceCaptureContext& context) {
    // Has to return before beginCapture, which recordUnavailable calls itself; otherwise one
    // capture would be counted twice.
    if (std::holds_alternative<AudioEvidenceCaptureInput::Unavailable>(input.outcome)) {
        recordUnavailable();
        return;
    }
    beginCapture();
    if (const auto* failed = std::get_if<AudioEvidenceCaptureInput::Failed>(&input.outcome)) {
        saturatingIncrement(diagnostics_.observation.acquisitionRejections);
        reject(ObservationRejectionSnapshot(ObservationStage::acquisition, failed->reason), probe, context);
        return;
    }
    const auto& observed = std::get<AudioEvidenceCaptureInput::Observed>(input.outcome);
    const auto& observation = observed.observation;
    // An empty reason means accepted. The yardstick is the last accepted observation, so a refused
    // one has no influence on how the next is judged.
    const auto reason = ObservationClassifier::validation(observation, context.outputEpoch, context.outputGeneration,
                                                          context.sourceGeneration, context.originFrame,
                                                          context.deliveredFrames, lastObservation_);
    if (!reason) {
        // Observation, native reading, probe and capture number are replaced together, so a later
        // rejection quotes values of one and the same capture. An empty probe replaces an older
        // one too, which keeps stale host times out of the log.
        lastObservation_ = observation;
        lastNativeReading_ = observed.nativeReading;
        clockStatus_ = AudioEvidenceClockStatus::observed;
        statusReason_.reset();
        lastAcceptedProbe_ = probe;
        lastAcceptedCaptureID_ = statusCaptureID_;
        saturatingIncrement(diagnostics_.observation.observedCaptures);
        return;
    }
    ObservationRejectionSnapshot snapshot(ObservationStage::validation, *reason);
    snapshot.epochMatches = observation.outputEpoch() == context.outputEpoch;
    // Wall time is in seconds and the candidate takes milliseconds: 12.5 becomes 12500.
    snapshot.setCandidate(observation.frame(), observation.uptime(), observation.wallTime() * 1000);
    saturatingIncrement(diagnostics_.observation.validationRejections);
    reject(std::move(snapshot), probe, context);
}

// Relies on beginCapture having numbered the capture, and on the caller having raised the counter
// of the stage that refused it. The last accepted state is read but not changed.
void AudioEvidenceCaptureCore::reject(ObservationRejectionSnapshot snapshot,
                                      const std::optional<NativeEvidenceReadProbe>& probe,
                                      const AudioEvidenceCaptureContext& context) {
    clockStatus_ = AudioEvidenceClockStatus::rejected;
    statusReason_ = snapshot.reason;
    saturatingIncrement(diagnostics_.rejectedClockSamples);

    snapshot.captureID = statusCaptureID_;
    // Raises a copy to foretell the number of the notification that will carry this rejection.
    // After 4 notifications the snapshot says 5, and so does the next correlation; raising the
    // member here would make notification skip to 6.
    std::uint64_t next = notificationSequence_;
    saturatingIncrement(next);
    snapshot.notificationSequence = next;
    snapshot.captureInNotification = capturesSinceNotification_;

    snapshot.outputGeneration = context.outputGeneration;
    snapshot.observedGeneration = context.sourceGeneration;
    snapshot.originFrame = context.originFrame;
    snapshot.deliveredFrames = context.deliveredFrames;

    if (lastObservation_) {
        snapshot.previousValidFrame = lastObservation_->frame();
        snapshot.previousValidUptime = finite(lastObservation_->uptime());
    }
    snapshot.previousValidCaptureID = lastAcceptedCaptureID_;
    if (lastAcceptedProbe_) {
        snapshot.previousValidRenderHostTime = lastAcceptedProbe_->renderHostTime;
        snapshot.previousValidCaptureHostTime = lastAcceptedProbe_->captureHostTime;
        snapshot.previousValidPlayerSampleTime = lastAcceptedProbe_->playerSampleTime;
    }
    if (probe) snapshot.apply(*probe);
    diagnostics_.observation.log.append(std::move(snapshot));
}

AudioEvidenceCorrelation AudioEvidenceCaptureCore::notification() {
    auto& counters = diagnostics_.observation;
    saturatingIncrement(notificationSequence_);
    saturatingIncrement(counters.notifications);
    // The status outlives a notification. Two notifications with no capture between them both
    // count as rejected and carry the same reason and capture number, the second with a capture
    // count of 0.
    const bool rejected = clockStatus_ == AudioEvidenceClockStatus::rejected;
    if (rejected) saturatingIncrement(counters.rejectedNotifications);
    AudioEvidenceCorrelation correlation{.captureID = statusCaptureID_,
                                         .notificationSequence = notificationSequence_,
                                         .capturesSinceLastNotification = capturesSinceNotification_,
                                         .rejectReason = rejected ? statusReason_ : std::nullopt};
    // Cleared after the correlation has taken the count. From here a rejection counts as carried,
    // so beginCapture will not call it superseded.
    capturesSinceNotification_ = 0;
    return correlation;
}

void AudioEvidenceCaptureCore::failedFeedRead() { saturatingIncrement(diagnostics_.failedFeedReads); }

bool AudioEvidenceCaptureCore::runEnded() {
    // The mark lives in diagnostics_, which resetOutput leaves alone, so beginning another output
    // does not rearm it.
    if (diagnostics_.runEnded) return false;
    diagnostics_.runEnded = true;
    return true;
}

}  // namespace sorvanti

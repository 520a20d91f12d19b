/*
 * Turns the state of the polled components into what the player reports about itself. observe()
 * folds the audio player's clock and the applied plan into plan_ and output_; snapshot() condenses
 * these and the components' states into one device state, and health() wraps such a snapshot in a
 * fuller record. Both report builders are const and only read those members, so a report is as
 * fresh as the observe() call before it. Components that do not exist yet are reported as such,
 * which lets a record be built at any stage of startup or shutdown.
 */
#include <algorithm>

#include <unistd.h>

#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"
#include "SorvantiPlayer/ContinuousPlayer.h"
#include "SorvantiSupport/Iso8601.h"

namespace sorvanti {

// Keeps plan_ and output_ tied to one output epoch, remembered in lastEpoch_. Both are dropped
// when the epoch changes, so a report does not mix frames of one output with the plan of another.
void ContinuousPlayer::observe() {
    if (!controller_) return;
    try {
        const AsyncRecoveringAudioPlayer& audio = controller_->audio();
        // With no output to play on, the epoch is forgotten too, so the next session is treated as
        // new and its plan is recorded afresh.
        if (audio.state() == AsyncRecoveryState::waitingForOutput) {
            lastEpoch_.reset();
            lastPlan_.reset();
            plan_.reset();
            output_.reset();
            return;
        }
        const BufferedAudioSession* session = audio.session();
        if (session == nullptr) {
            // The output is gone, but its last clock reading (a cancel's, say) may have gone
            // further than the last pass saw.
            if (lastEpoch_) followObservedFrame(*lastEpoch_);
            return;
        }
        const UUID epoch = session->outputEpoch();
        // Frame numbers count within an epoch, so those of the previous one are cleared before
        // anything is recorded here. output_ then stays empty until the new output has played past
        // its origin.
        if (lastEpoch_ != epoch) {
            lastEpoch_ = epoch;
            lastPlan_.reset();
            plan_.reset();
            output_.reset();
        }
        const std::optional<HotelReleaseSelection> selection = controller_->installedReleasePlanSelection();
        if (selection && selection != lastPlan_) {
            // A plan counts only once its command update is applied and the frame it starts from
            // is known. Until then lastPlan_ keeps its old value, so the next pass looks again.
            const std::optional<AsyncCommandUpdateReceipt> update = audio.lastCommandUpdate();
            if (update && update->state == AsyncCommandUpdateState::applied && update->fromFrame) {
                lastPlan_ = selection;
                plan_ = DevicePlanStatus::make(*selection, epoch, *update->fromFrame);
            }
        }
        followObservedFrame(epoch);
    } catch (...) {
        // What could not be read stays as it was; the next pass tries again.
    }
}

// Needs controller_ to be set. The comparison is strict: with an origin of 48000, an observed
// frame of 48000 means nothing was heard and output_ stays as it was, while 48001 sets it with
// observedThroughFrame 48001.
void ContinuousPlayer::followObservedFrame(const UUID& epoch) {
    const AsyncRecoveringAudioPlayer& audio = controller_->audio();
    if (audio.originFrame() < audio.lastObservedFrame()) {
        output_ = DeviceOutputStatus{.outputEpoch = epoch,
                                     .observedThroughFrame = audio.lastObservedFrame(),
                                     .sampleRate = HotelCalendarPlayer::sampleRate};
    }
}

// The state comes from a chain of checks in which the first match wins, so their order is the
// priority: stopped, then faults, then the progress of the audio.
DeviceStatusSnapshot ContinuousPlayer::snapshot(bool stopped) const {
    const auto state = [&] {
        using State = DeviceReportedState;
        // Ahead of the faults, so that the final report says stopped even when the updater or the
        // journal has failed.
        if (stopped) return State::stopped;
        if (networkIssue_) return State::needsAttention;
        if (updater_ && updater_->failure()) return State::needsAttention;
        if (reporter_ && reporter_->state() == DeviceStatusReporterState::needsAttention) return State::needsAttention;
        if (journal_) {
            const PlaybackJournalBridgeSnapshot bridge = journal_->snapshot();
            // A journal problem asks for attention even while the audio plays on.
            if (bridge.saveState == PlaybackJournalSaveState::failed || !bridge.issues.empty()) {
                return State::needsAttention;
            }
        }
        // Comes after the network and updater checks, so a problem met before the calendar player
        // exists is not hidden behind "starting".
        if (!controller_) return State::starting;
        if (controller_->state() == HotelCalendarState::needsAttention) return State::needsAttention;
        switch (controller_->audio().state()) {
        case AsyncRecoveryState::exhausted:
            return State::needsAttention;
        case AsyncRecoveryState::waiting:
            return State::recovering;
        case AsyncRecoveryState::playing:
            // Playing alone is not enough: until observe() has seen a frame past the origin, the
            // device is still starting.
            return output_ ? State::running : State::starting;
        default:
            return State::starting;
        }
    }();
    // Only the headphone trial policy is reported as audio; any other policy is reported as muted.
    const DeviceReportedOutputMode mode = config_.outputPolicy == PlayerOutputPolicy::headphoneJackTrial
                                              ? DeviceReportedOutputMode::audio
                                              : DeviceReportedOutputMode::muted;
    std::optional<DeviceStoredStatus> stored;
    // The updater's receipt takes precedence once there is an updater; receipt_ serves only
    // without one.
    if (updater_) {
        stored = DeviceStoredStatus::make(updater_->receipt());
    } else if (receipt_) {
        stored = DeviceStoredStatus::make(*receipt_);
    }
    try {
        return DeviceStatusSnapshot::make(state, mode, stored, plan_, output_, polling_.clock->wallNow());
    } catch (...) {
        // A wall clock outside the years 0000-9999: report the state without a capture time.
        return DeviceStatusSnapshot{
            .state = state, .outputMode = mode, .capturedAtUTC = {}, .stored = stored, .plan = plan_, .output = output_};
    }
}

// Fields of a component that does not exist get a fixed text ("notStarted", "none", "disabled") or
// zero. drained and acknowledged are passed through as given, so none means not stated, which
// differs from false.
PlayerHealth ContinuousPlayer::health(const std::string& phase, std::optional<std::string> reason,
                                      std::optional<bool> drained, std::optional<bool> acknowledged) const {
    // Taken once, so that the state, issues, batches and diagnostics below describe the same
    // moment of the journal.
    std::optional<PlaybackJournalBridgeSnapshot> bridge;
    if (journal_) bridge = journal_->snapshot();
    const AsyncRecoveringAudioPlayer* audio = controller_ ? &controller_->audio() : nullptr;
    std::optional<AsyncPCMStatistics> statistics;
    if (audio != nullptr) statistics = audio->sourceStatistics();

    PlayerHealth record;
    record.pid = static_cast<std::int32_t>(::getpid());
    record.runID = runID_;
    try {
        record.capturedAtUTC = iso8601::formatWall(polling_.clock->wallNow());
    } catch (...) {
        record.capturedAtUTC.clear();
    }
    // Measured from begin_, not from loopStart_, from which loop() counts the duration.
    record.uptimeSeconds = uptime() - begin_;
    record.phase = phase;
    record.reason = std::move(reason);
    record.initialSource = initialSource_;
    record.observedThroughFrame = output_ ? output_->observedThroughFrame : 0;
    if (output_) record.outputEpoch = output_->outputEpoch;
    // Playing is always on an output: one that has played nothing past its origin yet is named
    // all the same, at the frame it starts from.
    if (audio != nullptr && audio->state() == AsyncRecoveryState::playing && audio->session() != nullptr &&
        record.outputEpoch != audio->session()->outputEpoch()) {
        // Reached when output_ is empty or belongs to another epoch. Only the record changes: the
        // snapshot embedded below reads output_ itself and may still say starting.
        record.outputEpoch = audio->session()->outputEpoch();
        record.observedThroughFrame = audio->lastObservedFrame();
    }
    record.audioState = audio != nullptr ? std::string(rawValue(audio->state())) : "notStarted";
    record.calendarState = controller_ ? std::string(rawValue(controller_->state())) : "notStarted";
    record.planningCoverage = controller_ ? std::string(rawValue(controller_->planningCoverage())) : "none";
    record.appliedPlans = controller_ ? controller_->appliedPlans() : 0;
    record.recoveries = audio != nullptr ? audio->successfulRecoveries() : 0;
    record.peakQueuedBlocks = statistics ? statistics->peakQueuedBlocks : 0;
    record.peakCheckpoints = statistics ? statistics->peakCheckpoints : 0;
    record.journalState = bridge ? std::string(toText(bridge->saveState)) : "notStarted";
    if (bridge) {
        for (PlaybackJournalIssue issue : bridge->issues) record.journalIssues.emplace_back(toText(issue));
        // Sorted by text, so the same set of issues reads the same in each record whatever order
        // the bridge holds them in.
        std::sort(record.journalIssues.begin(), record.journalIssues.end());
        record.savedBatches = bridge->journal.savedBatches;
    }
    // A network issue overrides the updater's own state, and also shows when there is no updater,
    // where "disabled" would hide it.
    if (networkIssue_) {
        record.updateState = "needsAttention";
    } else {
        record.updateState = updater_ ? std::string(rawValue(updater_->state())) : "disabled";
    }
    record.updateFailures = updater_ ? updater_->retryableFailures() : 0;
    record.reportingState = reporter_ ? std::string(deviceStatusReporterStateName(reporter_->state())) : "disabled";
    record.reportingFailures = reporter_ ? reporter_->failures() : 0;
    record.workersDrained = drained;
    record.stoppedReportAcknowledged = acknowledged;
    // The phase text decides here: only exactly "stopped" makes the embedded snapshot report a
    // stopped device.
    record.snapshot = snapshot(phase == "stopped");

    std::optional<AudioEvidenceObservationDiagnostics> acquisition;
    if (audio != nullptr) {
        if (const std::optional<AudioEvidenceDiagnostics> evidence = audio->evidenceDiagnostics()) {
            acquisition = evidence->observation;
        }
    }
    std::optional<JournalObservationDiagnostics> journalSide;
    if (bridge) journalSide = bridge->observationDiagnostics;
    record.observationDiagnostics = ObservationDiagnosticsReport(std::move(acquisition), std::move(journalSide));
    // Without headphone admission both route fields keep their defaults.
    if (headphone_) {
        record.outputRoute = headphone_->monitor()->snapshot(uptime());
        record.boundOutputUID = headphone_->boundUID();
    }
    record.journalStorageBudget = PlayerJournalBudget::of(journalLimits_);
    return record;
}

}  // namespace sorvanti

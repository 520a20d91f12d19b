// Programme mode of the calendar player: its own clock mapping, and clears and plans of the not
// yet prepared commands of one programme on a finite output.

#include <exception>
#include <string>

#include "SorvantiAudio/Calendar/HotelCalendarPlayer.h"
#include "SorvantiCore/ErrorDescription.h"

namespace sorvanti {
namespace {

using State = HotelCalendarState;

// Seconds to wait after a busy refusal, or after a stale or cancelled update. If now is 100.0, the
// next attempt is possible from 100.05.
constexpr double busyRetryDelay = 0.05;
constexpr double transitionRetryDelay = 0.25;
// Rejections for a busy playlist transition retried in a row: one minute at 0.25 s spacing.
constexpr std::int64_t maximumTransitionRetries = 240;
// Compared with the receipt's detail character for character; any other wording counts as a final
// rejection.
const std::string transitionBusy = "transitionBusy";

// Rethrows to recover the exception's type, so the pointer must not be null. The callers pass the
// exception they are handling.
bool isBusy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AsyncCommandUpdateFailure& failure) {
        return failure == AsyncCommandUpdateFailure::Case::busy;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Allows one update in flight at a time and holds back until retryAt_. Once the producer has
// reached the end, say 480000 of 480000 frames, no unprepared frame is left for an update to
// affect. A true result also guarantees that the extent has an end frame.
bool HotelCalendarPlayer::canSubmit(double now) const {
    if (pending_ || now < retryAt_) return false;
    const std::optional<std::int64_t> end = audio_->extent().endFrame();
    const std::optional<AsyncPCMStatistics> statistics = audio_->sourceStatistics();
    return end && statistics && statistics->producedFrames < *end;
}

// Checks the output first, then the clock, then the mapping, and plans only when all three hold.
// Each failing stage returns early, so at most one update is submitted in a tick.
void HotelCalendarPlayer::tickProgram(double now) {
    const AsyncRecoveryState audioState = audio_->state();
    // Tested before the stopped flag, so a player held in needsAttention still reports finished
    // when its audio ends.
    if (audioState == AsyncRecoveryState::finished) {
        state_ = State::finished;
        return;
    }
    if (audioState == AsyncRecoveryState::exhausted) {
        hold("audioRecoveryExhausted");
        return;
    }
    BufferedAudioSession* session = audio_->session();
    if (audioState != AsyncRecoveryState::playing || session == nullptr) {
        // Before the first output there is neither mapping nor pending update, so ordinary waiting
        // is not recorded as an interruption.
        if (mapping_ || pending_) invalidate("outputInterrupted");
        if (!stoppedScheduling_) state_ = State::waitingForClock;
        return;
    }
    const UUID epoch = session->outputEpoch();
    // After a hold no new plan is made; ticks only carry the outstanding clear to its end.
    if (stoppedScheduling_) {
        clearIfNeeded(epoch, now);
        return;
    }

    std::optional<PlaybackClockObservation> observed;
    try {
        observed = observation(*session);
    } catch (const AudioHostClockFailure& failure) {
        if (failure == AudioHostClockFailure::Case::requiresDeviceOutput) {
            hold("clockModeMismatch");
            return;
        }
        invalidate("clockUnavailable:" + failure.describe());
        clearIfNeeded(epoch, now);
        return;
    } catch (...) {
        invalidate("clockUnavailable:" + describeError(std::current_exception()));
        clearIfNeeded(epoch, now);
        return;
    }
    if (!observed) {
        invalidate("clockNotReady");
        clearIfNeeded(epoch, now);
        return;
    }
    const PlaybackClockObservation& current = *observed;
    // Compared only within one output epoch, as a new output may count from a lower value. Equal
    // readings pass. After frame 9600, frame 9599 is refused and not stored, so later readings are
    // still measured against 9600.
    if (lastObservation_ && lastObservation_->outputEpoch() == current.outputEpoch() &&
        (current.frame() < lastObservation_->frame() || current.uptime() < lastObservation_->uptime())) {
        invalidate("backwardsClockObservation");
        clearIfNeeded(epoch, now);
        return;
    }
    lastObservation_ = current;

    if (mapping_) {
        try {
            mapping_->validate(current);
        } catch (...) {
            invalidate("clockInvalidated:" + describeError(std::current_exception()));
        }
    }
    // A mapping that no longer holds is replaced at once by one anchored here; a failure to make
    // one is the only error of this step that fails the tick.
    if (!mapping_) mapping_ = PlaybackClockMapping(current, sampleRate, wallTolerance_, audioTolerance_);
    // Ends the run of bad readings, so that the next invalidation asks for a new clear.
    invalidationActive_ = false;

    const std::optional<AsyncPCMStatistics> statistics = audio_->sourceStatistics();
    if (statistics && statistics->lastProducedCommandDiagnostics &&
        statistics->lastProducedCommandDiagnostics->rejectedCommands >= 1) {
        hold("playlistTransitionRejected");
        return;
    }
    // Read before deciding what to submit, since a receipt may free the update slot, settle the
    // clear or plan, or stop scheduling altogether.
    consumeReceipt(now);
    if (stoppedScheduling_) return;
    // Commands from an old mapping must be gone before new ones are planned, so planning waits
    // until the clear has been applied.
    if (needsClear_) {
        clearIfNeeded(current.outputEpoch(), now);
        return;
    }
    if (!needsPlan_ || !canSubmit(now)) return;
    const std::int64_t end = *audio_->extent().endFrame();
    try {
        // The builder gets copies of the mapping and observation because it runs later, when the
        // members may have been reset. needsPlan_ stays true until the receipt says applied.
        const UUID id = audio_->reconcileUnpreparedCommands(
            audio_->generation(), current.outputEpoch(),
            [program = program_, mapping = *mapping_, current, end](const PCMPlanningState& state) {
                return program->reconcile(state, mapping, current, end);
            });
        pending_ = PendingUpdate{id, UpdateKind::plan};
        state_ = State::updating;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isBusy(error)) {
            retryAt_ = now + busyRetryDelay;
        } else {
            hold("planSubmission:" + describeError(error));
        }
    }
}

// Replaces the unprepared commands with an empty list. It also works after a hold, and then leaves
// the state at needsAttention.
void HotelCalendarPlayer::clearIfNeeded(const UUID& epoch, double now) {
    consumeReceipt(now);
    if (!needsClear_ || !canSubmit(now)) return;
    try {
        const UUID id = audio_->reconcileUnpreparedCommands(
            audio_->generation(), epoch, [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>{}; });
        pending_ = PendingUpdate{id, UpdateKind::clear};
        if (!stoppedScheduling_) state_ = State::updating;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isBusy(error)) {
            retryAt_ = now + busyRetryDelay;
            return;
        }
        const std::string description = describeError(error);
        // When scheduling has already stopped, hold does nothing, so the failure gets its own
        // event below. needsClear_ must be lowered after hold, which raises it; the other order
        // would submit the failing clear again.
        hold("clearSubmission:" + description);
        needsClear_ = false;
        record("unpreparedClearFailed", std::nullopt, description);
    }
}

// Settles the pending update once its own receipt arrives. A receipt with another id belongs to a
// different update and is ignored.
void HotelCalendarPlayer::consumeReceipt(double now) {
    if (!pending_ || !audio_->sourceStatistics()) return;
    const std::optional<AsyncCommandUpdateReceipt> receipt = audio_->lastCommandUpdate();
    if (!receipt || receipt->id != pending_->id) return;
    const UpdateKind kind = pending_->kind;
    switch (receipt->state) {
        case AsyncCommandUpdateState::queued:
        case AsyncCommandUpdateState::preparing:
            return;
        case AsyncCommandUpdateState::applied:
            pending_.reset();
            if (kind == UpdateKind::plan) {
                ++appliedPlans_;
                needsPlan_ = false;
                transitionRetries_ = 0;
                lastInvalidation_.reset();
                state_ = State::scheduled;
                record("planApplied", receipt->fromFrame, "");
            } else {
                // needsPlan_ is left alone, so the plan that follows a clear is still due.
                ++clearedPlans_;
                needsClear_ = false;
                record("unpreparedPlanCleared", receipt->fromFrame, "");
            }
            return;
        case AsyncCommandUpdateState::rejected:
            pending_.reset();
            // The count covers clears and plans together and returns to 0 only when a plan is
            // applied. After 240 retries the next such rejection stops scheduling.
            if (receipt->detail == transitionBusy && transitionRetries_ < maximumTransitionRetries) {
                ++transitionRetries_;
                retryAt_ = now + transitionRetryDelay;
                if (!stoppedScheduling_) state_ = State::updating;
            } else {
                hold("planRejected:" + receipt->detail);
            }
            return;
        case AsyncCommandUpdateState::stale:
        case AsyncCommandUpdateState::cancelled:
            pending_.reset();
            // needsClear_ is untouched, so a clear lost this way is submitted again before the new
            // plan.
            needsPlan_ = true;
            retryAt_ = now + busyRetryDelay;
            return;
    }
}

// Stops planning for good. Only the first reason takes effect and is recorded; later calls return
// at once.
void HotelCalendarPlayer::hold(const std::string& reason) {
    if (stoppedScheduling_) return;
    audio_->invalidatePendingCommandUpdate();
    pending_.reset();
    stoppedScheduling_ = true;
    mapping_.reset();
    needsClear_ = true;
    state_ = State::needsAttention;
    record("needsAttention", std::nullopt, reason);
}

void HotelCalendarPlayer::invalidate(const std::string& reason) {
    // A pending plan rests on the mapping being dropped and is withdrawn. A pending clear is still
    // wanted and stays in flight.
    if (!pending_ || pending_->kind == UpdateKind::plan) {
        audio_->invalidatePendingCommandUpdate();
        pending_.reset();
    }
    mapping_.reset();
    needsPlan_ = true;
    // Only the first invalidation of a run asks for a clear. Otherwise a clock that stays unready
    // would have the same commands cleared again and again.
    if (!invalidationActive_) needsClear_ = true;
    invalidationActive_ = true;
    // Once scheduling has stopped the player stays in needsAttention: nothing will plan again.
    if (!stoppedScheduling_) state_ = State::waitingForClock;
    // A repeated reason is recorded once until another reason comes or a plan is applied, which
    // keeps a long outage from filling the log.
    if (lastInvalidation_ == reason) return;
    record("invalidated", std::nullopt, reason);
    lastInvalidation_ = reason;
}

}  // namespace sorvanti

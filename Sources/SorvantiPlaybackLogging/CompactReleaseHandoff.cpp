/*
 * Retires a running release by submitting a stop command with a fade and following it until the
 * output clock has passed the fade's end. Polling drives it: request asks the lifecycle to drain,
 * and later ticks act according to state_. tickOutput first confirms that the observed output is
 * still the expected one, then seeks a boundary while pending_ is empty, or follows the submitted
 * stop's receipt and clock. Heard and abandoned fades both pass through draining on the way to
 * ready, whereas reject and fail end the handoff directly.
 */
#include "SorvantiPlaybackLogging/CompactReleaseHandoff.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiPlaybackLogging/DailyChimeFailure.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

// Indexed by the enumerator's value, so the order must match CompactHandoffState: fading is value
// 2 and finds the third name.
constexpr names::OrderedNames<7> stateNames{"idle",  "waitingForBoundary", "fading", "draining",
                                            "ready", "rejected",           "failed"};

// Without producer statistics nothing counts as delivered or produced.
std::int64_t deliveredFrames(const HotelReleasePlanTransportSnapshot& snapshot) {
    // The -1 lies below every non-negative clock frame, so the comparisons of delivered frames
    // with the clock keep waiting while statistics are absent.
    return snapshot.source ? snapshot.source->deliveredFrames : -1;
}
std::int64_t producedFrames(const HotelReleasePlanTransportSnapshot& snapshot) {
    return snapshot.source ? snapshot.source->producedFrames : 0;
}
bool producerIdle(const HotelReleasePlanTransportSnapshot& snapshot) {
    // Missing statistics count as idle, so draining then depends on the lifecycle's workers alone.
    return !snapshot.source || !snapshot.source->workerActive;
}

}  // namespace

std::string_view rawValue(CompactHandoffState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<CompactHandoffState> compactHandoffState(std::string_view text) {
    return names::caseNamed<CompactHandoffState>(stateNames, text);
}

CompactReleaseHandoff::CompactReleaseHandoff(std::shared_ptr<HotelReleasePlanTransport> transport,
                                             std::shared_ptr<CompactPlaybackLifecycle> lifecycle,
                                             std::int64_t fadeOutFrames,
                                             std::optional<PreparedCompactCompleteRelease> candidate)
    : transport_(std::move(transport)),
      lifecycle_(std::move(lifecycle)),
      fadeFrames_(fadeOutFrames),
      candidate_(std::move(candidate)) {
    // Tested as unsigned, so a negative length is out of range too.
    if (static_cast<std::uint64_t>(fadeOutFrames) > static_cast<std::uint64_t>(maximumFadeOutFrames)) {
        throw DailyChimeFailure(DailyChimeFailure::Case::invalidLimits);
    }
    if (!transport_ || !lifecycle_) throw std::invalid_argument("a release handoff needs a transport and a lifecycle");
}

std::optional<UUID> CompactReleaseHandoff::fadeOutputEpoch() const {
    if (!pending_) return std::nullopt;
    return pending_->epoch;
}

void CompactReleaseHandoff::request() {
    if (state_ != CompactHandoffState::idle) return;
    lifecycle_->requestReleaseDrain();
    state_ = CompactHandoffState::waitingForBoundary;
}

void CompactReleaseHandoff::tick() {
    lifecycle_->flush();
    switch (state_) {
        case CompactHandoffState::draining:
            if (lifecycle_->workersDrained() && producerIdle(transport_->releasePlanSnapshot())) {
                state_ = CompactHandoffState::ready;
            }
            return;
        case CompactHandoffState::waitingForBoundary:
        case CompactHandoffState::fading: tickOutput(); return;
        case CompactHandoffState::idle:
        case CompactHandoffState::ready:
        case CompactHandoffState::rejected:
        case CompactHandoffState::failed: return;
    }
}

// Uses one transport snapshot throughout, so its checks compare the same generation, output and
// frame counts. The order matters: seekBoundary needs an output to be present, and followReceipt
// and checkFadeEnd dereference pending_.
void CompactReleaseHandoff::tickOutput() {
    const HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    const std::optional<AudioEvidenceOutput> output = lifecycle_->observedOutput();
    const bool standalone = snapshot.output.kind() == HotelReleasePlanOutput::Kind::standalonePCM;
    if (!output) {
        if (!standalone) abandon("oldOutputUnavailable");
        return;
    }
    if (!standalone && snapshot.output != HotelReleasePlanOutput::active(output->epoch)) {
        abandon("oldOutputUnavailable");
        return;
    }
    if (!pending_) {
        seekBoundary(snapshot, output);
        return;
    }
    // A stop belongs to the epoch and generation it was submitted with, so its fade cannot be
    // followed on a different output.
    if (pending_->epoch != output->epoch || pending_->generation != snapshot.generation) {
        abandon("oldOutputChanged");
        return;
    }
    if (followReceipt(snapshot)) return;
    checkFadeEnd(snapshot, *output);
}

bool CompactReleaseHandoff::followReceipt(const HotelReleasePlanTransportSnapshot& snapshot) {
    const std::optional<AsyncCommandUpdateReceipt> receipt = transport_->lastCommandUpdate();
    // Another update's receipt says nothing about the stop command.
    if (!receipt || receipt->id != pending_->id) return false;
    switch (receipt->state) {
        case AsyncCommandUpdateState::queued:
        case AsyncCommandUpdateState::preparing: return true;
        case AsyncCommandUpdateState::applied: {
            std::int64_t through = 0;
            // The fade ends at its start plus its length: from frame 480000 with 48000 fade
            // frames, through is 528000. A zero-length fade counts as one frame, giving 480001, so
            // the clock must still move past the stop frame.
            if (!receipt->fromFrame || *receipt->fromFrame < 0 ||
                __builtin_add_overflow(*receipt->fromFrame, std::max<std::int64_t>(fadeFrames_, 1), &through)) {
                fail("invalidFadeReceipt");
                return true;
            }
            through_ = through;
            state_ = CompactHandoffState::fading;
            // Returning false lets the same tick go on to checkFadeEnd, as the clock may already
            // have reached the end.
            return false;
        }
        case AsyncCommandUpdateState::rejected:
            // Clearing pending_ sends later ticks back to seekBoundary, where retryAfter_ holds
            // them until production advances: after a rejection at 96000 produced frames, 96001 is
            // the first count that allows another stop.
            pending_.reset();
            retryAfter_ = snapshot.source ? std::optional<std::int64_t>(snapshot.source->producedFrames) : std::nullopt;
            return true;
        case AsyncCommandUpdateState::stale:
        case AsyncCommandUpdateState::cancelled: abandon("fadeGenerationChanged"); return true;
    }
    return true;
}

void CompactReleaseHandoff::checkFadeEnd(const HotelReleasePlanTransportSnapshot& snapshot,
                                         const AudioEvidenceOutput& output) {
    const std::optional<PlaybackClockObservation>& clock = lifecycle_->observedClock();
    // The clock and output must belong to the submitted stop, and the delivered count must cover
    // the clock's frame. With through_ at 528000, a clock at 528000 and only 527999 delivered
    // frames still waits.
    if (!through_ || !clock || clock->outputEpoch() != pending_->epoch || output.generation != pending_->generation ||
        clock->frame() < *through_ || deliveredFrames(snapshot) < clock->frame()) {
        return;
    }
    observedFadeThroughFrame_ = through_;
    reason_ = "fadeObserved";
    transport_->cancel();
    lifecycle_->flush();
    state_ = CompactHandoffState::draining;
}

void CompactReleaseHandoff::seekBoundary(const HotelReleasePlanTransportSnapshot& snapshot,
                                         const std::optional<AudioEvidenceOutput>& output) {
    if (!lifecycle_->releaseDrainReady()) return;
    const std::optional<PlaybackClockObservation>& clock = lifecycle_->observedClock();
    if (!clock || clock->outputEpoch() != output->epoch || deliveredFrames(snapshot) < clock->frame()) return;
    if (!candidateAgrees()) return;
    if (retryAfter_ && producedFrames(snapshot) <= *retryAfter_) return;
    submitStop(snapshot, output);
}

bool CompactReleaseHandoff::candidateAgrees() {
    if (!candidate_) return true;
    // The first call only starts the check and returns false; later ticks poll its result. The
    // check is kept, so a retried stop reuses its outcome.
    if (!check_) {
        try {
            check_ = lifecycle_->checkReplacement(*candidate_);
        } catch (...) {
            reject("candidateLedgerCheckUnavailable");
        }
        return false;
    }
    const std::optional<CompactChimeCompatibilityCheck::Outcome> outcome = check_->result();
    if (!outcome) return false;
    if (!outcome->passed()) {
        reject("candidateChimeHistoryConflict");
        return false;
    }
    return true;
}

void CompactReleaseHandoff::submitStop(const HotelReleasePlanTransportSnapshot& snapshot,
                                       const std::optional<AudioEvidenceOutput>& output) {
    const bool standalone = snapshot.output.kind() == HotelReleasePlanOutput::Kind::standalonePCM;
    // Captures the fade length by value, so the builder does not depend on this object. The stop
    // is placed at the frame of the planning state the builder receives, not at a frame chosen
    // here.
    PCMCommandBuilder build = [fade = fadeFrames_](const PCMPlanningState& state) {
        if (state.transitionInProgress) throw PCMPlaybackError(PCMPlaybackError::Case::transitionBusy);
        return std::vector<PCMPlaybackCommand>{
            PCMPlaybackCommand(stopCommandID, state.frame, PCMPlaybackCommand::Stop{.fadeOutFrames = fade})};
    };
    try {
        lifecycle_->freezeReleasePlan();
        const UUID id = transport_->submitReleasePlan(
            snapshot.generation, standalone ? std::nullopt : std::optional<UUID>(output->epoch), std::move(build));
        // Set only after the submission returns, so a busy failure leaves pending_ empty and a
        // later tick tries again.
        pending_ = Pending{.id = id, .epoch = output->epoch, .generation = snapshot.generation};
    } catch (const AsyncCommandUpdateFailure& error) {
        // A busy producer only moves the boundary; the plan stays frozen.
        if (error.errorCase() != AsyncCommandUpdateFailure::Case::busy) fail("fadeSubmissionFailed");
    } catch (...) {
        fail("fadeSubmissionFailed");
    }
}

// Cancels without waiting for a fade, yet goes through draining so that the handoff can still
// reach ready; reason_ tells this end from a heard fade.
void CompactReleaseHandoff::abandon(std::string_view reason) {
    reason_ = std::string(reason);
    transport_->cancel();
    lifecycle_->flush();
    state_ = CompactHandoffState::draining;
}

void CompactReleaseHandoff::reject(std::string_view reason) {
    reason_ = std::string(reason);
    lifecycle_->resumeReleasePlanning();
    state_ = CompactHandoffState::rejected;
}

// Neither cancels the transport nor resumes planning, so both stay as the failing step left them.
void CompactReleaseHandoff::fail(std::string_view reason) {
    reason_ = std::string(reason);
    state_ = CompactHandoffState::failed;
}

}  // namespace sorvanti

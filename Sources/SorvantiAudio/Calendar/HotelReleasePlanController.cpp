/*
 * Drives a PCM producer from its owner's repeated ticks, with one command submission outstanding
 * at a time. Newer selections, offered releases, clock trouble and recorded failures submit
 * nothing themselves; they go through invalidate, which leaves flags for tick to act on. A tick
 * takes one transport snapshot, settles generation and output, filters the clock reading into the
 * mapping, reads the receipt, and only then chooses what to submit. That order matters, because
 * the later steps compare frames that must belong to the adopted generation, and a due clear goes
 * out before a due plan.
 */
#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"

#include <stdexcept>
#include <utility>

#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"
#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

using State = HotelReleasePlanState;
using Output = HotelReleasePlanOutput::Kind;

// The order must match the enum's declaration, because rawValue indexes by the case's integer
// value: scheduled is 3 and reads the fourth name. A case inserted in the enum needs its name at
// the same position here.
constexpr names::OrderedNames<8> stateNames{"waitingForClock", "waitingForPreparedRelease", "updating", "scheduled",
                                            "draining",        "finished",                  "needsAttention",
                                            "cancelled"};
// Frames per second for each mapping made here; 2880000 frames are 60 s at this rate.
constexpr std::int64_t sampleRate = 48000;

[[noreturn]] void fail(HotelReleasePlanFailure::Case c) { throw HotelReleasePlanFailure(c); }
[[noreturn]] void fail(HotelReleaseHandoffError::Case c) { throw HotelReleaseHandoffError(c); }

// Judges produced frames, not delivered ones, so it can turn true while audio is still waiting to
// be played. With an end at frame 96000, 95999 produced frames give false and 96000 give true; an
// extent without an end gives false.
bool finiteProductionComplete(const PlaybackExtent& extent, const AsyncPCMStatistics& statistics) {
    const std::optional<std::int64_t> end = extent.endFrame();
    return end && statistics.producedFrames >= *end;
}

// Runs inside the initializer list, so a null transport is refused before the constructor body
// calls it.
std::shared_ptr<HotelReleasePlanTransport> required(std::shared_ptr<HotelReleasePlanTransport> transport) {
    if (!transport) throw std::invalid_argument("a release plan controller needs a transport");
    return transport;
}

}  // namespace

HotelReleasePlanLimits::HotelReleasePlanLimits(const Values& values) : values_(values) {
    // Both ends of each range are accepted: 1 and 32 releases pass, 0 and 33 throw.
    if (values.maximumReleases < 1 || values.maximumReleases > largestReleases ||
        values.maximumMetadataBytes < smallestMetadataBytes || values.maximumMetadataBytes > largestMetadataBytes) {
        fail(HotelReleasePlanFailure::Case::invalidLimits);
    }
}

std::string_view rawValue(HotelReleasePlanState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<HotelReleasePlanState> hotelReleasePlanState(std::string_view text) {
    return names::caseNamed<HotelReleasePlanState>(stateNames, text);
}

HotelReleasePlanController::HotelReleasePlanController(SelectedHotelRelease initial,
                                                       std::shared_ptr<HotelReleasePlanTransport> transport,
                                                       const Settings& settings)
    : observedSelection_(initial.selection),
      transport_(required(std::move(transport))),
      limits_(settings.limits),
      rollingPlan_(settings.rollingPlan),
      wallTolerance_(settings.wallTolerance),
      audioTolerance_(settings.audioTolerance) {
    // A mapping made only to have the tolerances checked the way every later mapping checks them.
    (void)PlaybackClockMapping(PlaybackClockObservation(0, 0, 0, UUID::random()), sampleRate, wallTolerance_,
                               audioTolerance_);
    // Establishes that the retained bytes never exceed the budget, which the subtraction in offer
    // relies on.
    if (limits_.maximumMetadataBytes() < initial.release.metadataBytes()) {
        fail(HotelReleasePlanFailure::Case::retentionLimit);
    }
    // Must be read before the next line moves the release away.
    retainedMetadataBytes_ = initial.release.metadataBytes();
    retained_ = std::make_shared<const RetainedReleasePlan>(std::move(initial));
    // Adopting the generation and output here keeps the first tick from taking an unchanged
    // transport for a new one and requesting a clear.
    HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    generation_ = snapshot.generation;
    output_ = std::move(snapshot.output);
}

HotelReleasePlanController::HotelReleasePlanController(SelectedHotelRelease initial,
                                                       std::shared_ptr<AsyncPCMBufferSource> source,
                                                       const Settings& settings)
    : HotelReleasePlanController(std::move(initial),
                                 std::make_shared<StandaloneReleasePlanTransport>(std::move(source)), settings) {}

HotelReleasePlanController::~HotelReleasePlanController() {
    try {
        // An exception leaving a destructor would end the process, so whatever the transport
        // throws is swallowed.
        transport_->cancel();
    } catch (...) {
        // Nothing more can be stopped from a destructor.
    }
}

HotelReleasePlanningCoverage HotelReleasePlanController::planningCoverage() const {
    return judgePlanningCoverage(transport_->extent(), transport_->releasePlanSnapshot(), generation_, output_,
                                 installedPlanningHorizon_, rollingPlan_.refreshLeadFrames());
}

// ---- Open check, invalidation, failure ----

void HotelReleasePlanController::requireOpen() const {
    // A recorded failure closes the controller by itself, whatever state_ shows at the moment.
    if (state_ == State::cancelled || state_ == State::finished || failure_) {
        fail(HotelReleasePlanFailure::Case::closed);
    }
}

// Leaves the mapping alone; callers that distrust the clock reset it themselves. With clear false,
// a clear that is already due stays due.
void HotelReleasePlanController::invalidate(bool clear) {
    transport_->invalidatePendingCommandUpdate();
    // Forgetting the submission means a receipt that still arrives for it matches nothing in
    // consumeReceipt.
    pending_.reset();
    installedPlanSelection_.reset();
    installedPlanningHorizon_.reset();
    if (clear) {
        needsClear_ = true;
        for (ChimeEntry& entry : chimes_) entry.state = ReservedChimePlanState::withdrawn;
    }
    // Set for a clear as well: tick submits the clear first, and this flag then brings the plan
    // that follows it.
    needsPlan_ = true;
    retryAfterFrame_.reset();
}

void HotelReleasePlanController::recordFailure(std::string_view text) {
    // Only the first failure invalidates. A cause seen again on each tick, such as rejected
    // commands, would otherwise keep dropping the clear that is in flight.
    if (!failure_) {
        failure_ = text::prefixCharacters(text, maximumFailureCharacters);
        invalidate(true);
    }
    state_ = State::needsAttention;
}

// Lets the clear that follows a failure use the ordinary submission path without hiding
// needsAttention.
void HotelReleasePlanController::setStateUnlessFailed(HotelReleasePlanState state) {
    if (!failure_) state_ = state;
}

// ---- Selections and releases ----

void HotelReleasePlanController::observeSelection(const HotelReleaseSelection& selection) {
    requireOpen();
    if (selection.hotelID != observedSelection_.hotelID) fail(HotelReleaseHandoffError::Case::wrongHotel);
    // With generation 5 observed, 4 is refused, 5 is accepted only if all fields match, and 6 is
    // adopted.
    if (selection.generation < observedSelection_.generation ||
        (selection.generation == observedSelection_.generation && selection != observedSelection_)) {
        fail(HotelReleaseHandoffError::Case::backwardsSelection);
    }
    if (selection == observedSelection_) return;
    observedSelection_ = selection;
    // No clear is requested, so chimes keep their states. The plan now due is still built from the
    // newest retained release until offer brings the new one.
    invalidate(false);
    state_ = State::waitingForPreparedRelease;
}

void HotelReleasePlanController::offer(const SelectedHotelRelease& release) {
    requireOpen();
    if (release.selection != observedSelection_) fail(HotelReleaseHandoffError::Case::staleInstalledSelection);
    // Comes before the limit checks, so offering the same release again succeeds even when the
    // store is full.
    if (release.selection == retained_->newest().selection) return;
    const HotelReleaseHandoffDraft draft(retained_->newest(), release, observedSelection_);
    if (!draft.isAppendOnly()) fail(HotelReleaseHandoffError::Case::unsupportedChange);
    const std::int64_t bytes = release.release.metadataBytes();
    // Subtracting rather than adding cannot overflow, since the retained bytes are within the
    // budget. With a budget of 8192 and 8000 retained, 192 more bytes fit and 193 are refused.
    if (retainedReleases() >= limits_.maximumReleases() ||
        limits_.maximumMetadataBytes() - retainedMetadataBytes_ < bytes) {
        fail(HotelReleasePlanFailure::Case::retentionLimit);
    }
    // Builds in flight keep the old object through their own pointer. The byte total changes only
    // afterwards, so an exception while appending leaves it correct.
    retained_ = std::make_shared<const RetainedReleasePlan>(retained_->appending(release));
    retainedMetadataBytes_ += bytes;
    invalidate(false);
    state_ = State::waitingForClock;
}

// ---- Tick ----

void HotelReleasePlanController::tick(const std::optional<PlaybackClockObservation>& clock,
                                      std::uint64_t generation) {
    if (state_ == State::cancelled || state_ == State::finished) return;
    const HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    // Adopted before the clock reading is examined, so a reading taken under the previous
    // generation is dropped below. The mapping and last observation go too, as they describe the
    // earlier output.
    if (snapshot.generation != generation_ || snapshot.output != output_) {
        generation_ = snapshot.generation;
        output_ = snapshot.output;
        invalidate(true);
        mapping_.reset();
        lastObservation_.reset();
    }
    switch (output_.kind()) {
        case Output::waiting:
            state_ = failure_ ? State::needsAttention : State::waitingForClock;
            return;
        case Output::finished:
            pending_.reset();
            mapping_.reset();
            // With a failure recorded the state stays needsAttention, so later ticks still run
            // instead of returning at the top.
            state_ = failure_ ? State::needsAttention : State::finished;
            return;
        case Output::failed:
            recordFailure("audioRecoveryFailed");
            return;
        case Output::cancelled:
            state_ = State::cancelled;
            return;
        case Output::active:
        case Output::standalonePCM:
            break;
    }
    // Without statistics of the adopted generation there are no frame counts to check a reading or
    // a retry against.
    if (!snapshot.source || snapshot.source->generation != generation_) {
        invalidate(true);
        mapping_.reset();
        state_ = State::waitingForClock;
        return;
    }
    const AsyncPCMStatistics& statistics = *snapshot.source;
    if (statistics.state == AsyncPCMState::cancelled) {
        state_ = State::cancelled;
        return;
    }
    if (statistics.state == AsyncPCMState::failed) {
        recordFailure("pcmPreparationFailed");
        return;
    }
    if (statistics.lastProducedCommandDiagnostics && statistics.lastProducedCommandDiagnostics->rejectedCommands >= 1) {
        // Does not return, unlike the failed state above, so this same tick can go on to submit
        // the clear that the failure requested.
        recordFailure("pcmCommandRejected");
    }

    // Only a reading of this generation, on this output's clock, not older than the last one
    // and of audio already delivered may move the mapping.
    std::optional<PlaybackClockObservation> observation;
    if (generation == generation_) observation = clock;
    if (observation && output_.kind() == Output::active && observation->outputEpoch() != *output_.epoch()) {
        observation.reset();
    }
    // Equal values pass: after frame 48000, a repeat of 48000 is kept and 47999 is dropped.
    // Readings of different epochs are not compared.
    if (observation && lastObservation_ && lastObservation_->outputEpoch() == observation->outputEpoch() &&
        (observation->frame() < lastObservation_->frame() || observation->uptime() < lastObservation_->uptime())) {
        observation.reset();
    }
    if (observation && observation->frame() > statistics.deliveredFrames) observation.reset();

    if (observation) {
        if (mapping_) {
            try {
                mapping_->validate(*observation);
            } catch (const PlaybackClockError&) {
                // The reading that broke the old mapping is used right below to try a new one, so
                // the clock can recover within this tick while the clear is still due.
                invalidate(true);
                mapping_.reset();
            }
        }
        if (!mapping_) {
            try {
                mapping_.emplace(*observation, sampleRate, wallTolerance_, audioTolerance_);
            } catch (const PlaybackClockError&) {
                // No mapping until a usable reading comes.
            }
        }
        // Recorded even when no mapping could be made, so later readings still may not run
        // backwards.
        lastObservation_ = observation;
        clockUnavailable_ = false;
    } else {
        loseClock();
    }

    consumeReceipt();
    // The submission is still being worked on; a second one must wait for its receipt.
    if (pending_) return;
    const PlaybackExtent extent = transport_->extent();
    // Tested before the clear, so once the last frame is produced nothing more is submitted, not
    // even a clear that is due.
    if (finiteProductionComplete(extent, statistics)) {
        setStateUnlessFailed(State::draining);
        return;
    }
    if (needsClear_) {
        // An empty command list is the clear, and the missing plan is how consumeReceipt
        // recognises it.
        submit(std::nullopt, [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>(); });
        return;
    }
    // Reached once no clear is owed; a failed controller submits no further plans.
    if (failure_) {
        state_ = State::needsAttention;
        return;
    }
    // A reading can be present without a mapping, when making one threw above.
    if (!observation || !mapping_) {
        state_ = State::waitingForClock;
        return;
    }
    // The tick's own snapshot stands in for a fresh one: the rule is the same, one lock fewer.
    const HotelReleasePlanningCoverage coverage = judgePlanningCoverage(
        extent, snapshot, generation_, output_, installedPlanningHorizon_, rollingPlan_.refreshLeadFrames());
    if (coverage == HotelReleasePlanningCoverage::renewalDue || coverage == HotelReleasePlanningCoverage::overdue) {
        needsPlan_ = true;
    }
    if (!needsPlan_) {
        // A plan may be installed for an older release than the one observed; then the controller
        // is still waiting for the newer one.
        state_ = observedSelection_ == retained_->newest().selection ? State::scheduled
                                                                     : State::waitingForPreparedRelease;
        return;
    }
    // Waits until production has passed the refused frame: after a refusal at 96000, 96000
    // produced frames still wait and 96001 submit.
    if (retryAfterFrame_ && *retryAfterFrame_ >= statistics.producedFrames) {
        state_ = State::updating;
        return;
    }
    submitPlan(*observation);
}

void HotelReleasePlanController::loseClock() {
    // Invalidates once per loss. Repeating it on every tick without a reading would drop the clear
    // in flight each time, and it could never be confirmed.
    if (!clockUnavailable_) {
        invalidate(true);
        clockUnavailable_ = true;
    }
    mapping_.reset();
}

// ---- Submissions and receipts ----

void HotelReleasePlanController::submitPlan(const PlaybackClockObservation& current) {
    PlanSubmission plan{.selection = retained_->newest().selection, .chimes = {}};
    std::vector<std::pair<ReservedChimePlan, bool>> chimes;
    // The request IDs stay with the submission to be matched on its receipt, while the copied
    // plans travel with the build.
    for (const ChimeEntry& entry : chimes_) {
        if (entry.state == ReservedChimePlanState::withdrawn) continue;
        plan.chimes.push_back(entry.plan.requestID);
        chimes.emplace_back(entry.plan, entry.state == ReservedChimePlanState::installed);
    }
    // Captures values and not this, because the build runs later on the producer's queue while the
    // controller may change.
    PCMCommandBuilder build = [retained = retained_, mapping = *mapping_, current, extent = transport_->extent(),
                               rolling = rollingPlan_, chimes = std::move(chimes)](const PCMPlanningState& state) {
        std::vector<PCMPlaybackCommand> commands = retained->reconcile(state, mapping, current, extent, rolling);
        appendReservedChimeCommands(commands, chimes, state.frame);
        return commands;
    };
    submit(std::move(plan), std::move(build));
}

void HotelReleasePlanController::submit(std::optional<PlanSubmission> plan, PCMCommandBuilder build) {
    // Only an active output has an epoch to hold the submission to; a standalone producer gets
    // none.
    const std::optional<UUID> epoch = output_.kind() == Output::active ? output_.epoch() : std::nullopt;
    const auto staleClock = [this] {
        invalidate(true);
        mapping_.reset();
        state_ = State::waitingForClock;
    };
    try {
        const UUID id = transport_->submitReleasePlan(generation_, epoch, std::move(build));
        // Set only after the transport has accepted, so a refusal leaves nothing pending.
        pending_ = Pending{.id = id, .generation = generation_, .plan = std::move(plan)};
        setStateUnlessFailed(State::updating);
        return;
    } catch (const AsyncCommandUpdateFailure& refusal) {
        switch (refusal.errorCase()) {
            case AsyncCommandUpdateFailure::Case::busy:
                // The clear or plan flag is still set, so a later tick tries again.
                setStateUnlessFailed(State::updating);
                return;
            case AsyncCommandUpdateFailure::Case::staleOutputClock:
                staleClock();
                return;
            case AsyncCommandUpdateFailure::Case::unavailable: {
                // The producer may have reached a finite end since this tick's snapshot.
                const std::optional<AsyncPCMStatistics> now = transport_->releasePlanSnapshot().source;
                if (now && finiteProductionComplete(transport_->extent(), *now)) {
                    setStateUnlessFailed(State::draining);
                    return;
                }
                // Leaves only the switch, so the refusal is recorded as a failure below.
                break;
            }
        }
        recordFailure("planSubmission:" + refusal.describe());
    } catch (const AsyncPCMFailure& refusal) {
        if (refusal.errorCase() == AsyncPCMFailure::Case::staleGeneration) {
            staleClock();
            return;
        }
        recordFailure("planSubmission:" + refusal.describe());
    } catch (...) {
        // Keeps tick from throwing, whatever the transport raises.
        recordFailure("planSubmission:" + describeError(std::current_exception()));
    }
}

void HotelReleasePlanController::consumeReceipt() {
    if (!pending_ || pending_->generation != generation_) return;
    const std::optional<AsyncCommandUpdateReceipt> receipt = transport_->lastCommandUpdate();
    if (!receipt || receipt->id != pending_->id || receipt->generation != generation_) return;
    switch (receipt->state) {
        case AsyncCommandUpdateState::queued:
        case AsyncCommandUpdateState::preparing:
            return;
        case AsyncCommandUpdateState::applied: {
            // Moved into a local so that the plan outlives the reset of pending_ on the next line.
            const Pending done = std::move(*pending_);
            pending_.reset();
            if (done.plan) {
                consumeAppliedPlan(*done.plan, *receipt);
            } else {
                // The plan flag remains set, so the same tick can go on to submit the plan that
                // follows the clear.
                needsClear_ = false;
                ++clearedPlans_;
            }
            return;
        }
        case AsyncCommandUpdateState::rejected: {
            const bool plan = pending_->plan.has_value();
            pending_.reset();
            // Only a plan is retried after this refusal; a clear refused for the same reason is
            // recorded as a failure.
            if (plan && receipt->detail == "transitionBusy") {
                retryAfterFrame_ = receipt->fromFrame;
                needsPlan_ = true;
                return;
            }
            recordFailure("planRejected:" + receipt->detail);
            // Must follow recordFailure, which may set the flag again through invalidate; in the
            // other order a rejected clear would be resubmitted.
            if (!plan) needsClear_ = false;
            return;
        }
        case AsyncCommandUpdateState::stale:
        case AsyncCommandUpdateState::cancelled:
            pending_.reset();
            // A dropped clear needs nothing here, as its own flag is lowered only when it is
            // applied or rejected.
            needsPlan_ = true;
            return;
    }
}

void HotelReleasePlanController::consumeAppliedPlan(const PlanSubmission& plan,
                                                    const AsyncCommandUpdateReceipt& receipt) {
    // Only chimes carried by this submission become installed; any other keeps its state, and a
    // withdrawn one is never revived.
    for (ChimeEntry& entry : chimes_) {
        if (entry.state == ReservedChimePlanState::withdrawn) continue;
        for (const UUID& id : plan.chimes) {
            if (id == entry.plan.requestID) entry.state = ReservedChimePlanState::installed;
        }
    }
    if (transport_->extent().isContinuous()) {
        // A continuous plan must be prepared exactly up to the frame where it takes effect: 96000
        // and 96000 pass, 96000 and 96001 fail.
        if (!receipt.fromFrame || receipt.preparedThroughFrame != receipt.fromFrame) {
            recordFailure("invalidPlanningReceipt");
            return;
        }
        try {
            // Measured from the frame where the plan was applied; tick compares coverage with this
            // horizon to decide when to renew.
            installedPlanningHorizon_ = rollingPlan_.horizon(*receipt.fromFrame);
        } catch (const Error&) {
            recordFailure("invalidPlanningReceipt");
            return;
        }
    }
    // Reached only after the receipt has passed its checks, so a bad one never counts as an
    // installed plan.
    installedPlanSelection_ = plan.selection;
    ++installedPlans_;
    needsPlan_ = false;
    retryAfterFrame_.reset();
}

// ---- Recovery and cancellation ----

PCMCommandBuilder HotelReleasePlanController::recoveryCommands(const PlaybackPlannedStart& plannedStart) const {
    requireOpen();
    // Withdrawn chimes remain in the list, so withdrawing them does not make recovery available
    // again.
    if (!chimes_.empty()) throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::recoveryRequiresDecision);
    // Works from the planned start instead of a clock mapping, so it can be made before any
    // reading arrives. No pending submission is recorded for it.
    return [retained = retained_, extent = transport_->extent(), plannedStart,
            rolling = rollingPlan_](const PCMPlanningState& state) {
        if (state.transitionInProgress) return std::vector<PCMPlaybackCommand>();
        return retained->reconcile(state, plannedStart, extent, rolling);
    };
}

void HotelReleasePlanController::cancel() {
    for (ChimeEntry& entry : chimes_) entry.state = ReservedChimePlanState::withdrawn;
    transport_->cancel();
    pending_.reset();
    mapping_.reset();
    installedPlanSelection_.reset();
    installedPlanningHorizon_.reset();
    // Overrides needsAttention as well, and from here on tick returns at once.
    state_ = State::cancelled;
}

}  // namespace sorvanti

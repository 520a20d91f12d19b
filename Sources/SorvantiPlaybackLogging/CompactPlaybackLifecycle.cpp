/*
 * Runs one chime controller per output and carries its results on when the output is gone. A
 * beginning output creates the controller, updates keep the newest clock observation, and an end
 * sets `retiring_` while the controller stays. `tick` hands that observation to the controller,
 * and `flush`, which `tick` and `outputMayStart` call first, drops a retiring controller once all
 * work has drained. Until then `evidenceBegan` refuses another output with a lasting failure.
 */
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"

#include <algorithm>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

DailyChimeFailure invalidProgram() { return DailyChimeFailure(DailyChimeFailure::Case::invalidProgram); }

}  // namespace

void CompactPlaybackLifecycle::validate(const PreparedCompactCompleteRelease& release,
                                        const HotelReleaseRollingPlan& rolling) {
    CompactDailyChimeController::validateRuntime(release, rolling, leadSeconds);
}

CompactPlaybackLifecycle::CompactPlaybackLifecycle(PreparedCompactCompleteRelease release, Settings settings)
    : release_(std::move(release)),
      directory_(std::move(settings.journalDirectory)),
      identity_(std::move(settings.identity)),
      runID_(settings.runID),
      mode_(settings.mode),
      limits_(settings.limits),
      rolling_(settings.rolling),
      clock_(std::move(settings.clock)),
      queue_(std::move(settings.chimeQueue)) {
    // The member is checked because the `release` parameter has already been moved from.
    validate(release_, rolling_);
    if (release_.manifest().hotelID != identity_.hotelID) throw invalidProgram();
    // A caller may pass an empty reader in place of the default one, yet `tick` and the gap
    // tracking call it without a test.
    if (!clock_) clock_ = wallClockReader();
}

void CompactPlaybackLifecycle::bind(const std::shared_ptr<HotelReleasePlanTransport>& transport) {
    if (bound_ || owner_ || ended_ || !transport) throw invalidProgram();
    transport_ = transport;
    bound_ = true;
}

bool CompactPlaybackLifecycle::outputMayStart() {
    flush();
    return !ended_ && !failure_ && !retiring_;
}

void CompactPlaybackLifecycle::flush() {
    if (owner_) owner_->flush();
    // The controller's own flush comes first, so work it finishes there can already count in this
    // drain test.
    if (!retiring_ || !workersDrained()) return;
    if (owner_) retire();
    retiring_ = false;
}

void CompactPlaybackLifecycle::retire() {
    const CompactDailyChimeController& owner = *owner_;
    // Adding the counters before the controller is released keeps the totals steady: with 3
    // completed chimes retired earlier and 2 in this controller, `status` reports 5 before and
    // after. `owner` refers into the controller, so every read must precede the reset.
    retired_ += owner.counts();
    // A controller with neither text leaves the attention of an earlier one in place.
    if (owner.failure()) {
        priorAttention_ = owner.failure();
    } else if (owner.chimeAttention()) {
        priorAttention_ = owner.chimeAttention();
    }
    checked::saturatingIncrement(drained_);
    owner_.reset();
}

void CompactPlaybackLifecycle::tick() {
    flush();
    if (ended_ || retiring_ || releasePlanFrozen_ || !output_ || !sawClock_) return;
    if (!latest_ && unavailableSince_) {
        // For a gap noted at 100.0, a tick at 100.2 returns here, while one at 100.3, or at 99.9
        // after a step back, goes on to the controller without an observation.
        const double elapsed = clock_() - *unavailableSince_;
        // A short gap is no news to the controller; a clock that went backwards ends the grace.
        if (elapsed >= 0 && elapsed <= clockGraceSeconds) return;
    }
    if (owner_) owner_->tick(latest_, output_->generation);
}

bool CompactPlaybackLifecycle::workersDrained() const {
    if (owner_ && !owner_->workersDrained()) return false;
    if (const std::shared_ptr<HotelReleasePlanTransport> transport = transport_.lock()) {
        const std::optional<AsyncPCMStatistics> source = transport->releasePlanSnapshot().source;
        // The transport's producer counts too, so `flush` does not retire a controller while that
        // producer is still working.
        if (source && source->workerActive) return false;
    }
    return true;
}

// ---- Release drain ----

void CompactPlaybackLifecycle::requestReleaseDrain() {
    releaseDrain_ = true;
    if (owner_) owner_->requestReleaseDrain();
}

void CompactPlaybackLifecycle::resumeReleasePlanning() {
    releaseDrain_ = false;
    releasePlanFrozen_ = false;
    if (owner_) owner_->resumeReleasePlanning();
}

bool CompactPlaybackLifecycle::releaseDrainReady() const {
    return !ended_ && !retiring_ && !failure_ && owner_ && owner_->releaseDrainReady();
}

void CompactPlaybackLifecycle::freezeReleasePlan() {
    if (!releaseDrainReady()) throw invalidProgram();
    releasePlanFrozen_ = true;
}

std::shared_ptr<CompactChimeCompatibilityCheck> CompactPlaybackLifecycle::checkReplacement(
    const PreparedCompactCompleteRelease& candidate) {
    if (!releaseDrainReady()) throw invalidProgram();
    return owner_->checkReplacement(candidate, clock_());
}

// ---- Status ----

CompactLifecycleStatus CompactPlaybackLifecycle::status() const {
    const CompactDailyChimeController* owner = owner_.get();
    DailyChimeCounts counts = retired_;
    if (owner) counts += owner->counts();
    // Read once, so the state word and the `workersDrained` flag agree within one status.
    const bool drained = workersDrained();
    std::string state;
    // `ended_` is tested first because the end of a run can set `retiring_` as well. An ended run
    // with a busy worker reads "draining" and turns to "ended" once the work has drained.
    if (ended_) {
        state = drained ? "ended" : "draining";
    } else if (retiring_) {
        state = "draining";
    } else if (!output_) {
        state = "waitingForOutput";
    } else {
        state = sawClock_ ? "active" : "waitingForClock";
    }
    // Current trouble comes before old: the lifecycle's failure, the controller's failure, its
    // chime attention, and last the text kept from a retired controller.
    std::optional<std::string> attention = failure_;
    if (!attention && owner) attention = owner->failure();
    if (!attention && owner) attention = owner->chimeAttention();
    if (!attention) attention = priorAttention_;

    return CompactLifecycleStatus{
        .releaseID = release_.releaseID(),
        .state = std::move(state),
        .outputEpoch = output_ ? std::optional<UUID>(output_->epoch) : std::nullopt,
        .outputsStarted = started_,
        .outputsDrained = drained_,
        .installedPlans = counts.installedPlans,
        .completedChimes = counts.completedOccurrences,
        .unavailableClockUpdates = unavailableUpdates_,
        .wallProjectionRegressions = counts.wallProjectionRegressions,
        .maximumWallProjectionRegressionSeconds = counts.maximumWallProjectionRegressionSeconds,
        .idleClockSuspensions = counts.idleClockSuspensions,
        .idleClockResumptions = counts.idleClockResumptions,
        .reservedClockSuspensions = counts.reservedClockSuspensions,
        .reservedClockResumptions = counts.reservedClockResumptions,
        .clockUnknownOccurrences = counts.clockUnknownOccurrences,
        .wallClockSuspensions = counts.wallClockSuspensions,
        .wallClockResumptions = counts.wallClockResumptions,
        .calendarReady = owner && owner->planningReady(),
        .retainedReservations = owner ? owner->retainedOccurrences() : 0,
        .attention = std::move(attention),
        .workersDrained = drained};
}

// ---- Evidence ----

void CompactPlaybackLifecycle::evidenceBegan(const AudioEvidenceOutput& output) {
    // A drained predecessor is retired before the new output is judged.
    flush();
    flush();
    const std::shared_ptr<HotelReleasePlanTransport> transport = transport_.lock();
    if (ended_ || failure_ || retiring_ || owner_ || output_ || !transport) {
        failure_ = "outputBeganBeforeDrain";
        return;
    }
    // Built in a local, so a throwing constructor leaves no controller and no current output
    // behind.
    std::shared_ptr<CompactDailyChimeController> controller;
    try {
        controller = std::make_shared<CompactDailyChimeController>(release_, transport, directory_, identity_, runID_,
                                                                   mode_, rolling_, leadSeconds, limits_, clock_,
                                                                   queue_);
    } catch (...) {
        // The release was validated at construction; what remains is the journal side, which
        // the owner sees through the attention text instead of an error in the player's tick.
        failure_ = "dailyOwnerInitializationFailed";
        return;
    }
    owner_ = std::move(controller);
    output_ = output;
    latest_.reset();
    unavailableSince_.reset();
    sawClock_ = false;
    checked::saturatingIncrement(started_);
    owner_->evidenceBegan(output);
    // A drain requested before this output began reached an earlier controller or none, so the new
    // one has to be told.
    if (releaseDrain_) owner_->requestReleaseDrain();
}

void CompactPlaybackLifecycle::evidenceUpdated(const AudioEvidenceUpdate& update) {
    if (ended_ || retiring_ || !concerns(update.output)) return;
    if (owner_) owner_->evidenceUpdated(update);
    // An observation that arrives with any other status is dropped.
    latest_ = update.clockStatus == AudioEvidenceClockStatus::observed ? update.observation : std::nullopt;
    if (latest_) {
        sawClock_ = true;
        unavailableSince_.reset();
    } else if (update.clockStatus == AudioEvidenceClockStatus::unavailable) {
        checked::saturatingIncrement(unavailableUpdates_);
        // Only the first update of a gap sets its start; later ones raise the count but do not
        // extend the grace.
        if (!unavailableSince_) unavailableSince_ = clock_();
    } else {
        // Without a recorded gap start no grace applies, so `tick` passes the missing observation
        // on at once.
        unavailableSince_.reset();
    }
}

void CompactPlaybackLifecycle::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) {
    if (retiring_ || !concerns(finalUpdate.output)) return;
    if (owner_) owner_->evidenceEnded(finalUpdate, reason);
    retiring_ = true;
    // With no current output, late updates fail `concerns` and are ignored, while the controller
    // stays until `flush` finds it drained.
    output_.reset();
    latest_.reset();
    sawClock_ = false;
}

void CompactPlaybackLifecycle::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    ended_ = true;
    if (owner_) owner_->evidenceRunEnded(reason);
    // Without a controller there is nothing for `flush` to retire, so the flag stays clear.
    retiring_ = owner_ != nullptr;
    output_.reset();
    latest_.reset();
    sawClock_ = false;
}

}  // namespace sorvanti

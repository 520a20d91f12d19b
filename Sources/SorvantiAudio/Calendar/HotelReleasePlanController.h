#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateTarget.h"
#include "SorvantiAudio/Calendar/RetainedReleasePlan.h"
#include "SorvantiAudio/Program/ReservedChimePlan.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackPlannedStart.h"

namespace sorvanti {

// How many releases a controller may retain at once (1 ... 32) and the budget for the sum of
// their metadata estimates (8192 ... 67108864 bytes). Always valid; plain value.
class HotelReleasePlanLimits {
public:
    static constexpr std::int64_t largestReleases = 32;
    static constexpr std::int64_t smallestMetadataBytes = 8192;
    static constexpr std::int64_t largestMetadataBytes = 67108864;

    struct Values {
        std::int64_t maximumReleases;
        std::int64_t maximumMetadataBytes;
    };

    // Throws HotelReleasePlanFailure::invalidLimits outside the ranges above.
    explicit HotelReleasePlanLimits(const Values& values);

    std::int64_t maximumReleases() const { return values_.maximumReleases; }
    std::int64_t maximumMetadataBytes() const { return values_.maximumMetadataBytes; }

private:
    Values values_;
};

// Raw values equal the case names.
enum class HotelReleasePlanState {
    waitingForClock,
    waitingForPreparedRelease,
    updating,
    scheduled,
    draining,
    finished,
    needsAttention,
    cancelled
};

std::string_view rawValue(HotelReleasePlanState state);
// The case whose raw value is exactly `text`; none for any other text.
std::optional<HotelReleasePlanState> hotelReleasePlanState(std::string_view text);

// Keeps the PCM producer planned for the release that is to play. It retains the releases taken
// over in place (append-only hand-offs), the store's last reported selection, the mapping from
// wall time to output frames, reserved chimes and one outstanding submission. Each tick adopts
// what the transport reports, filters the clock observation, reads the receipt of its
// submission, and then submits a clear, submits a rolling plan, or settles into a state that
// says why nothing is owed.
//
// Failures of a tick are never thrown: the first one is recorded as `failure` (cut to 512
// characters, never cleared), a clear of the producer's plan is requested and the state shows
// `needsAttention`. A recorded failure closes `observeSelection`, `offer`, `recoveryCommands`
// and chime admission (HotelReleasePlanFailure::closed), but ticks go on adopting snapshots and
// consuming receipts and still submit the clear.
//
// Threads: owner's thread only (the runtime loop); no locks. Plan and recovery builds run later
// on the producer's queue and capture immutable copies only (the retained releases are shared
// as an immutable value). Not copyable. The transport is shared with the owner; destroying the
// controller cancels it.
class HotelReleasePlanController final : public HotelReleaseUpdateTarget {
public:
    static constexpr std::size_t maximumFailureCharacters = 512;
    // Reserved chime entries over the controller's whole life, withdrawn ones included.
    static constexpr std::size_t maximumReservedChimes = 32;
    static constexpr std::int64_t maximumChimeFadeFrames = 2880000;     // 60 s
    static constexpr std::int64_t maximumChimeClipFrames = 172800000;   // one hour
    static constexpr std::int64_t chimeFrameLimit = std::int64_t{1} << 62;

    // Named fields, so that the two tolerances cannot be swapped by position.
    struct Settings {
        HotelReleasePlanLimits limits;
        HotelReleaseRollingPlan rollingPlan;
        // Seconds, finite, 0 ... 5: the tolerances of every clock mapping made.
        double wallTolerance;
        double audioTolerance;
    };

    // Retains `initial`, then adopts the generation and output of one transport snapshot.
    // Throws PlaybackClockError::invalidTolerance for tolerances no mapping accepts, then
    // HotelReleasePlanFailure::retentionLimit when the initial release's metadata estimate
    // exceeds the budget. The transport must not be null.
    HotelReleasePlanController(SelectedHotelRelease initial, std::shared_ptr<HotelReleasePlanTransport> transport,
                               const Settings& settings);
    // The same over a bare producer, wrapped in a StandaloneReleasePlanTransport.
    HotelReleasePlanController(SelectedHotelRelease initial, std::shared_ptr<AsyncPCMBufferSource> source,
                               const Settings& settings);
    ~HotelReleasePlanController() override;
    HotelReleasePlanController(const HotelReleasePlanController&) = delete;
    HotelReleasePlanController& operator=(const HotelReleasePlanController&) = delete;

    HotelReleasePlanState state() const { return state_; }
    const HotelReleaseSelection& observedSelection() const { return observedSelection_; }
    // The selection of the plan the producer applied last; none after any invalidation.
    const std::optional<HotelReleaseSelection>& installedPlanSelection() const { return installedPlanSelection_; }
    const std::optional<PlaybackPlanningHorizon>& installedPlanningHorizon() const {
        return installedPlanningHorizon_;
    }
    std::int64_t installedPlans() const { return installedPlans_; }
    std::int64_t clearedPlans() const { return clearedPlans_; }
    const std::optional<std::string>& failure() const { return failure_; }
    std::int64_t retainedMetadataBytes() const { return retainedMetadataBytes_; }
    const std::optional<PlaybackClockMapping>& mapping() const { return mapping_; }
    // The newest retained release's selection.
    const HotelReleaseSelection& targetSelection() const { return retained_->newest().selection; }
    std::int64_t retainedReleases() const { return static_cast<std::int64_t>(retained_->programs().size()); }
    // The coverage rule over the transport's extent, a fresh snapshot, the adopted generation
    // and output, the installed horizon and the refresh lead.
    HotelReleasePlanningCoverage planningCoverage() const;

    // A new selection from the release store. Throws closed; HotelReleaseHandoffError
    // wrongHotel (another hotel), backwardsSelection (a lower generation, or the same one with
    // other fields). The same selection changes nothing; a newer one drops the pending
    // submission, makes a plan due and waits for its prepared release.
    void observeSelection(const HotelReleaseSelection& selection);
    // A release prepared for the observed selection. Throws closed; staleInstalledSelection
    // (not for the observed selection); the hand-off draft's errors; unsupportedChange (a
    // changed configuration, or a playlist added, removed or replaced); retentionLimit (already
    // `maximumReleases` retained, or its metadata estimate does not fit the budget). The release
    // already retained as the newest changes nothing; otherwise it becomes the newest and a
    // plan adopting it is due. A refusal leaves the controller playing what it plays.
    void offer(const SelectedHotelRelease& release);

    // One step, on the owner's thread; never throws. `clock` is the output clock reading the
    // caller took under the transport generation `generation`; readings of another generation,
    // output epoch, an older frame or uptime, or ahead of the delivered frames are ignored.
    void tick(const std::optional<PlaybackClockObservation>& clock, std::uint64_t generation);

    // Withdraws every chime, cancels the transport and ends the controller; no open check.
    void cancel();

    // The build for the recovering player's restart at `plannedStart`: no commands while a
    // playlist transition is in progress, else the retained releases' reconciliation at the
    // planned start. Throws closed; ReservedChimePlanFailure::recoveryRequiresDecision once any
    // reserved chime was ever admitted.
    PCMCommandBuilder recoveryCommands(const PlaybackPlannedStart& plannedStart) const;

    // ---- Reserved chimes ----

    // Admits a reserved chime, which every later plan includes until a clear withdraws it; a
    // plan becomes due. Throws closed, and ReservedChimePlanFailure::invalidReservation (leaving
    // the controller unchanged) unless: the transport reports producer statistics under the
    // adopted generation and output; the plan's generation is the adopted one, no clear is due,
    // a mapping exists and is anchored on the plan's epoch, and the hotel is the newest
    // release's; fewer than 32 chimes were ever admitted; frame lies in [produced, 2^62), both
    // fades in 0 ... 2880000 and the clip in 1 ... 172800000 frames; no admitted chime (withdrawn
    // ones included) has the same request ID or overlaps its frames; the mapping puts startsAt at
    // frame + fadeOutFrames; and the chime ends within the rolling horizon from the produced
    // frame (a finite extent: its end). Errors of the mapping and the horizon pass through.
    void acceptReservedChime(const ReservedChimePlan& plan);
    // The state of the first admitted chime with that request ID; none when there is none.
    std::optional<ReservedChimePlanState> reservedChimeState(const UUID& requestID) const;
    // When any chime is pending or installed: invalidation with a clear, which withdraws all.
    void withdrawReservedChimes();

    // ---- Shared with the calendar player ----

    // Throws HotelReleasePlanFailure::closed when cancelled, finished or a failure is recorded.
    void requireOpen() const;
    // Ends the pending submission and forgets the installed plan; a plan becomes due. With
    // `clear`, a clear becomes due first and every chime is withdrawn.
    void invalidate(bool clear);
    // Records `text` as the failure unless one is recorded (then invalidation with a clear), and
    // sets the state to needsAttention.
    void recordFailure(std::string_view text);

    // ---- HotelReleaseUpdateTarget ----

    std::optional<HotelReleaseSelection> targetReleaseSelection() const override { return targetSelection(); }
    std::optional<HotelReleaseSelection> observedReleaseSelection() const override { return observedSelection_; }
    void observeReleaseSelection(const HotelReleaseSelection& selection) override { observeSelection(selection); }
    void offerPreparedRelease(const SelectedHotelRelease& release) override { offer(release); }

private:
    struct ChimeEntry {
        ReservedChimePlan plan;
        ReservedChimePlanState state;
    };
    // A submission awaiting its receipt: a plan (its selection and the request IDs of the
    // chimes it holds) or, without one, a clear.
    struct PlanSubmission {
        HotelReleaseSelection selection;
        std::vector<UUID> chimes;
    };
    struct Pending {
        UUID id;
        std::uint64_t generation;
        std::optional<PlanSubmission> plan;
    };

    void consumeReceipt();
    void consumeAppliedPlan(const PlanSubmission& plan, const AsyncCommandUpdateReceipt& receipt);
    void submit(std::optional<PlanSubmission> plan, PCMCommandBuilder build);
    void submitPlan(const PlaybackClockObservation& current);
    void loseClock();
    void setStateUnlessFailed(HotelReleasePlanState state);

    HotelReleasePlanState state_ = HotelReleasePlanState::waitingForClock;
    HotelReleaseSelection observedSelection_;
    std::optional<HotelReleaseSelection> installedPlanSelection_;
    std::optional<PlaybackPlanningHorizon> installedPlanningHorizon_;
    std::int64_t installedPlans_ = 0;
    std::int64_t clearedPlans_ = 0;
    std::optional<std::string> failure_;
    std::int64_t retainedMetadataBytes_ = 0;
    std::shared_ptr<HotelReleasePlanTransport> transport_;
    HotelReleasePlanLimits limits_;
    HotelReleaseRollingPlan rollingPlan_;
    double wallTolerance_;
    double audioTolerance_;
    // Shared with the builds in flight; replaced, never changed.
    std::shared_ptr<const RetainedReleasePlan> retained_;
    std::uint64_t generation_ = 0;
    std::optional<PlaybackClockMapping> mapping_;
    HotelReleasePlanOutput output_ = HotelReleasePlanOutput::waiting();
    std::optional<PlaybackClockObservation> lastObservation_;
    bool clockUnavailable_ = false;
    bool needsClear_ = false;
    bool needsPlan_ = true;
    std::optional<std::int64_t> retryAfterFrame_;
    std::vector<ChimeEntry> chimes_;
    std::optional<Pending> pending_;
};

// The chime part of a plan build: after the retained-release commands, for each (plan, was
// installed at submission) in order, the chime command when its frame is at or after
// `firstUnpreparedFrame`; an installed chime before it is skipped, a pending one fails the
// build with ReservedChimePlanFailure::missedBoundary. Clip errors (and wrongClip) pass through.
void appendReservedChimeCommands(std::vector<PCMPlaybackCommand>& commands,
                                 const std::vector<std::pair<ReservedChimePlan, bool>>& chimes,
                                 std::int64_t firstUnpreparedFrame);

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/Program/ReservedChimePlan.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiPlaybackLogging/DailyChimeTemplate.h"
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"

namespace sorvanti {

// What a controller counts over its output; the lifecycle adds up the counts of the controllers
// it retires.
struct DailyChimeCounts {
    std::int64_t installedPlans = 0;
    std::int64_t completedOccurrences = 0;
    std::int64_t wallProjectionRegressions = 0;
    double maximumWallProjectionRegressionSeconds = 0;
    std::int64_t idleClockSuspensions = 0;
    std::int64_t idleClockResumptions = 0;
    std::int64_t reservedClockSuspensions = 0;
    std::int64_t reservedClockResumptions = 0;
    std::int64_t clockUnknownOccurrences = 0;
    std::int64_t wallClockSuspensions = 0;
    std::int64_t wallClockResumptions = 0;

    // Adds the counters (saturating) and keeps the larger maximum.
    DailyChimeCounts& operator+=(const DailyChimeCounts& other);
};

// Plays the daily chimes of one compact release on one audio output. Every tick it checks that
// the output and its producer are still the ones it serves, supervises the output clock (clock
// gaps and wall-clock changes suspend chimes and later resume them), enumerates the occurrences
// of the next `leadSeconds`, lets a background ledger decision and the rolling chime ledger
// owner admit and reserve each one before it is commanded, submits the release programme with
// one chime command per reservation through the plan transport, follows each submission to its
// receipt and retires every chime once its evidence is saved.
//
// Running operations never throw. A problem it cannot get past disables chimes with a text in
// `chimeAttention` (the first text stays; the background music plan goes on without chimes); a
// problem that makes the controller unusable also sets `failure`. Texts are cut to 256
// characters; a text with detail is a literal prefix ending in ':' followed by the error's
// description (its case name for a case without payload).
//
// Ownership: one controller per output, held by std::shared_ptr by the compact lifecycle, which
// also forwards the output's evidence to it. It owns its ledger owner and the serial queue
// "sorvanti.daily-chime-storage" on which the owner's workers, the daily decisions and a
// replacement check run one at a time; queued work keeps what it needs alive. The transport is
// shared with the audio player.
// Threads: every operation on the one polling thread that drives the controller; nothing is
// locked. It never waits for background work: decisions, admissions, saves and receipts are
// polled. The builds it submits run on the producer's thread over copies taken at submission.
class CompactDailyChimeController final : public AudioPlaybackEvidenceSink {
public:
    static constexpr std::int64_t sampleRate = 48000;
    static constexpr double clockTolerance = 0.05;
    static constexpr std::int64_t stableCandidateFrames = 48000;
    static constexpr double stableCandidateSeconds = 1.0;
    static constexpr std::size_t maximumCandidates = 96;
    static constexpr std::size_t maximumHandled = 96;
    static constexpr std::size_t maximumEntries = 32;
    static constexpr double emptyEnumerationPause = 0.25;
    static constexpr std::size_t maximumTextCharacters = 256;
    static inline const std::string queueLabel = "sorvanti.daily-chime-storage";

    // The runtime check of a release (DailyChimeRules::validate over its policies and rules).
    // Throws DailyChimeFailure.
    static void validateRuntime(const PreparedCompactCompleteRelease& release, const HotelReleaseRollingPlan& rolling,
                                double leadSeconds = DailyChimeRules::defaultLeadSeconds);

    // The main constructor. Checks, first failure thrown as DailyChimeFailure::invalidLimits:
    // lead 1 ... 300 s; 1 ... 32 templates; rule ids pairwise different; the programme of the
    // identity's hotel; then per template its occurrence valid (ChimeLedgerError passes
    // through), of the identity's hotel and its fade-out + clip + fade-in + lead frames below
    // the horizon. Then builds the ledger owner (capacity 32) over `journalDirectory` on
    // `queue`, a new "sorvanti.daily-chime-storage" queue unless one is given (tests hand in
    // their own to run it to completion); the owner's errors pass through. `clock` reads the
    // wall time from any thread. A null transport throws std::invalid_argument.
    CompactDailyChimeController(LocalHotelProgram program, std::vector<DailyChimeTemplate> templates,
                                std::shared_ptr<HotelReleasePlanTransport> transport,
                                std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID,
                                ChimeObservationMode mode, HotelReleaseRollingPlan rolling, double leadSeconds,
                                JournalLimits limits, WallClockReader clock,
                                std::shared_ptr<SerialQueue> queue = nullptr);

    // The release-based constructor: validateRuntime, the templates of the release's rules
    // (clips from the release's makeChimeClip in the representation of the programme's route,
    // over a copy of the release the makers share), then the main constructor over the BGM
    // programme. Every error passes through.
    CompactDailyChimeController(const PreparedCompactCompleteRelease& release,
                                std::shared_ptr<HotelReleasePlanTransport> transport,
                                std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID,
                                ChimeObservationMode mode, HotelReleaseRollingPlan rolling, double leadSeconds,
                                JournalLimits limits, WallClockReader clock,
                                std::shared_ptr<SerialQueue> queue = nullptr);

    CompactDailyChimeController(const CompactDailyChimeController&) = delete;
    CompactDailyChimeController& operator=(const CompactDailyChimeController&) = delete;

    // One heartbeat: `clock` is the latest accepted observation of the output (none while the
    // output clock is unavailable), `generation` the output's generation. Never throws.
    void tick(const std::optional<PlaybackClockObservation>& clock, std::uint64_t generation);

    // ---- Release drain handshake ----

    // Stops admitting new occurrences so that the held ones retire.
    void requestReleaseDrain() { releaseDrain_ = true; }
    // Back to normal operation: drops the replacement check and forces a new plan.
    void resumeReleasePlanning();
    // Draining, not ended, nothing held or pending, no failure or attention, workers drained.
    bool releaseDrainReady() const;
    // Starts the background compatibility check of a replacement release against the chime
    // journal at `at` and keeps it. Throws DailyChimeFailure::invalidProgram unless
    // releaseDrainReady.
    std::shared_ptr<CompactChimeCompatibilityCheck> checkReplacement(const PreparedCompactCompleteRelease& candidate,
                                                                     WallInstant at);

    // ---- Views ----

    // The ledger owner's workers drained, the decision (if any) and the replacement check (if
    // any) published.
    bool workersDrained() const;
    // No pending update, the plan up to date, no clear wanted, no failure.
    bool planningReady() const { return !pending_ && !dirty_ && !clear_ && !failure_; }
    std::vector<RollingChimeSnapshot> snapshots() const { return ledger_->snapshots(); }
    std::int64_t retainedOccurrences() const { return static_cast<std::int64_t>(entries_.size()); }
    std::int64_t cachedOccurrenceCount() const { return static_cast<std::int64_t>(handled_.size()); }

    const std::optional<std::string>& failure() const { return failure_; }
    const std::optional<std::string>& chimeAttention() const { return chimeAttention_; }
    const DailyChimeCounts& counts() const { return counts_; }
    std::int64_t installedPlans() const { return counts_.installedPlans; }
    std::int64_t completedOccurrences() const { return counts_.completedOccurrences; }
    std::int64_t skippedOrPreviouslyHandled() const { return skippedOrPreviouslyHandled_; }
    std::int64_t wallProjectionRegressions() const { return counts_.wallProjectionRegressions; }
    double maximumWallProjectionRegressionSeconds() const { return counts_.maximumWallProjectionRegressionSeconds; }
    std::int64_t idleClockSuspensions() const { return counts_.idleClockSuspensions; }
    std::int64_t idleClockResumptions() const { return counts_.idleClockResumptions; }
    std::int64_t reservedClockSuspensions() const { return counts_.reservedClockSuspensions; }
    std::int64_t reservedClockResumptions() const { return counts_.reservedClockResumptions; }
    std::int64_t clockUnknownOccurrences() const { return counts_.clockUnknownOccurrences; }
    std::int64_t wallClockSuspensions() const { return counts_.wallClockSuspensions; }
    std::int64_t wallClockResumptions() const { return counts_.wallClockResumptions; }

    // Ends the ledger owner's run, ends the controller and cancels the transport.
    void cancel();

    // ---- AudioPlaybackEvidenceSink ----

    // Binds the first output (a second one, or one after the end, fails the controller:
    // "outputReplacementRequiresDrain").
    void evidenceBegan(const AudioEvidenceOutput& output) override;
    // Ignored once ended; the ledger owner's failure text disables chimes.
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // Flushes the ledger owner and turns taken reservations into chime plans.
    void flush() override;

private:
    struct Entry {
        ChimeAdmissionRequest request;
        const DailyChimeTemplate* source = nullptr;  // into templates_, which never changes
        std::optional<ReservedChimePlan> plan;
        bool installed = false;

        std::int64_t endFrame() const;
    };
    struct Pending {
        UUID id;
        bool clear = false;
        std::vector<UUID> ids;
    };
    struct Decision {
        ChimeOccurrence occurrence;
        const DailyChimeTemplate* source = nullptr;
        std::shared_ptr<DailyChimeDecision> job;
    };

    // ---- Controller state (CompactDailyChimeController.cpp) ----
    void disableChimes(std::string_view text);
    void end();
    void setFailure(std::string_view text);
    void failAndDisable(std::string_view text);
    void forgetPendingForClear();
    bool ledgerFailed() const { return ledger_->failure().has_value(); }
    bool suspended() const { return idleClockSuspended_ || reservedClockSuspended_ || wallClockSuspended_; }

    // ---- Admission and retirement (CompactDailyChimeAdmission.cpp) ----
    void enumerate(const PlaybackClockObservation& current, const PlaybackClockMapping& mapping, std::int64_t produced);
    void pollDecision(const PlaybackClockObservation& current, const PlaybackClockMapping& mapping,
                      std::int64_t produced);
    void admit(const ChimeOccurrence& occurrence, const DailyChimeTemplate* source, std::int64_t expectedRevision,
               const PlaybackClockObservation& current, const PlaybackClockMapping& mapping, std::int64_t produced);
    void retire(std::int64_t observed);
    void markHandled(const ChimeOccurrence& occurrence);
    void pruneHandled(WallInstant now);
    std::optional<RollingChimeSnapshot> ledgerSnapshot(const UUID& requestID) const;

    // ---- Plan submission and receipts (CompactDailyChimePlanning.cpp) ----
    void submitPlan(const HotelReleasePlanTransportSnapshot& snapshot, const PlaybackClockMapping& mapping,
                    const PlaybackClockObservation& current, std::uint64_t generation, std::int64_t produced);
    void consumeReceipt();
    void pumpClear();

    // ---- Clock supervision (CompactDailyChimeTick.cpp) ----
    bool suspendIdleClock();
    bool withdrawForClockGap();
    bool suspendReservedClock();
    bool suspendWallClock();
    bool finishClockWithdrawal(std::int64_t observed);

    std::optional<std::string> failure_;
    std::optional<std::string> chimeAttention_;
    DailyChimeCounts counts_;
    std::int64_t skippedOrPreviouslyHandled_ = 0;

    // Shared with the builds handed to the producer; never changed.
    std::shared_ptr<const LocalHotelProgram> program_;
    std::vector<DailyChimeTemplate> templates_;
    std::shared_ptr<HotelReleasePlanTransport> transport_;
    PlaybackExtent extent_;
    HotelReleaseRollingPlan rolling_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<RollingChimeLedgerOwner> ledger_;
    double leadSeconds_;

    std::optional<AudioEvidenceOutput> output_;
    std::optional<PlaybackClockMapping> mapping_;
    std::optional<PlaybackClockObservation> lastClock_;
    std::optional<PlaybackPlanningHorizon> horizon_;
    std::shared_ptr<CompactChimeCompatibilityCheck> replacementCheck_;
    bool releaseDrain_ = false;
    bool dirty_ = true;
    bool clear_ = false;
    bool ended_ = false;
    bool idleClockSuspended_ = false;
    bool reservedClockSuspended_ = false;
    bool wallClockSuspended_ = false;
    std::optional<PlaybackClockMapping> wallClockCandidate_;
    std::optional<Pending> pending_;
    std::optional<std::int64_t> retryAfterFrame_;
    std::optional<Decision> decision_;
    std::map<UUID, WallInstant> handled_;
    std::optional<WallInstant> nextEmptyEnumeration_;
    std::vector<Entry> entries_;
};

}  // namespace sorvanti

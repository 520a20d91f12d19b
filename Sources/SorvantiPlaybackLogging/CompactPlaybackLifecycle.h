#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiPlaybackLogging/ChimeJournalJob.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"
#include "SorvantiPlaybackLogging/CompactLifecycleStatus.h"
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"

namespace sorvanti {

// Follows one prepared compact-complete release while it plays on the recovering audio player.
// As an evidence sink of that player it makes a fresh daily chime controller for every output
// the player begins (bound to the player's release-plan transport), forwards that output's
// evidence to it, ticks it with the latest accepted clock observation, retires it once the
// output has ended and its workers have drained, and adds the retired controller's counters to
// its own totals. It answers what the owners ask: may an output start, have all background
// workers drained, is the release ready to drain for a replacement, and its status.
//
// Failures after construction are never thrown: a controller that cannot be built
// ("dailyOwnerInitializationFailed") or an output that begins while the previous one is still
// held or after the run ended ("outputBeganBeforeDrain") is kept in `failure`; from then on no
// output may start and the status reports the text as its attention.
//
// Ownership: held by std::shared_ptr (the calendar player, the release handoff). It holds the
// transport only weakly (the transport's owner keeps it; the controller it makes shares it) and
// owns its current controller.
// Threads: not thread-safe and not locked. Every operation, the evidence calls included, comes
// from the owner's polling thread (the evidence synchronously from the audio player's tick and
// cancel); it never blocks. Background work lives in the controller and its ledger owner.
class CompactPlaybackLifecycle final : public AudioPlaybackEvidenceSink {
public:
    // Lead of the daily chime runtime, in seconds.
    static constexpr double leadSeconds = 30;
    // A clock gap at most this long (wall seconds) does not reach the controller.
    static constexpr double clockGraceSeconds = 0.25;

    // What every controller of this lifecycle is built with, besides the release.
    struct Settings {
        // The chime journal directory.
        std::filesystem::path journalDirectory;
        JournalIdentity identity;
        UUID runID;
        ChimeObservationMode mode = ChimeObservationMode::native;
        JournalLimits limits;
        HotelReleaseRollingPlan rolling;
        // The wall clock; any thread may read it.
        WallClockReader clock = wallClockReader();
        // The storage queue handed to every controller; none: each controller makes its own
        // "sorvanti.daily-chime-storage" queue (tests hand one in to run it step by step).
        std::shared_ptr<SerialQueue> chimeQueue = nullptr;
    };

    // The runtime validation of the release with a 30-second lead
    // (CompactDailyChimeController::validateRuntime, whose error passes through), then the
    // release manifest's hotel must be the identity's, else DailyChimeFailure invalidProgram.
    CompactPlaybackLifecycle(PreparedCompactCompleteRelease release, Settings settings);
    CompactPlaybackLifecycle(const CompactPlaybackLifecycle&) = delete;
    CompactPlaybackLifecycle& operator=(const CompactPlaybackLifecycle&) = delete;

    // The same runtime validation, for callers that check a release before playing it.
    static void validate(const PreparedCompactCompleteRelease& release, const HotelReleaseRollingPlan& rolling);

    // Records `transport` weakly. Throws DailyChimeFailure invalidProgram when a transport was
    // bound already, a controller exists or the run has ended (and for a null transport).
    void bind(const std::shared_ptr<HotelReleasePlanTransport>& transport);

    // flush(), then: not ended, no failure, not retiring.
    bool outputMayStart();
    // One heartbeat: flush(), then (unless ended, retiring, frozen for a replacement, without
    // an output or before its first accepted clock observation, or within the clock grace of a
    // gap) the controller's tick with the latest observation and the output's generation.
    void tick();
    // The controller's workers (if any) drained, and the bound transport (if still alive)
    // reporting no producer statistics or a producer whose worker is not active.
    bool workersDrained() const;

    // ---- Release drain for a replacement (driven by the release handoff) ----

    // Asks the current and every later controller of this release to drain.
    void requestReleaseDrain();
    // Back to normal: clears the drain request and the frozen plan; the controller resumes.
    void resumeReleasePlanning();
    // Not ended, not retiring, no failure, and a controller that reports releaseDrainReady.
    bool releaseDrainReady() const;
    // Freezes the release plan: the controller is no longer ticked. Throws DailyChimeFailure
    // invalidProgram unless releaseDrainReady.
    void freezeReleasePlan();
    // The controller's background chime history check of `candidate` at the wall clock's now.
    // Throws DailyChimeFailure invalidProgram unless releaseDrainReady; the controller's errors
    // pass through.
    std::shared_ptr<CompactChimeCompatibilityCheck> checkReplacement(const PreparedCompactCompleteRelease& candidate);

    // ---- Views ----

    const PreparedCompactCompleteRelease& release() const { return release_; }
    const std::optional<AudioEvidenceOutput>& observedOutput() const { return output_; }
    const std::optional<PlaybackClockObservation>& observedClock() const { return latest_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool releaseDrainRequested() const { return releaseDrain_; }
    bool releasePlanFrozen() const { return releasePlanFrozen_; }
    bool ended() const { return ended_; }
    bool retiring() const { return retiring_; }
    // The controller of the current output (kept while it retires); null without one.
    const std::shared_ptr<CompactDailyChimeController>& controller() const { return owner_; }
    // The state word and counters; reads workersDrained().
    CompactLifecycleStatus status() const;

    // ---- AudioPlaybackEvidenceSink ----

    // A new output: after two flushes, a fresh controller when nothing is held, the run goes on,
    // there is no failure and the bound transport is alive; otherwise the failure
    // "outputBeganBeforeDrain" (replacing an earlier text).
    void evidenceBegan(const AudioEvidenceOutput& output) override;
    // For the current output only: forwarded to the controller; the latest observation, the
    // unavailable-clock count and the start of a clock gap follow the update's clock status.
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    // For the current output only: forwarded to the controller; the lifecycle starts retiring it.
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    // The run ended (final): forwarded to the controller, which then retires.
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // Flushes the controller; retires it once retiring and drained, adding its counters.
    void flush() override;

private:
    bool concerns(const AudioEvidenceOutput& output) const { return output_ && *output_ == output; }
    void retire();

    PreparedCompactCompleteRelease release_;
    std::filesystem::path directory_;
    JournalIdentity identity_;
    UUID runID_;
    ChimeObservationMode mode_;
    JournalLimits limits_;
    HotelReleaseRollingPlan rolling_;
    WallClockReader clock_;
    std::shared_ptr<SerialQueue> queue_;
    std::weak_ptr<HotelReleasePlanTransport> transport_;
    bool bound_ = false;
    bool releaseDrain_ = false;
    bool releasePlanFrozen_ = false;
    std::shared_ptr<CompactDailyChimeController> owner_;
    std::optional<AudioEvidenceOutput> output_;
    std::optional<PlaybackClockObservation> latest_;
    bool sawClock_ = false;
    bool retiring_ = false;
    bool ended_ = false;
    std::int64_t started_ = 0;
    std::int64_t drained_ = 0;
    DailyChimeCounts retired_;  // of the controllers retired so far
    std::optional<std::string> failure_;
    std::optional<std::string> priorAttention_;
    std::optional<WallInstant> unavailableSince_;
    std::int64_t unavailableUpdates_ = 0;
};

}  // namespace sorvanti

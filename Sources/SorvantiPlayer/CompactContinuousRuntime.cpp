/*
 * Runs one bounded playback of a prepared release, or only inspects it, from a single polling
 * thread. run() qualifies the release and binds the root to it, then buildPlayback() creates the
 * journal, headphone gate, player and health writer, loop() ticks them, and shutDown() stops and
 * drains them. Once building has begun, a failure becomes a stop reason instead of escaping, so
 * that the shutdown still happens. The player calls back into the runtime to ask whether the
 * output is available and to make its audio sessions.
 */
#include "SorvantiPlayer/CompactContinuousRuntime.h"

#include <cmath>
#include <stdexcept>

#include <unistd.h>

#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"
#include "SorvantiPlayer/CompactRuntimeRoot.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti {
namespace {

using namespace compactRuntimeRoot;

constexpr std::int64_t mebibyte = 1024 * 1024;

JournalLimits storageLimits() { return JournalLimits(100'000, 64 * mebibyte, 128 * mebibyte, 256 * mebibyte); }
JournalQueueLimits queueLimits() { return JournalQueueLimits(64, 1024, 4 * mebibyte, 5); }
PlaybackEvidenceLimits evidenceLimits() { return PlaybackEvidenceLimits(1024, 2 * mebibyte, 256); }

// The plan the release must be playable with: one hour ahead, renewed five minutes early.
HotelReleaseRollingPlan validationPlan() {
    // At 48000 frames a second, 172,800,000 frames are 3600 s and 14,400,000 are 300 s.
    return HotelReleaseRollingPlan({.horizonFrames = 172'800'000, .refreshLeadFrames = 14'400'000});
}

// A failed save counts as terminal too, so draining does not wait for it until the deadline;
// shutDown() checks for the failure separately.
bool terminal(PlaybackJournalSaveState state) {
    return state == PlaybackJournalSaveState::finished || state == PlaybackJournalSaveState::failed;
}

}  // namespace

// Members are initialised in declaration order: root_ reads config_ after it is filled, and
// polling_ reads the seams before seams_ moves them away.
CompactContinuousRuntime::CompactContinuousRuntime(PlayerConfiguration configuration, PlayerSignals& signals,
                                                   Seams seams)
    : config_(std::move(configuration)),
      signals_(signals),
      root_(config_.root),
      runID_(UUID::random()),
      polling_(seams.polling ? *seams.polling : PlayerPolling::system()),
      seams_(std::move(seams)) {
    checkCompactRuntimeRoot(root_);
}

CompactContinuousRuntime::~CompactContinuousRuntime() = default;

void CompactContinuousRuntime::run(std::optional<double> seconds, bool) {
    if (ran_) throw std::logic_error("CompactContinuousRuntime runs once");
    // Set before any work, so a run that throws cannot be repeated on the same object.
    ran_ = true;
    {
        const CompactStartup startup(seams_.qualify ? seams_.qualify : CompactStartup::loadingInbox(config_));
        QualifiedCompactStartup qualified = startup.await(polling_, startupSeconds);
        auditionLevel_ = qualified.audition;
        // release_ is filled only after validation passes, so health() never names a release that
        // failed it. The block also ends the start-up object before playback is built.
        CompactPlaybackLifecycle::validate(qualified.release, validationPlan());
        release_ = std::move(qualified.release);
    }
    bindCompactRuntimeRoot(root_, config_, release_->releaseID());
    if (!seconds) {
        // No worker has been created at this point, so the inspection is recorded as drained.
        savePrivate(health("inspected", std::nullopt, true), root_ / inspectionFile);
        return;
    }

    const bool audible = config_.outputPolicy == PlayerOutputPolicy::headphoneJackTrial;
    // Written as a negated conjunction so that NaN is refused as well. For an audible trial 1 and
    // 300 seconds pass, 0.5 and 301 do not, and neither does a programme whose peak bound is 0. A
    // muted run skips these checks.
    if (audible && !(std::isfinite(*seconds) && *seconds >= 1 && *seconds <= maximumTrialSeconds &&
                     auditionLevel_->programSamplePeakUpperBound > 0)) {
        throw PlayerFailure("compact_audition_requires_nonzero_finite_program");
    }
    // A stop seen here throws before shutDown() is reachable, so no last-run record is written.
    if (signals_.requested()) throw PlayerFailure("stop_during_startup");

    std::string reason;
    bool failed = false;
    // Both handlers keep only a reason text, because shutDown() must run even when buildPlayback()
    // got only part of the way.
    try {
        buildPlayback();
        reason = loop(*seconds);
    } catch (const PlayerFailure& failure) {
        reason = failure.code;
        failed = true;
    } catch (...) {
        reason = "compact_player_failure";
        failed = true;
    }
    const bool drained = shutDown(reason);
    // An undrained run throws even when the loop ended normally, for example with the reason
    // "duration".
    if (failed || !drained) throw PlayerFailure(reason);
}

void CompactContinuousRuntime::buildPlayback() {
    const JournalIdentity identity{.hotelID = config_.hotelID, .deviceID = config_.deviceID};
    songJournal_.hold(std::make_shared<AsyncEventJournal>(root_ / journalDirectory, identity, storageLimits(),
                                                          queueLimits(), *polling_.clock),
                      polling_.clock);
    journal_ = std::make_shared<PlaybackJournalBridge>(identity, runID_, sampleRate, songJournal_.get(),
                                                       evidenceLimits());

    // The time source captures the clock, not the runtime, so the monitor does not depend on this
    // object's lifetime for it.
    auto monitor = std::make_shared<HeadphoneRouteMonitor>(0.25, 1.0, seams_.inspect,
                                                           [clock = polling_.clock] { return clock->uptime(); });
    headphone_ = std::make_shared<HeadphoneOutputAdmission>(std::move(monitor));

    const PlaybackFactory& make = seams_.playback ? seams_.playback : PlaybackFactory(makeCompactCalendarPlayback);
    // The available and factory callbacks capture this and use headphone_. player_ is declared
    // after headphone_ and is therefore destroyed before it; keep that order.
    player_ = make(CompactPlaybackRequest{
        .release = *release_,
        .startingAt = polling_.wallNow(),
        .chimeJournalDirectory = root_ / chimeJournalDirectory,
        .identity = identity,
        .runID = runID_,
        .limits = storageLimits(),
        .songEvidence = journal_,
        .available = [this] { return headphone_->isAvailable(polling_.uptime()); },
        .factory = [this](const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer producer) {
            return makeSession(extent, std::move(producer));
        }});

    start_ = polling_.uptime();
    // The gate gets its first tick before the player starts, so that it has been ticked by the
    // time the player can ask for availability.
    headphone_->tick(start_, AsyncRecoveryState::idle);
    player_->start(start_);
    // Created last: if an earlier step throws, writer_ stays null and shutDown() skips the health
    // file but still writes the last-run record.
    writer_ = std::make_unique<LatestHealthWriter<CompactRuntimeHealth>>(root_ / healthFile);
}

std::unique_ptr<BufferedAudioSession> CompactContinuousRuntime::makeSession(
    const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer producer) {
    // Reserved outside the try block: bindingFailed() is reported only for a reservation that
    // succeeded and whose session could not be built.
    const std::string uid = headphone_->reserveUID(polling_.uptime());
    const bool audible = config_.outputPolicy == PlayerOutputPolicy::headphoneJackTrial;
    try {
        if (audible) {
            return std::make_unique<BufferedAudioSession>(sampleRate, extent,
                                                          BufferedAudioSession::Mode::headphoneTrialDevice, uid,
                                                          auditionLevel_->trialOutputGain, std::move(producer));
        }
        return std::make_unique<BufferedAudioSession>(sampleRate, extent, BufferedAudioSession::Mode::mutedDevice, uid,
                                                      1.0f, std::move(producer));
    } catch (...) {
        headphone_->bindingFailed();
        throw;
    }
}

std::string CompactContinuousRuntime::loop(double seconds) {
    // Starting at start_ makes the first pass write a record at once. The period then counts from
    // the pass that wrote: one at 105.3 s sets the next for 110.3 s, with no catching up after a
    // delay.
    double nextHealth = start_;
    while (!signals_.requested()) {
        const double now = polling_.uptime();
        if (now - start_ >= seconds) return "duration";
        // The gate is ticked before the player, so the player's availability check in the same
        // pass sees the current route state.
        headphone_->tick(now, player_->audioState());
        player_->tick(now);
        journal_->flush();
        if (now >= nextHealth) {
            writer_->submit(health("running"));
            nextHealth = now + healthPeriod;
        }
        // Read again because the ticks above may have changed it. Audio that finishes before the
        // duration is up counts as a failure, just like exhausted recovery.
        const AsyncRecoveryState state = player_->audioState();
        if (state == AsyncRecoveryState::exhausted || state == AsyncRecoveryState::finished) {
            throw PlayerFailure("compact_audio_unavailable");
        }
        polling_.sleep(state == AsyncRecoveryState::waitingForOutput ? waitingSleep : activeSleep);
    }
    return "signal";
}

bool CompactContinuousRuntime::drainedNow() {
    // Flushes before asking, so that finished work is collected on each poll. Null members count
    // as drained, since buildPlayback() may have stopped halfway.
    if (player_) player_->flushLifecycle();
    if (journal_) journal_->flush();
    return (!player_ || player_->workersDrained()) && (!headphone_ || headphone_->monitor()->isIdle()) &&
           (!journal_ || terminal(journal_->snapshot().saveState));
}

bool CompactContinuousRuntime::shutDown(const std::string& reason) {
    // The player feeds its song evidence to journal_, so it is cancelled before the journal is
    // told to finish.
    if (player_) player_->cancel();
    if (headphone_) headphone_->monitor()->stop();
    if (journal_) journal_->finish();
    bool drained = true;
    try {
        // Missing the deadline does not abort the shutdown; it only marks the run as not drained,
        // and the remaining steps still run.
        polling_.waitUntil(drainSeconds, [this] { return drainedNow(); }, "compact_worker_deadline");
    } catch (const PlayerFailure&) {
        drained = false;
    }
    // A write held up on a starved machine may last far beyond the deadline.
    songJournal_.leaveBehindIfWriting();
    if (journal_ && journal_->snapshot().saveState == PlaybackJournalSaveState::failed) drained = false;
    if (writer_) {
        // A record still being written past the deadline is left behind: it never lands after
        // the last one, which says the run stopped.
        try {
            polling_.waitUntil(writerSeconds, [this] { return writer_->idle(); }, "compact_worker_deadline");
        } catch (const PlayerFailure&) {
            drained = false;
        }
        if (writer_->failed()) drained = false;
        try {
            // This record is built before the outcome of finish() is known. The last-run record
            // below is built afresh, so it can say false for drained where this one said true.
            writer_->finish(health("stopped", reason, drained));
        } catch (...) {
            drained = false;
        }
    }
    savePrivate(health("stopped", reason, drained), root_ / lastRunFile);
    return drained;
}

CompactRuntimeHealth CompactContinuousRuntime::health(const std::string& phase, std::optional<std::string> reason,
                                                      std::optional<bool> drained) const {
    CompactRuntimeHealthParts parts{
        .phase = phase,
        .reason = std::move(reason),
        .drained = drained,
        .pid = seams_.pid ? *seams_.pid : static_cast<std::int32_t>(::getpid()),
        .runID = runID_,
        .capturedAt = polling_.wallNow(),
        .policy = config_.outputPolicy,
        .auditionLevel = auditionLevel_,
    };
    // Each part is added only once its source exists, so the same method serves the inspection,
    // the running loop and a shutdown after a partial start.
    if (release_) parts.releaseID = release_->releaseID();
    if (player_) {
        parts.audio = player_->audio();
        parts.lifecycle = player_->lifecycleStatus();
    }
    if (journal_) parts.journal = journal_->snapshot();
    if (headphone_) {
        parts.outputRoute = headphone_->monitor()->snapshot(polling_.uptime());
        parts.boundOutputUID = headphone_->boundUID();
    }
    return makeCompactRuntimeHealth(parts);
}

}  // namespace sorvanti

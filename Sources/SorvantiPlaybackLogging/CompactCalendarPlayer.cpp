/*
 * Wires one release's playback together: a recovering audio player, a transport over it, and a
 * lifecycle that both listens to the player and gates its output. Evidence runs from the player
 * through a fan-out to the song sink and the lifecycle, and the lifecycle reaches the player
 * through the transport. Callbacks stored in the player refer back only weakly, which keeps that
 * loop from owning itself. The lifecycle has to exist before the fan-out, and the player before
 * the transport bound to the lifecycle. After construction, ticks and cancellation go to the
 * player with lifecycle flushes placed around them.
 */
#include "SorvantiPlaybackLogging/CompactCalendarPlayer.h"

#include <utility>
#include <vector>

#include "SorvantiAudio/Calendar/RecoveringPlayerPlanTransport.h"
#include "SorvantiAudio/Output/AudioEvidenceFanout.h"
#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiCore/PlaybackPlannedStart.h"

namespace sorvanti {
namespace {

// Initialised at program start-up rather than at compile time, so no player may be constructed
// from another source file's static initialiser.
const std::vector<double> retryDelays{0.2, 0.5, 1.0};

// Passes the player's evidence on to the lifecycle while it lives. Weak, because the lifecycle's
// controller holds the transport, which holds the player, which holds this sink.
class WeakLifecycleSink final : public AudioPlaybackEvidenceSink {
public:
    explicit WeakLifecycleSink(std::weak_ptr<CompactPlaybackLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}

    // Here and in the methods below, the locked pointer keeps the lifecycle alive for the whole
    // call. Once the lifecycle is gone, evidence is dropped without an error.
    void evidenceBegan(const AudioEvidenceOutput& output) override {
        if (auto lifecycle = lifecycle_.lock()) lifecycle->evidenceBegan(output);
    }
    void evidenceUpdated(const AudioEvidenceUpdate& update) override {
        if (auto lifecycle = lifecycle_.lock()) lifecycle->evidenceUpdated(update);
    }
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override {
        if (auto lifecycle = lifecycle_.lock()) lifecycle->evidenceEnded(finalUpdate, reason);
    }
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override {
        if (auto lifecycle = lifecycle_.lock()) lifecycle->evidenceRunEnded(reason);
    }
    void flush() override {
        if (auto lifecycle = lifecycle_.lock()) lifecycle->flush();
    }

private:
    std::weak_ptr<CompactPlaybackLifecycle> lifecycle_;
};

// The constructor gives the same seams to the audio player, so an injected clock serves both the
// player and the recovery preparation.
std::shared_ptr<const Clock> hostClockOf(const AsyncRecoveringAudioPlayer::Seams& seams) {
    if (seams.hostClock) return seams.hostClock;
    // The process's own clock, which lives for the whole run.
    return SystemClock::sharedPointer();
}

// The preparation of every recovery: the restart 0.4 s after a host clock capture (longer after
// a slow preparation missed such a start), and the programme's commands from the recovery frame
// over copies that the producer's worker may use.
AsyncRecoveringAudioPlayer::RecoveryPreparer recoveryPreparer(std::weak_ptr<const AsyncRecoveringAudioPlayer> player,
                                                              std::shared_ptr<const LocalHotelProgram> program,
                                                              PlaybackExtent extent, HotelReleaseRollingPlan rolling,
                                                              std::shared_ptr<const Clock> hostClock) {
    // The player stores this closure, so a strong player pointer in it would make the player own
    // itself.
    return [player = std::move(player), program = std::move(program), extent, rolling,
            hostClock = std::move(hostClock)](std::int64_t frame) {
        const auto audio = player.lock();
        if (!audio) throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidState);
        // One capture supplies both times, so the wall instant and the host time name the same
        // moment. With a captured wall time of 1000.0 s and a lead of 0.4 s, the restart is 1000.4
        // s and hostTime is the host clock's value for that instant.
        const AudioHostClockBridge bridge = AudioHostClockBridge::capture(*hostClock);
        const WallInstant restart =
            bridge.wallTime() + audio->recoveryStartLead(CompactCalendarPlayer::recoveryStartOffset);
        const std::uint64_t hostTime = bridge.futureHostTime(restart);
        const PlaybackPlannedStart plannedStart(restart, frame, CompactCalendarPlayer::sampleRate, extent);
        // Called after this closure has returned, hence the captures by value and no use of the
        // player or the bridge.
        PCMCommandBuilder rebuild = [program, plannedStart, extent, rolling](const PCMPlanningState& state) {
            if (state.transitionInProgress) return std::vector<PCMPlaybackCommand>{};
            // A finite extent is planned straight to its end. A continuous one has no end to plan
            // to, so each rebuild is bounded by the horizon counted from the state's own frame.
            if (const std::optional<std::int64_t> end = extent.endFrame()) {
                return program->reconcile(state, plannedStart, *end);
            }
            return program->reconcile(state, plannedStart, rolling.horizon(state.frame));
        };
        return AudioRecoveryPreparation{.hostTime = hostTime, .skipInterruptedChime = true, .rebuild = std::move(rebuild)};
    };
}

}  // namespace

CompactCalendarPlayer::CompactCalendarPlayer(const PreparedCompactCompleteRelease& release, WallInstant startingAt,
                                             const PlaybackExtent& extent, const Journal& journal,
                                             std::shared_ptr<AudioPlaybackEvidenceSink> songEvidence,
                                             AsyncRecoveringAudioPlayer::OutputAvailability available,
                                             AsyncRecoveringAudioPlayer::SessionFactory factory, Seams seams) {
    // Shared by the lifecycle and the recovery preparation, so both plan equally far ahead. The
    // constants are frame counts tied to the sample rate: 172800000 / 48000 = 3600 s of horizon
    // and 14400000 / 48000 = 300 s of lead. A new rate needs new counts.
    const HotelReleaseRollingPlan rolling({.horizonFrames = horizonFrames, .refreshLeadFrames = refreshLeadFrames});
    lifecycle_ = std::make_shared<CompactPlaybackLifecycle>(
        release, CompactPlaybackLifecycle::Settings{.journalDirectory = journal.directory,
                                                    .identity = journal.identity,
                                                    .runID = journal.runID,
                                                    .mode = seams.chimeObservation,
                                                    .limits = journal.limits,
                                                    .rolling = rolling,
                                                    .clock = seams.wallClock,
                                                    .chimeQueue = seams.chimeQueue});
    auto fanout = std::make_shared<AudioEvidenceFanout>(std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>>{
        std::move(songEvidence), std::make_shared<WeakLifecycleSink>(lifecycle_)});

    // The mixer factory and the recovery rebuilds share this const copy, so neither depends on the
    // caller's release outliving the constructor.
    auto program = std::make_shared<const LocalHotelProgram>(release.bgm().program());
    audio_ = std::make_shared<AsyncRecoveringAudioPlayer>(
        AsyncRecoveringAudioPlayer::Settings{.sampleRate = sampleRate,
                                             .extent = extent,
                                             .readyCapacity = readyCapacity,
                                             .retryDelays = retryDelays,
                                             .recoveryFadeFrames = program->definition().startupFadeFrames,
                                             .preparationTimeout = preparationTimeout,
                                             .retryResetAfterSeconds = retryResetAfterSeconds},
        [program, startingAt] { return program->makeMixer(startingAt); }, std::move(fanout), seams.evidenceClock,
        std::move(factory), seams.audio);
    transport_ = std::make_shared<RecoveringPlayerPlanTransport>(audio_);
    lifecycle_->bind(transport_);

    // Both captures are weak because the player keeps this callback, and the lifecycle leads back
    // to the player through the transport.
    audio_->configureOutputAvailability([player = std::weak_ptr<AsyncRecoveringAudioPlayer>(audio_),
                                         lifecycle = std::weak_ptr<CompactPlaybackLifecycle>(lifecycle_),
                                         available = std::move(available)] {
        const auto held = lifecycle.lock();
        if (player.expired() || !held) return false;
        // The lifecycle is asked first, so the caller's callback is not run for a start that is
        // refused anyway.
        if (!held->outputMayStart()) return false;
        return !available || available();
    });
    preparer_ = recoveryPreparer(audio_, program, extent, rolling, hostClockOf(seams.audio));
    // No host-time reader: the audio player keeps its own (the seams' host clock).
    audio_->configureRecoveryScheduling({}, preparer_);
}

CompactCalendarPlayer::~CompactCalendarPlayer() = default;

void CompactCalendarPlayer::start(double now) { audio_->start(now); }

void CompactCalendarPlayer::tick(double now) {
    // Flushing first lets the audio tick act on what the lifecycle has already taken in. The
    // lifecycle's own tick comes last so that it sees the evidence delivered by the audio tick in
    // the same pass.
    lifecycle_->flush();
    audio_->tick(now);
    lifecycle_->tick();
}

void CompactCalendarPlayer::cancel() {
    audio_->cancel();
    // Must follow the cancel, which delivers the closing evidence; flushed earlier, the lifecycle
    // would not yet have it.
    lifecycle_->flush();
}

bool CompactCalendarPlayer::workersDrained() const {
    if (!lifecycle_->workersDrained()) return false;
    // Without a source there is no producer to wait for, so missing statistics count as drained.
    const std::optional<AsyncPCMStatistics> source = audio_->sourceStatistics();
    return !source || !source->workerActive;
}

}  // namespace sorvanti

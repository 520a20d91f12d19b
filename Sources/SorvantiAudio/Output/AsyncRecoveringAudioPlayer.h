#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"
#include "SorvantiAudio/Output/AudioEvidenceCoordinator.h"
#include "SorvantiAudio/Output/BufferedAudioSession.h"
#include "SorvantiAudio/Output/RecoveryEvent.h"
#include "SorvantiAudio/Output/RecoveryRetryWindow.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/SerialExecutor.h"

namespace sorvanti {

// Raw values equal the case names. exhausted, finished and cancelled are final.
enum class AsyncRecoveryState { idle, preparing, playing, waiting, waitingForOutput, exhausted, finished, cancelled };

std::string_view rawValue(AsyncRecoveryState state);
std::optional<AsyncRecoveryState> asyncRecoveryStateFromRawValue(std::string_view text);

// Why a run ended at once: the producer failed while the player waited for it, did not fill in
// time, or the session factory made a session that does not fit the run.
class AsyncRecoveryFailure : public Error {
    SORVANTI_ERROR_CASES(AsyncRecoveryFailure, preparationFailed, preparationTimedOut, sessionContractMismatch)
};

// What the owner supplies for each recovery: the host time at which the recovered output is to
// start, whether to drop the chime that was playing when the output failed, and the builder of
// the commands that replace the future ones from the recovery frame on (none: keep them).
struct AudioRecoveryPreparation {
    std::uint64_t hostTime = 0;
    bool skipInterruptedChime = false;
    PCMCommandBuilder rebuild{};
};

// Plays one run of PCM playback (finite or continuous) on the audio output and keeps it going
// through output failures. The run owns one PCM producer, made by start(), rendering ahead in
// blocks of 4096 frames; every output attempt is one session made by the factory, fed from the
// producer. When an output fails, stalls or loses its device, the session is dropped, the
// player waits out a retry delay, rewinds the producer to the last frame the output was
// confirmed to have rendered (with a fade-in, optionally rebuilding the commands) and starts a
// new session there, optionally at a host time its owner chose. Until an output has started,
// nothing was heard: a rewind then has no fade, so the first output plays the programme as
// rendered however long it waited for its device. A retry budget bounds
// consecutive failures and, with a reset period, is renewed after a stretch of steady playback.
// Each output is reported to an optional evidence sink, each transition to a bounded log.
//
// Kept on purpose, as the contract states them:
// - a finite run whose output fails after rendering its last frame is retried, and the retry
//   then exhausts the run: the producer refuses to rewind to the end frame;
// - with the availability gate installed, a producer failure exhausts the run at once, whatever
//   the state (even while waiting for a retry or for the output).
//
// Errors of a run never escape tick(): output errors, stalls, contract mismatches and factory
// errors are retried while the budget lasts; producer failures, a preparation that makes no
// progress for the preparation timeout, errors of the preparation closure, of the rewind and of
// the player's own observation exhaust the run at once. What only a slow or stopped machine
// causes is no failure and is tried again however often it happens, spending no retry: a start
// whose scheduled host time passed before the output could start (missedStartDeadline), and a
// preparation whose host clock capture took too long (slowCapture); the next try follows after
// the delay of the retry it repeats. The error ending a run is the detail of its "exhausted"
// event. A lost output is not a failure and uses no retry: the gate saying the output is
// unavailable, an unavailable device at start with the gate saying so, or an output whose
// device the hardware reports went away or changed under it (its jack pulled, its card removed,
// its PCM changed), whatever the session's error; the run then waits for the output (without
// the gate: starts again at once). An output that fails on a device that is still there counts.
//
// Threads: one thread, the owner's polling loop; the player has no lock and never blocks. It
// reaches the producer only through the producer's own locked operations; the session pulls
// blocks from within start and service, so on the same thread. Not copyable. Releasing the
// player cancels the producer and halts the session without evidence calls.
class AsyncRecoveringAudioPlayer final {
public:
    // Blocks of the producer and of every session.
    static constexpr std::int64_t blockFrames = 4096;
    static constexpr std::int64_t eventBatchCapacity = 32;
    static constexpr std::size_t maximumEvents = RecoveryEventLog::capacity;
    // Seconds without progress after which a playing output counts as stalled.
    static constexpr double stallSeconds = 3;
    // The longest lead recoveryStartLead() gives: a recovered output waiting longer for its
    // start would count as stalled before its first rendering could be seen.
    static constexpr double maximumRecoveryStartLead = stallSeconds - 0.5;

    struct Settings {
        std::int64_t sampleRate = 48000;
        PlaybackExtent extent = PlaybackExtent::continuous();
        std::int64_t readyCapacity = 16;
        // Delay before retry k+1 after k retries of the current budget.
        std::vector<double> retryDelays;
        std::int64_t recoveryFadeFrames = 0;
        double preparationTimeout = 5;
        std::optional<double> retryResetAfterSeconds;
    };
    // The finite form: no budget renewal.
    struct FiniteSettings {
        std::int64_t sampleRate = 48000;
        std::int64_t totalFrames = 0;
        std::int64_t readyCapacity = 16;
        std::vector<double> retryDelays;
        std::int64_t recoveryFadeFrames = 0;
        double preparationTimeout = 5;
    };
    // Makes one output session over the given extent (the frames still to play, or continuous)
    // fed by the block source. May throw; its errors fail the start.
    using SessionFactory = std::function<std::unique_ptr<BufferedAudioSession>(
        const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer blockSource)>;
    // The finite form: given the session's frame count.
    using FiniteSessionFactory = std::function<std::unique_ptr<BufferedAudioSession>(
        std::int64_t frameCount, BufferedAudioSession::AvailableProducer blockSource)>;
    // Tells whether the output device can be used now. Must not throw.
    using OutputAvailability = std::function<bool()>;
    // Called with the producer's confirmed frame before every recovery; its error exhausts the run.
    using RecoveryPreparer = std::function<AudioRecoveryPreparation(std::int64_t confirmedFrame)>;
    using HostTimeReader = std::function<std::uint64_t()>;

    // Seams: where the producer renders (default its own serial queue "sorvanti.pcm-preparation";
    // tests pass an executor they step), and the host clock read before a scheduled start (the
    // default for configureRecoveryScheduling; the system clock when not given).
    struct Seams {
        std::shared_ptr<SerialExecutor> producerExecutor;
        std::shared_ptr<const Clock> hostClock;
    };

    // Checks, in this order, and throws RecoveryPlayerFailure invalidConfiguration, building
    // nothing: sample rate 44100 or 48000; a finite end within 1...one day of frames; ready
    // capacity 4...64; 1...10 retry delays, each finite and within 0.05...300 s; a fade of
    // 0...10 s of frames; a preparation timeout finite and within 0.1...60 s; a reset period,
    // when given, finite and within 1...3600 s. With a sink, evidence goes to it through a
    // coordinator on `evidenceClock`; without one the clock is not used.
    AsyncRecoveringAudioPlayer(Settings settings, PCMMixerFactory makeMixer,
                               std::shared_ptr<AudioPlaybackEvidenceSink> evidenceSink,
                               AudioPlaybackEvidenceClock evidenceClock, SessionFactory factory, Seams seams = {});
    // The finite form over `totalFrames`, with a factory given the session's frame count.
    static std::unique_ptr<AsyncRecoveringAudioPlayer> makeFinite(
        FiniteSettings settings, PCMMixerFactory makeMixer, std::shared_ptr<AudioPlaybackEvidenceSink> evidenceSink,
        AudioPlaybackEvidenceClock evidenceClock, FiniteSessionFactory factory, Seams seams = {});
    ~AsyncRecoveringAudioPlayer();
    AsyncRecoveringAudioPlayer(const AsyncRecoveringAudioPlayer&) = delete;
    AsyncRecoveringAudioPlayer& operator=(const AsyncRecoveringAudioPlayer&) = delete;

    // Each allowed once, only while idle (else RecoveryPlayerFailure invalidState).
    // The gate: consulted on every tick while the run is live and when a session is made.
    void configureOutputAvailability(OutputAvailability outputAvailable);
    // The host clock reader for scheduled starts and the preparation called before every
    // recovery; a prepared recovery starts its output at the preparation's host time, which
    // must then lie 0.05...30 s ahead (else the start fails and is retried; a preparation
    // should schedule it recoveryStartLead() after its capture).
    void configureRecoveryScheduling(HostTimeReader hostTimeNow, RecoveryPreparer prepare);

    // Makes the producer and begins preparing (or waits for the output when the gate says it
    // is unavailable). Throws invalidState unless idle, invalidTime for a time that is not
    // finite, negative or before the previous one, and the producer's construction errors
    // (the player stays idle).
    void start(double now);
    // One step of the state machine at uptime `now`; flushes the sink. Throws only invalidTime
    // (then nothing changes and nothing is flushed).
    void tick(double now);
    // Ends the run in any state, repeatable: the session is halted and dropped, the producer
    // cancelled; the sink hears the output's and the run's end (once per run) and a flush.
    void cancel();

    // Command updates for the output in progress: accepted only while playing, for the
    // session's output epoch and the player's generation (else AsyncCommandUpdateFailure
    // staleOutputClock); then handed to the producer, whose id or refusal is returned.
    // `replaceFutureCommands` replaces the commands from `fromFrame` on with what `build` makes;
    // `reconcileUnpreparedCommands` rebuilds every frame not yet rendered from the planning state.
    UUID replaceFutureCommands(std::int64_t fromFrame, std::uint64_t generation, const UUID& outputEpoch,
                               std::function<std::vector<PCMPlaybackCommand>()> build);
    UUID reconcileUnpreparedCommands(std::uint64_t generation, const UUID& outputEpoch, PCMCommandBuilder build);
    // Ends the producer's outstanding update as stale; nothing before start.
    void invalidatePendingCommandUpdate();

    AsyncRecoveryState state() const { return state_; }
    // The current session: set while playing, and kept (stopped) once finished.
    BufferedAudioSession* session() const { return session_.get(); }
    std::uint64_t generation() const { return generation_; }
    std::int64_t originFrame() const { return originFrame_; }
    // The frame the current output was last seen to have played through: by a service pass, and
    // once the run is cancelled or exhausted, by the last clock reading its sink heard.
    std::int64_t lastObservedFrame() const { return lastObservedFrame_; }
    std::int64_t attempts() const { return attempts_; }
    std::int64_t successfulRecoveries() const { return successfulRecoveries_; }
    std::int64_t replayedObservedFrames() const { return replayedObservedFrames_; }
    std::optional<double> nextAttemptAt() const { return nextAttemptAt_; }
    const std::deque<RecoveryEvent>& events() const { return log_.events(); }
    std::int64_t droppedEvents() const { return log_.droppedEvents(); }
    const PlaybackExtent& extent() const { return extent_; }
    std::int64_t retryBudgetResets() const { return retryBudgetResets_; }
    const RecoveryRetryWindow& retryWindow() const { return retryWindow_; }
    std::int64_t sampleRate() const { return rate_; }

    // The end frame of a finite run.
    std::optional<std::int64_t> totalFrames() const { return extent_.endFrame(); }
    // The producer's; nothing before start.
    std::optional<AsyncPCMStatistics> sourceStatistics() const;
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const;
    // The producer's confirmed frame; 0 before start.
    std::int64_t confirmedFrame() const;
    // The evidence capture core's counters; nothing without a sink.
    std::optional<AudioEvidenceDiagnostics> evidenceDiagnostics() const;

    // Seconds from a recovery's host clock capture to the start it schedules, for the owner's
    // preparation: `normal`, unless a scheduled start was missed because the producer filled
    // later than its lead allowed; then `normal` plus the time that preparation took, so that
    // one as slow meets its start (at most maximumRecoveryStartLead). The longer lead holds
    // until the retry budget is renewed.
    double recoveryStartLead(double normal) const;
    // How long the preparation took whose scheduled start was missed last, while it counts.
    std::optional<double> missedStartPreparationSeconds() const { return missedStartPreparation_; }

private:
    void checkTime(double now) const;
    void record(std::string_view kind, double now, std::int64_t frame, std::string detail = {});
    std::int64_t producerConfirmedFrame() const;
    bool outputUnavailable() const;
    void prepareStep(double now);
    void playingStep(double now);
    void failPlaying(const std::exception_ptr& error, double now);
    void observe(const BufferedAudioSession& session);
    void startOutput(double now);
    void failStart(const std::exception_ptr& error, double now);
    // `counts`: a failure of the output, which spends the next retry; otherwise the try is
    // repeated as it was.
    void waitAfterFailure(const std::exception_ptr& error, double now, bool counts = true);
    // Waits for the next retry, or exhausts the run once the budget is spent; a `repeat` of a try
    // the machine was too slow for spends nothing and always waits.
    void waitForRetry(const std::exception_ptr& error, double now, bool repeat);
    // Adds the frames heard beyond the confirmed frame; false (run exhausted) on overflow.
    bool accountReplay(double now);
    void resumePreparation(double now);
    void beginPreparation(double now);
    void waitForOutput(double now);
    void exhaust(const std::exception_ptr& error, double now);
    void dropSession();
    void captureEvidence();
    // The capture before the output goes for good (cancel, exhaustion).
    void captureLastEvidence();
    void publishUpdate();

    AsyncRecoveryState state_ = AsyncRecoveryState::idle;
    std::unique_ptr<BufferedAudioSession> session_;
    std::uint64_t generation_ = 0;
    std::int64_t originFrame_ = 0;
    std::int64_t lastObservedFrame_ = 0;
    std::int64_t attempts_ = 0;
    std::int64_t successfulRecoveries_ = 0;
    std::int64_t replayedObservedFrames_ = 0;
    std::optional<double> nextAttemptAt_;
    RecoveryEventLog log_;
    PlaybackExtent extent_;
    std::int64_t retryBudgetResets_ = 0;
    std::int64_t rate_;
    std::int64_t capacity_;
    std::vector<double> retryDelays_;
    std::int64_t recoveryFadeFrames_;
    double preparationTimeout_;
    PCMMixerFactory makeMixer_;
    SessionFactory factory_;
    RecoveryRetryWindow retryWindow_;
    std::shared_ptr<AsyncPCMBufferSource> source_;
    std::optional<double> lastTime_;
    // When the current preparation began, and how long the last one took that missed its start;
    // its timeout counts from the last time the producer was seen to move on.
    double preparationBegan_ = 0;
    double preparationProgressAt_ = 0;
    std::int64_t preparationProduced_ = 0;
    // The retry waited for repeats a try the machine was too slow for: it spends no budget.
    bool repeatsTry_ = false;
    std::optional<double> missedStartPreparation_;
    double lastProgressAt_ = 0;
    std::unique_ptr<AudioEvidenceCoordinator> evidence_;
    RecoveryPreparer prepareRecovery_;
    HostTimeReader recoveryHostTimeNow_;
    std::optional<std::uint64_t> recoveryHostTime_;
    OutputAvailability outputAvailable_;
    std::optional<double> suspendedRetryAt_;
    bool schedulingConfigured_ = false;
    // Set once a session has started: a session whose start failed never played its node.
    bool outputBegan_ = false;
    std::shared_ptr<SerialExecutor> producerExecutor_;
};

}  // namespace sorvanti

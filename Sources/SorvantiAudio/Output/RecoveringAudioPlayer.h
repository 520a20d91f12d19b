#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Output/BufferedAudioSession.h"
#include "SorvantiAudio/Output/RecoveryEvent.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {

// Raw values equal the case names.
enum class RecoveryPlayerState { idle, playing, waiting, exhausted, finished, cancelled };

std::string_view rawValue(RecoveryPlayerState state);
std::optional<RecoveryPlayerState> recoveryPlayerStateFromRawValue(std::string_view text);

// Plays a finite stretch of a mixer on output sessions and restarts the output after failures,
// without a background producer: the mixer renders on the caller's thread, inside the
// session's block requests, and the player keeps a checkpoint after every rendered block. After
// a failure it rewinds the mixer to the checkpoint at or below the last frame the output was
// seen to render, waits out the next retry delay and starts a new session there, with a fade-in
// of `recoveryFadeFrames` (the first output has none). The delays are indexed by retries over
// the whole run: there is no renewal, so their count is the run's total number of retries.
//
// Every error of a run (rewind, factory, session start and service, finish, a stall of 3 s,
// render errors raised through the session) becomes a retry or the exhausted state and is never
// thrown; a rewind that fails ends the run silently (exhausted, no event).
//
// Threads: one thread, no lock. The session calls the block source from within its start and
// service, that is inside this player's own start and tick, so rendering never overlaps the
// bookkeeping. The block source refers to the player weakly: called after the player is gone it
// throws RecoveryPlayerFailure invalidState instead of touching freed state. The mixer is
// shared so that its owner may look at it, but only this player's thread may use it.
class RecoveringAudioPlayer final {
public:
    static constexpr std::int64_t maximumTotalFrames = 16'588'800'000;  // four days at 48000 Hz
    static constexpr double stallSeconds = 3;

    // Makes one session for the given number of frames, fed by the block source, which always
    // renders the asked number of frames. May throw; its errors fail the start.
    using SessionFactory = std::function<std::unique_ptr<BufferedAudioSession>(
        std::int64_t frameCount, BufferedAudioSession::Producer blockSource)>;

    // Throws RecoveryPlayerFailure invalidConfiguration, in this order: total frames outside
    // 1...16588800000 (whatever the mixer's rate); a mixer that has rendered or is stopped;
    // 1...10 retry delays, each finite and within 0.05...300 s; a fade outside 0...10 s of the
    // mixer's frames. Also for a null mixer or factory.
    RecoveringAudioPlayer(std::shared_ptr<PCMPlaybackMixer> mixer, std::int64_t totalFrames,
                          std::vector<double> retryDelays, std::int64_t recoveryFadeFrames, SessionFactory factory);
    ~RecoveringAudioPlayer();
    RecoveringAudioPlayer(const RecoveringAudioPlayer&) = delete;
    RecoveringAudioPlayer& operator=(const RecoveringAudioPlayer&) = delete;

    // Starts the first output at once. Throws invalidState unless idle and invalidTime for a
    // time that is not finite, negative or before the previous one (nothing changes).
    void start(double now);
    // One step at uptime `now`. Throws only invalidTime (nothing changes).
    void tick(double now);
    // Halts and drops the session in any state; nothing is recorded.
    void cancel();

    RecoveryPlayerState state() const;
    // The current session; kept (stopped) once finished.
    BufferedAudioSession* session() const;
    const std::deque<RecoveryEvent>& events() const;
    std::int64_t droppedEvents() const;
    std::int64_t attempts() const;
    std::int64_t successfulRecoveries() const;
    std::int64_t originFrame() const;
    std::int64_t lastObservedFrame() const;
    // The frame of the checkpoint the next restart rewinds to.
    std::int64_t confirmedFrame() const;
    std::optional<double> nextAttemptAt() const;
    std::int64_t peakCheckpoints() const;
    std::int64_t replayedObservedFrames() const;
    std::int64_t totalFrames() const;
    // The frames of the checkpoints kept, ascending; the first is the confirmed frame.
    std::vector<std::int64_t> checkpointFrames() const;

private:
    struct Run;
    std::shared_ptr<Run> run_;
};

}  // namespace sorvanti

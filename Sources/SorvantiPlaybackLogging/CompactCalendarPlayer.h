#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"

namespace sorvanti {

// Where a compact calendar player's chime journal lives and what it is written as.
struct CompactCalendarJournal {
    std::filesystem::path directory;
    JournalIdentity identity;
    UUID runID;
    JournalLimits limits;
};
// What the site's run takes as given and tests replace. Defaults are the production values:
// the audio player's own executor and the system host clock, the native evidence clock,
// native chime observation, the system wall clock, a storage queue per controller.
struct CompactCalendarSeams {
    AsyncRecoveringAudioPlayer::Seams audio{};
    AudioPlaybackEvidenceClock evidenceClock = AudioPlaybackEvidenceClock::native();
    ChimeObservationMode chimeObservation = ChimeObservationMode::native;
    WallClockReader wallClock = wallClockReader();
    std::shared_ptr<SerialQueue> chimeQueue = nullptr;
};

// Plays one prepared compact-complete release on the site's audio output: a 48 kHz recovering
// audio player paired with the release's CompactPlaybackLifecycle. The player's evidence goes
// to the caller's song-evidence sink, then to the lifecycle; the lifecycle vetoes output starts
// (no start while it failed, retires an output or has ended; otherwise the caller's
// availability answers); every recovery is scheduled 0.4 s after a host clock capture (longer
// after a slow preparation missed such a start, see AsyncRecoveringAudioPlayer::
// recoveryStartLead) and rebuilds the release programme's commands from the recovery frame (none
// during a playlist transition; to the end frame of a finite extent, one rolling horizon ahead
// for a continuous one).
//
// Fixed settings: ready capacity 16 blocks, retry delays 0.2, 0.5, 1.0 s, the programme's
// start-up fade as the recovery fade, a 5 s preparation timeout, the retry budget renewed after
// 30 s, the lifecycle's rolling plan one hour renewed five minutes ahead.
//
// Ownership: owns the audio player and its plan transport (both by std::shared_ptr, so that
// the lifecycle's weak reference to the transport is sound) and shares the lifecycle with
// whoever asks (the release handoff). The lifecycle is held by the player's evidence path only
// weakly: the lifecycle's controller holds the transport, which holds the player.
// Threads: single-threaded; every call on the owner's polling thread. The audio player delivers
// evidence and asks for availability and recoveries on that thread, during tick and cancel. The
// rebuilds it hands out run on the producer's worker over immutable copies.
class CompactCalendarPlayer final {
public:
    static constexpr std::int64_t sampleRate = 48000;
    static constexpr std::int64_t readyCapacity = 16;
    static constexpr double preparationTimeout = 5.0;
    static constexpr double retryResetAfterSeconds = 30.0;
    // Seconds between the host clock capture and a recovered output's start, normally.
    static constexpr double recoveryStartOffset = 0.4;
    static constexpr std::int64_t horizonFrames = 172800000;
    static constexpr std::int64_t refreshLeadFrames = 14400000;

    using Journal = CompactCalendarJournal;
    using Seams = CompactCalendarSeams;

    // Builds, in order (any error passes through and nothing is left behind): the lifecycle
    // (DailyChimeFailure for an invalid release or another hotel), the evidence fan-out over the
    // song-evidence sink (must not be null: AudioEvidenceFanoutError invalidCount) and the
    // lifecycle, the audio player over `extent` (RecoveryPlayerFailure invalidConfiguration) with
    // the programme's mixer started at `startingAt`, the binding of its transport to the
    // lifecycle, the availability gate and the recovery scheduling. `available` must not throw;
    // none: the device may always be used.
    CompactCalendarPlayer(const PreparedCompactCompleteRelease& release, WallInstant startingAt,
                          const PlaybackExtent& extent, const Journal& journal,
                          std::shared_ptr<AudioPlaybackEvidenceSink> songEvidence,
                          AsyncRecoveringAudioPlayer::OutputAvailability available,
                          AsyncRecoveringAudioPlayer::SessionFactory factory, Seams seams = {});
    ~CompactCalendarPlayer();
    CompactCalendarPlayer(const CompactCalendarPlayer&) = delete;
    CompactCalendarPlayer& operator=(const CompactCalendarPlayer&) = delete;

    AsyncRecoveringAudioPlayer& audio() const { return *audio_; }
    // The release-plan transport over the audio player (for a release handoff).
    const std::shared_ptr<HotelReleasePlanTransport>& transport() const { return transport_; }
    const std::shared_ptr<CompactPlaybackLifecycle>& lifecycle() const { return lifecycle_; }

    // Starts the audio player at uptime `now`; its errors pass through.
    void start(double now);
    // The lifecycle's flush, the audio player's tick (whose error passes through and leaves the
    // lifecycle unticked), then the lifecycle's tick.
    void tick(double now);
    // Cancels the audio player (the evidence hears the end), then flushes the lifecycle.
    void cancel();
    // The lifecycle's workers drained and the player's producer, if any, has no active worker.
    bool workersDrained() const;

    // The recovery preparation installed in the audio player, so that tests can call it outside
    // a real recovery.
    const AsyncRecoveringAudioPlayer::RecoveryPreparer& recoveryPreparerForTesting() const { return preparer_; }

private:
    std::shared_ptr<CompactPlaybackLifecycle> lifecycle_;
    std::shared_ptr<AsyncRecoveringAudioPlayer> audio_;
    std::shared_ptr<HotelReleasePlanTransport> transport_;
    AsyncRecoveringAudioPlayer::RecoveryPreparer preparer_;
};

}  // namespace sorvanti

#pragma once

#include <filesystem>
#include <memory>

#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiPlaybackLogging/CompactLifecycleStatus.h"
#include "SorvantiPlayer/CompactRuntimeHealth.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// What a compact runtime builds its playback from: the release, the wall time its programme is
// anchored at, the chime journal, the sink of the song evidence, the output gate and the
// output session factory (both called on the loop thread during start and tick).
struct CompactPlaybackRequest {
    PreparedCompactCompleteRelease release;
    WallInstant startingAt = 0;
    std::filesystem::path chimeJournalDirectory;
    JournalIdentity identity;
    UUID runID;
    JournalLimits limits;
    std::shared_ptr<AudioPlaybackEvidenceSink> songEvidence;
    AsyncRecoveringAudioPlayer::OutputAvailability available;
    AsyncRecoveringAudioPlayer::SessionFactory factory;
};

// The playback a compact runtime drives from its loop: start once, tick every pass, cancel at
// the end, then poll workersDrained. The compact calendar player in the program; tests script
// one. Loop thread only.
class CompactRuntimePlayback {
public:
    virtual ~CompactRuntimePlayback() = default;

    // Errors pass through (the run then fails).
    virtual void start(double now) = 0;
    virtual void tick(double now) = 0;
    // Ends playback; the evidence sinks hear the end. Does not throw.
    virtual void cancel() = 0;
    // The lifecycle's flush.
    virtual void flushLifecycle() = 0;
    virtual bool workersDrained() const = 0;

    // The audio player's state alone, cheap enough for every pass.
    virtual AsyncRecoveryState audioState() const = 0;
    virtual CompactAudioView audio() const = 0;
    virtual CompactLifecycleStatus lifecycleStatus() const = 0;
};

// The compact calendar player over the request (fixed settings, native clocks). Throws what the
// calendar player's construction throws.
std::unique_ptr<CompactRuntimePlayback> makeCompactCalendarPlayback(CompactPlaybackRequest request);

}  // namespace sorvanti

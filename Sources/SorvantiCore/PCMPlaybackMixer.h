#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SorvantiCore/PCMCommandPlan.h"
#include "SorvantiCore/PCMLane.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiCore/PlaybackSnapshot.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// A command update prepared against one mixer state; single use (see commitCommandUpdate).
struct PreparedPCMCommandUpdate {
    UUID owner;
    UUID expectedRevision;
    UUID newRevision;
    std::int64_t expectedFrame = 0;
    PCMCommandList commands;
    bool skipsInterruptedChime = false;
    std::optional<std::int64_t> removedConsumedIndex;
};

class PCMPlaybackMixer;

// The mixer's whole playing state at one frame. A value that may be copied and handed between
// threads; it shares sources, playlists, command lists and logs with the mixer, so taking one
// costs the same whatever the playlists' length.
class PCMPlaybackCheckpoint {
public:
    std::int64_t renderedFrames() const { return state_.renderedFrames; }

private:
    friend class PCMPlaybackMixer;

    struct State {
        PCMLane a;
        PCMLane b;
        PlaybackPhase phase = PlaybackPhase::stopped;
        PCMFrameSourceHandle chime;
        std::optional<std::string> chimeCommandID;
        std::int64_t chimeCursor = 0;
        GainRamp chimeRamp;
        std::int64_t resumeFadeIn = 0;
        std::int64_t chimesStarted = 0;
        std::int64_t chimesCompleted = 0;
        std::int64_t renderedFrames = 0;
        PCMCommandCursor commandCursor;
    };

    UUID owner_;
    std::int64_t commandRevision_ = 0;
    UUID historyEpoch_;
    PCMCommandList commands_;
    State state_;
};

// Renders two background lanes and inserted chimes into stereo frames, driven by frame-stamped
// commands. Deterministic: no clock, threads or files. One owner serialises every call; sources
// are read on that owner's thread. Every operation either succeeds completely or throws and
// leaves the mixer as it was (except that a failed render leaves `lastRenderEvents` absent).
//
// Not copyable: a copy would share the identity that checkpoints and prepared updates are
// checked against, so each would accept the other's. Movable; a moved-from mixer may only be
// destroyed or assigned to.
class PCMPlaybackMixer {
public:
    // Lanes play bare sources in a loop. Throws PCMPlaybackError (invalidClip,
    // sampleRateMismatch, invalidGain). Under `stereoA` `b` and `gainB` are ignored.
    PCMPlaybackMixer(PCMFrameSourceHandle a, PCMFrameSourceHandle b, PlaybackRoute route, double gainA,
                     double gainB, double masterGain);
    // Lanes play playlists; each opens its first track at frame 0. Throws PCMPlaybackError or
    // PCMPlaylistError.
    PCMPlaybackMixer(const PCMPlaylist& playlistA, const std::optional<PCMPlaylist>& playlistB,
                     PlaybackRoute route, double gainA, double gainB, double masterGain);
    PCMPlaybackMixer(const PCMPlaybackMixer&) = delete;
    PCMPlaybackMixer& operator=(const PCMPlaybackMixer&) = delete;
    PCMPlaybackMixer(PCMPlaybackMixer&&) = default;
    PCMPlaybackMixer& operator=(PCMPlaybackMixer&&) = default;

    // Playing operations; each throws PCMPlaybackError (or a playlist's error) as stated.
    void start(std::int64_t fadeInFrames);
    void switchClip(PCMFrameSourceHandle clip, PlaybackSource source, std::int64_t fadeOutFrames,
                    std::int64_t fadeInFrames);
    void switchPlaylist(const PCMPlaylist& playlist, PlaybackSource source, std::int64_t fadeOutFrames,
                        std::int64_t fadeInFrames);
    void playChime(PCMFrameSourceHandle chime, std::int64_t fadeOutFrames, std::int64_t resumeFadeInFrames);
    void stop(std::int64_t fadeOutFrames);

    // The next `frameCount` frames, executing due commands (a command that fails is rejected and
    // logged, not thrown). Throws PCMPlaybackError, PCMCommandError, PCMPlaylistError or a
    // source's error; the mixer is then as before the call, with `lastRenderEvents` absent.
    std::vector<StereoFrame> render(std::int64_t frameCount);

    PlaybackSnapshot snapshot() const;
    PCMPlanningState planningState() const;
    std::optional<PlaylistDiagnostics> playlistDiagnostics(PlaybackSource source) const;
    // The events of the last render that produced frames; absent after a render of nothing, a
    // failed render, a restore and a chime-skipping commit.
    const std::optional<PCMRenderEventBatch>& lastRenderEvents() const { return lastRenderEvents_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    PlaybackRoute route() const { return route_; }

    // Commands, updates, checkpoints and recovery. Each throws the errors named and changes
    // nothing on failure.
    void installCommands(std::vector<PCMPlaybackCommand> commands);  // PCMCommandError
    std::int64_t retainedCommandCount() const { return static_cast<std::int64_t>(commands_->size()); }
    std::int64_t retainedConsumedCommandCount() const { return state_.commandCursor.next; }
    std::int64_t commandHistoryFloor() const { return commandHistoryFloor_; }
    PCMCommandDiagnostics commandDiagnostics() const { return state_.commandCursor.diagnostics(); }
    const std::vector<PCMPlaybackCommand>& commands() const { return *commands_; }

    PreparedPCMCommandUpdate prepareCommandUpdate(
        std::int64_t fromFrame, std::vector<PCMPlaybackCommand> replacingWith,
        const std::optional<PlaybackPlanningHorizon>& planningHorizon = std::nullopt) const;
    // Throws PCMCommandError::staleUpdate unless the update was prepared by this mixer at its
    // current edit revision and frame, and the mixer is playing.
    void commitCommandUpdate(const PreparedPCMCommandUpdate& update);

    PCMPlaybackCheckpoint checkpoint() const;
    void restore(const PCMPlaybackCheckpoint& checkpoint);  // PCMPlaybackError::invalidCheckpoint
    std::vector<PCMPlaybackCheckpoint> compactCommandHistory(std::int64_t beforeFrame,
                                                             std::vector<PCMPlaybackCheckpoint> preserving);
    PCMPlanningState recoveryPlanningState(bool skippingInterruptedChime) const;
    PreparedPCMCommandUpdate prepareChimeSkippingRecovery(
        std::vector<PCMPlaybackCommand> replacingWith,
        const std::optional<PlaybackPlanningHorizon>& planningHorizon = std::nullopt) const;

private:
    using State = PCMPlaybackCheckpoint::State;

    void initialize(PCMFrameSourceHandle a, PCMFrameSourceHandle b, double gainA, double gainB, double masterGain);
    PCMLane& lane(PlaybackSource source) { return source == PlaybackSource::a ? state_.a : state_.b; }
    bool usesLaneB() const { return route_ != PlaybackRoute::stereoA; }
    void checkFade(std::int64_t frames) const;

    void appendPlaylists(const std::vector<PCMPlaylistAppend>& appends);
    void renderScheduledBlock(std::int64_t frameCount, PCMRenderEventCollector& events,
                              std::vector<StereoFrame>& out);
    void execute(const PCMPlaybackCommand& command);
    void renderBlock(std::int64_t frameCount, PCMRenderEventCollector& events, std::vector<StereoFrame>& out);
    StereoFrame outputFrame(PCMRenderEventCollector& events);
    StereoFrame chimeFrame(PCMRenderEventCollector& events);
    void advancePhaseIfReady(PCMRenderEventCollector& events);
    void interruptBackground(std::int64_t frame, PCMRenderEventCollector& events);

    void validate(const PCMPlaybackCheckpoint& checkpoint) const;
    std::int64_t dayFrames() const { return sampleRate_ * 86400; }
    // An update to `combined` (checked as a plan up to `upper`) against the current edit
    // revision and rendered frame.
    PreparedPCMCommandUpdate preparedUpdate(std::vector<PCMPlaybackCommand> combined, std::int64_t upper) const;

    std::int64_t sampleRate_ = 0;
    PlaybackRoute route_;
    float masterGain_ = 0;
    State state_;
    std::optional<PCMRenderEventBatch> lastRenderEvents_;

    UUID checkpointOwner_;
    PCMCommandList commands_;
    std::int64_t commandRevision_ = 0;
    UUID editRevision_;
    UUID historyEpoch_;
    std::int64_t commandHistoryFloor_ = 0;
};

}  // namespace sorvanti

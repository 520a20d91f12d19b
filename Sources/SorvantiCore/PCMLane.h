#pragma once

#include <cstdint>
#include <optional>

#include "SorvantiCore/GainRamp.h"
#include "SorvantiCore/PlaylistLaneState.h"

namespace sorvanti {

// One background lane of the mixer: the source it plays (a bare source looping, or the current
// track of a playlist), its position, fixed gain and fade, and a switch waiting for its fade-out.
// A value: copies share sources and playlist bodies. Used only on the mixer owner's thread.
struct PCMLane {
    PCMFrameSourceHandle clip;
    std::int64_t cursor = 0;
    double gain = 0;
    GainRamp ramp;
    PCMFrameSourceHandle pendingClip;
    std::optional<PlaylistLaneState> playlist;
    std::optional<PlaylistLaneState> pendingPlaylist;
    std::int64_t switchFadeIn = 0;
    PCMTrackActivity activity;

    PCMLane() = default;
    PCMLane(PCMFrameSourceHandle clip, double gain) : clip(std::move(clip)), gain(gain) {}

    // The lane's frame for output frame `outputFrame`, multiplied by gain and fade. Throws a
    // bare source's read error or PCMPlaylistError::noPlayableTracks.
    StereoFrame next(std::int64_t outputFrame, PlaybackSource source, PCMRenderEventCollector& events);

    // Opens a playlist lane's next track ahead of its boundary. Never throws but allocation.
    void prepare(std::int64_t outputFrame);
};

}  // namespace sorvanti

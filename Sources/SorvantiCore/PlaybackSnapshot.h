#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiCore/PCMPlaylistContentID.h"
#include "SorvantiCore/PlaybackRoute.h"

namespace sorvanti {

// The mixer's read-only view for callers.
struct PlaybackSnapshot {
    PlaybackPhase phase = PlaybackPhase::stopped;
    std::string clipA;
    std::string clipB;
    std::int64_t nextFrameA = 0;
    std::int64_t nextFrameB = 0;
    std::int64_t chimesStarted = 0;
    std::int64_t chimesCompleted = 0;
    std::int64_t renderedFrames = 0;

    friend bool operator==(const PlaybackSnapshot&, const PlaybackSnapshot&) = default;
};

// What the mixer plays at the frame where new commands may start.
struct PCMPlanningState {
    std::int64_t frame = 0;
    std::optional<std::string> playlistA;
    std::optional<std::string> playlistB;
    std::optional<PCMPlaylistContentID> playlistContentA;
    std::optional<PCMPlaylistContentID> playlistContentB;
    bool transitionInProgress = false;

    friend bool operator==(const PCMPlanningState&, const PCMPlanningState&) = default;
};

}  // namespace sorvanti

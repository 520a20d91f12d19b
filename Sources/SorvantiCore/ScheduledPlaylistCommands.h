#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SorvantiCore/HotelSchedulePlanner.h"
#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/PCMPlaylist.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackPlannedStart.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

class ScheduledPlaylistError : public Error {
    SORVANTI_ERROR_CASES(ScheduledPlaylistError, invalidFade, outsideAudioTimeline, wrongPlaylist)
};

// Turns the changes of a schedule window into frame-stamped playlist switch commands, one per
// change kept, in the window's order. Each command's `id` is its change's identifier and its
// identity is fresh. The first failure ends a compile and no commands are returned; failures
// are ScheduledPlaylistError (invalidFade: a fade outside 0...60 s of frames at the anchor's
// rate; wrongPlaylist: the resolved playlist has another id or rate), the PlaybackClockError of
// the frame mapping, or the resolve function's own error, each unchanged. Pure functions.
namespace ScheduledPlaylistCommands {

// Resolves a lane's playlist identifier to a playable playlist; may throw anything.
using Resolve = std::function<PCMPlaylist(PlaybackSource source, const std::string& playlistID)>;

// Through a continuous planned start whose rate, frame and wall time match the horizon's rate,
// first unprepared frame and the window's start, and a horizon that reaches the window's end
// (else outsideAudioTimeline, checked before the fades). Every frame is mapped before any
// playlist is resolved; changes at or past the horizon's end are left out without error.
std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackPlannedStart& plannedStart,
                                        const PlaybackPlanningHorizon& planningHorizon, std::int64_t fadeOutFrames,
                                        std::int64_t fadeInFrames, const Resolve& resolve);

// Through a planned start and a first unprepared frame; a finite start refuses changes at or
// past its end (horizonExceeded).
std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackPlannedStart& plannedStart,
                                        std::int64_t firstUnpreparedFrame, std::int64_t fadeOutFrames,
                                        std::int64_t fadeInFrames, const Resolve& resolve);

// Through a clock mapping validated against the current observation; a change mapped at or
// past one day of frames (sampleRate × 86400) is outsideAudioTimeline.
std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackClockMapping& mapping,
                                        const PlaybackClockObservation& current, std::int64_t firstUnpreparedFrame,
                                        std::int64_t fadeOutFrames, std::int64_t fadeInFrames,
                                        const Resolve& resolve);

}  // namespace ScheduledPlaylistCommands

}  // namespace sorvanti

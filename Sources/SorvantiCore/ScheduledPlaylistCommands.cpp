/*
 * Compiles schedule changes into playlist switch commands in two stages. Each compile overload
 * checks its fades and anchor and maps the changes to frames; makeCommands then resolves the
 * playlists and builds the commands. Because mapping is finished before the first resolve, a
 * change that cannot be placed fails the call before any playlist is asked for. The overloads
 * differ in what anchors the frames and in how they treat changes beyond the end of the timeline.
 */
#include "SorvantiCore/ScheduledPlaylistCommands.h"

#include "SorvantiCore/PlaybackFrameTime.h"

namespace sorvanti::ScheduledPlaylistCommands {

namespace {

using E = ScheduledPlaylistError;

// Both ends of the range are allowed: at 48000 frames per second a fade may have 0 to 2880000
// frames.
void checkFades(std::int64_t sampleRate, std::int64_t fadeOutFrames, std::int64_t fadeInFrames) {
    const std::int64_t longest = sampleRate * 60;
    if (fadeOutFrames < 0 || fadeOutFrames > longest || fadeInFrames < 0 || fadeInFrames > longest) {
        throw E(E::Case::invalidFade);
    }
}

// Points into the caller's window, so it must not outlive the compile call that made it.
struct Placed {
    const HotelScheduleChange* change;
    std::int64_t frame;
};

std::vector<PCMPlaybackCommand> makeCommands(const std::vector<Placed>& placed, std::int64_t sampleRate,
                                             std::int64_t fadeOutFrames, std::int64_t fadeInFrames,
                                             const Resolve& resolve) {
    std::vector<PCMPlaybackCommand> commands;
    commands.reserve(placed.size());
    for (const Placed& item : placed) {
        PCMPlaylist playlist = resolve(item.change->source, item.change->playlistID);
        // The resolver is caller code, so its answer is checked against the change and the
        // timeline's rate. This has to happen before the playlist is moved into the command below.
        if (playlist.id() != item.change->playlistID || playlist.sampleRate() != sampleRate) {
            throw E(E::Case::wrongPlaylist);
        }
        commands.emplace_back(item.change->id, item.frame,
                              PCMPlaybackCommand::SwitchPlaylist{std::move(playlist), item.change->source,
                                                                 fadeOutFrames, fadeInFrames});
    }
    return commands;
}

}  // namespace

std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackPlannedStart& plannedStart,
                                        const PlaybackPlanningHorizon& planningHorizon, std::int64_t fadeOutFrames,
                                        std::int64_t fadeInFrames, const Resolve& resolve) {
    const std::int64_t rate = plannedStart.sampleRate();
    // The wall times are compared exactly, so a start even a fraction of a second away from the
    // window's start is refused.
    if (!plannedStart.extent().isContinuous() || planningHorizon.sampleRate != rate ||
        planningHorizon.firstUnpreparedFrame != plannedStart.frame() || window.startsAt != plannedStart.wallTime()) {
        throw E(E::Case::outsideAudioTimeline);
    }
    const double horizonSeconds =
        static_cast<double>(planningHorizon.throughFrame - planningHorizon.firstUnpreparedFrame) /
        static_cast<double>(rate);
    // With 4320000 frames at 48000 per second the horizon covers 90 seconds, so a window ending
    // 100 seconds after the start is refused.
    if (plannedStart.wallTime() + horizonSeconds < window.endsAt) throw E(E::Case::outsideAudioTimeline);
    checkFades(rate, fadeOutFrames, fadeInFrames);
    std::vector<Placed> placed;
    for (const HotelScheduleChange& change : window.changes) {
        placed.push_back({&change, plannedStart.frame(change.date, planningHorizon.firstUnpreparedFrame)});
    }
    // Runs after mapping and before resolving: a change past the horizon can still fail in the
    // mapping, but its playlist is never asked for.
    std::erase_if(placed, [&](const Placed& item) { return item.frame >= planningHorizon.throughFrame; });
    return makeCommands(placed, rate, fadeOutFrames, fadeInFrames, resolve);
}

std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackPlannedStart& plannedStart,
                                        std::int64_t firstUnpreparedFrame, std::int64_t fadeOutFrames,
                                        std::int64_t fadeInFrames, const Resolve& resolve) {
    checkFades(plannedStart.sampleRate(), fadeOutFrames, fadeInFrames);
    std::vector<Placed> placed;
    for (const HotelScheduleChange& change : window.changes) {
        placed.push_back({&change, plannedStart.frame(change.date, firstUnpreparedFrame)});
    }
    return makeCommands(placed, plannedStart.sampleRate(), fadeOutFrames, fadeInFrames, resolve);
}

std::vector<PCMPlaybackCommand> compile(const HotelScheduleWindow& window, const PlaybackClockMapping& mapping,
                                        const PlaybackClockObservation& current, std::int64_t firstUnpreparedFrame,
                                        std::int64_t fadeOutFrames, std::int64_t fadeInFrames,
                                        const Resolve& resolve) {
    const std::int64_t rate = mapping.sampleRate();
    checkFades(rate, fadeOutFrames, fadeInFrames);
    mapping.validate(current);
    // At 48000 frames per second the limit is 4147200000, more than 32 bits can hold.
    const std::int64_t timelineEnd = rate * playbackPlanningDaySeconds;
    std::vector<Placed> placed;
    for (const HotelScheduleChange& change : window.changes) {
        std::int64_t frame = mapping.frame(change.date, firstUnpreparedFrame, current);
        // One change that is too late fails the whole compile here, where the horizon overload
        // drops it and keeps the rest.
        if (frame >= timelineEnd) throw E(E::Case::outsideAudioTimeline);
        placed.push_back({&change, frame});
    }
    return makeCommands(placed, rate, fadeOutFrames, fadeInFrames, resolve);
}

}  // namespace sorvanti::ScheduledPlaylistCommands

/*
 * Turns a chain of successive releases and the producer's planning state into playback commands
 * for the newest release. Both reconcile overloads take the same path: they choose the extent's
 * end frame or a rolling horizon as the limit, then give it to the newest programme together with
 * the result of appendCommand. Older releases serve as the starting point of an append, for lanes
 * that still play their content.
 */
#include "SorvantiAudio/Calendar/RetainedReleasePlan.h"

#include <string>
#include <utility>

#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

[[noreturn]] void unknownContent() { throw HotelReleasePlanFailure(HotelReleasePlanFailure::Case::unknownContent); }

}  // namespace

RetainedReleasePlan::RetainedReleasePlan(SelectedHotelRelease initial) { programs_.push_back(std::move(initial)); }

RetainedReleasePlan RetainedReleasePlan::appending(SelectedHotelRelease newer) const {
    // Works on a copy, so a builder that already holds the shorter chain keeps planning with it
    // undisturbed.
    RetainedReleasePlan plan = *this;
    plan.programs_.push_back(std::move(newer));
    return plan;
}

std::optional<PCMPlaybackCommand> RetainedReleasePlan::appendCommand(const PCMPlanningState& state) const {
    const LocalHotelProgram& newest = programs_.back().release.program();
    // The references point into `state`, so a lane must not outlive the call.
    struct Lane {
        PlaybackSource source;
        const std::optional<std::string>& playlist;
        const std::optional<PCMPlaylistContentID>& content;
    };
    std::vector<Lane> lanes = {{PlaybackSource::a, state.playlistA, state.playlistContentA}};
    if (newest.definition().route != PlaybackRoute::stereoA) {
        lanes.push_back({PlaybackSource::b, state.playlistB, state.playlistContentB});
    }
    std::vector<PCMPlaylistAppend> appends;
    for (const Lane& lane : lanes) {
        // Both values are needed: the id finds the playlist in a release, the content tells which
        // version of it is running.
        if (!lane.playlist || !lane.content) unknownContent();
        const std::string& id = *lane.playlist;
        if (newest.playlistContentID(id) == *lane.content) continue;
        // Searches from the newest release back. With releases R0, R1, R2 and a lane on R1's
        // content, R2 does not match and R1 becomes the holder, so the append leads from R1's
        // playlist to R2's.
        const SelectedHotelRelease* holder = nullptr;
        for (auto release = programs_.rbegin(); release != programs_.rend() && !holder; ++release) {
            const auto& contents = release->release.program().contentIDs();
            const auto found = contents.find(id);
            if (found != contents.end() && found->second == *lane.content) holder = &*release;
        }
        if (!holder) unknownContent();
        appends.emplace_back(lane.source, holder->release.program().playlist(id), newest.playlist(id));
    }
    if (appends.empty()) return std::nullopt;
    // One command covers all lanes that are behind, so they change over at the same frame.
    return PCMPlaybackCommand(std::string(appendCommandPrefix) + UUID::random().uppercaseString(), state.frame,
                              PCMPlaybackCommand::AppendPlaylists{std::move(appends)});
}

std::vector<PCMPlaybackCommand> RetainedReleasePlan::reconcile(const PCMPlanningState& state,
                                                               const PlaybackClockMapping& mapping,
                                                               const PlaybackClockObservation& current,
                                                               const PlaybackExtent& extent,
                                                               const HotelReleaseRollingPlan& rolling) const {
    const LocalHotelProgram& newest = programs_.back().release.program();
    if (const std::optional<std::int64_t> end = extent.endFrame()) {
        return newest.reconcile(state, mapping, current, *end, appendCommand(state));
    }
    // A statement of its own rather than an argument, so an error of the horizon is raised before
    // appendCommand runs.
    const PlaybackPlanningHorizon horizon = rolling.horizon(state.frame);
    return newest.reconcile(state, mapping, current, horizon, appendCommand(state));
}

std::vector<PCMPlaybackCommand> RetainedReleasePlan::reconcile(const PCMPlanningState& state,
                                                               const PlaybackPlannedStart& plannedStart,
                                                               const PlaybackExtent& extent,
                                                               const HotelReleaseRollingPlan& rolling) const {
    const LocalHotelProgram& newest = programs_.back().release.program();
    if (const std::optional<std::int64_t> end = extent.endFrame()) {
        return newest.reconcile(state, plannedStart, *end, appendCommand(state));
    }
    const PlaybackPlanningHorizon horizon = rolling.horizon(state.frame);
    return newest.reconcile(state, plannedStart, horizon, appendCommand(state));
}

}  // namespace sorvanti

/*
 * Turns a prepared programme into things a mixer can play: resolved playlists, a started mixer and
 * timed switch commands. compile translates a finished replan draft, while the reconcile overloads
 * start from what is playing now and work out the commands that lead back to the schedule. Those
 * overloads differ in how they fix time and range, but all end in reconciliationCommands, which
 * checks playlist contents and puts the list together. Frames become wall times through an anchor
 * pair, and the methods are const, so the mixer's planning state has to be passed in by the
 * caller.
 */
#include "SorvantiAudio/Program/LocalHotelProgram.h"

#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

namespace {

using Case = LocalHotelProgramError::Case;

void require(bool condition, Case failure) {
    if (!condition) throw LocalHotelProgramError(failure);
}

// A running transition throws PCMPlaybackError, not LocalHotelProgramError, so callers can tell a
// busy mixer from a bad request.
void requireNoTransition(const PCMPlanningState& state) {
    if (state.transitionInProgress) throw PCMPlaybackError(PCMPlaybackError::Case::transitionBusy);
}

// The frames are subtracted as integers before the division, which keeps large frame numbers
// exact. At 48000 frames a second, anchor frame 48000 and frame 144000 give the anchor time plus 2
// seconds.
WallInstant wallTimeOf(WallInstant anchorWall, std::int64_t anchorFrame, std::int64_t frame) {
    return anchorWall + static_cast<double>(frame - anchorFrame) / static_cast<double>(LocalHotelProgram::sampleRate);
}

}  // namespace

// Builds the playlist anew on each call. An ID without an entry in the gain table gets a null gain
// pointer instead of an error.
PCMPlaylist LocalHotelProgram::playlist(const std::string& id) const {
    const auto found = playlists_.find(id);
    require(found != playlists_.end(), Case::missingPlaylist);
    const auto gains = normalizedTracks_.find(id);
    return makePlaylist(found->second, assets_, gains == normalizedTracks_.end() ? nullptr : &gains->second);
}

// The reference points into this program's own table, so it must not be kept longer than the
// program.
const PCMPlaylistContentID& LocalHotelProgram::playlistContentID(const std::string& id) const {
    const auto found = contentIDs_.find(id);
    require(found != contentIDs_.end(), Case::missingPlaylist);
    return found->second;
}

// The returned function holds this program's address, so the program must outlive it and stay in
// place. The lane is ignored because a playlist ID means the same content in both lanes.
ScheduledPlaylistCommands::Resolve LocalHotelProgram::resolver() const {
    return [this](PlaybackSource, const std::string& id) { return playlist(id); };
}

std::unique_ptr<PCMPlaybackMixer> LocalHotelProgram::makeMixer(WallInstant startingAt) const {
    // The short window serves only to learn what is selected at the start; changes inside it are
    // not used.
    const HotelScheduleWindow window = schedule_.window(startingAt, startingAt + 1);
    const PCMPlaylist playlistA = playlist(window.initial.a);
    std::optional<PCMPlaylist> playlistB;
    if (window.initial.b) playlistB = playlist(*window.initial.b);
    auto mixer = std::make_unique<PCMPlaybackMixer>(playlistA, playlistB, definition_.route, definition_.gainA,
                                                    definition_.gainB, definition_.masterGain);
    // The mixer starts with an empty command list, so later schedule changes have to be supplied
    // separately, for example from compile or reconcile.
    mixer->installCommands({});
    mixer->start(definition_.startupFadeFrames);
    return mixer;
}

// The draft is not taken at its word: the window is worked out again from this program's schedule
// and must agree with the draft before any command is made.
std::vector<PCMPlaybackCommand> LocalHotelProgram::compile(const HotelPlaybackReplanDraft& draft) const {
    require(draft.hotelID == schedule_.hotelID() && draft.revision == schedule_.revision() &&
                draft.mapping.sampleRate() == sampleRate,
            Case::wrongDraft);
    const HotelScheduleWindow window = schedule_.window(draft.observation.wallTime(), draft.through);
    // The sizes are compared first, so the loop can index the draft's playlists by the window's
    // position. The order of the changes has to agree as well.
    bool matches = window.initial == draft.currentSelection && window.changes.size() == draft.playlists.size();
    for (std::size_t i = 0; matches && i < window.changes.size(); ++i) {
        matches = window.changes[i] == draft.playlists[i].change;
    }
    require(matches, Case::wrongDraft);
    require(draft.chimes.empty(), Case::chimesNotSupported);
    // Every item is checked before the first command is built, so one unresolved item rejects the
    // whole draft and the std::get below cannot fail.
    for (const PlaylistReplanItem& item : draft.playlists) {
        require(std::holds_alternative<PlaylistReplanDisposition::Ready>(item.disposition.value),
                Case::unresolvedDraft);
    }
    std::vector<PCMPlaybackCommand> commands;
    commands.reserve(draft.playlists.size());
    for (const PlaylistReplanItem& item : draft.playlists) {
        const std::int64_t frame = std::get<PlaylistReplanDisposition::Ready>(item.disposition.value).frame;
        // The command takes over the ID of the schedule change, which lets it be traced back to
        // that change.
        commands.emplace_back(item.change.id, frame,
                              PCMPlaybackCommand::SwitchPlaylist{playlist(item.change.playlistID), item.change.source,
                                                                 definition_.changeFadeOutFrames,
                                                                 definition_.changeFadeInFrames});
    }
    return commands;
}

// ---- Reconciliation up to a total frame count ----

std::vector<PCMPlaybackCommand> LocalHotelProgram::reconcile(const PCMPlanningState& state,
                                                             const PlaybackClockMapping& mapping,
                                                             const PlaybackClockObservation& current,
                                                             std::int64_t totalFrames,
                                                             const std::optional<PCMPlaybackCommand>& adoptingWith) const {
    // The observation is checked against the mapping first, since its frame is used as the lower
    // limit for the state below.
    mapping.validate(current);
    require(mapping.sampleRate() == sampleRate, Case::wrongDraft);
    require(totalFrames >= 1 && totalFrames <= dayFrames, Case::wrongDraft);
    // Planning may start at or after the observed frame, never before it. Being equal to
    // totalFrames is allowed and means that nothing is left to plan.
    require(current.frame() <= state.frame && state.frame <= totalFrames, Case::wrongDraft);
    // The callback captures local arguments by reference; that works because reconcileCore calls
    // it before returning.
    return reconcileCore(state, totalFrames, mapping.anchor().wallTime(), mapping.anchor().frame(), adoptingWith,
                         [&](const HotelScheduleWindow& window) {
                             return ScheduledPlaylistCommands::compile(
                                 window, mapping, current, state.frame, definition_.changeFadeOutFrames,
                                 definition_.changeFadeInFrames, resolver());
                         });
}

std::vector<PCMPlaybackCommand> LocalHotelProgram::reconcile(const PCMPlanningState& state,
                                                             const PlaybackPlannedStart& plannedStart,
                                                             std::int64_t totalFrames,
                                                             const std::optional<PCMPlaybackCommand>& adoptingWith) const {
    require(plannedStart.sampleRate() == sampleRate, Case::wrongDraft);
    require(totalFrames >= 1 && totalFrames <= dayFrames, Case::wrongDraft);
    // The planned start takes the place of the observed frame as lower limit. With a start at 1000
    // and a total of 5000, state frames 1000 to 5000 pass.
    require(plannedStart.frame() <= state.frame && state.frame <= totalFrames, Case::wrongDraft);
    return reconcileCore(state, totalFrames, plannedStart.wallTime(), plannedStart.frame(), adoptingWith,
                         [&](const HotelScheduleWindow& window) {
                             return ScheduledPlaylistCommands::compile(window, plannedStart, state.frame,
                                                                       definition_.changeFadeOutFrames,
                                                                       definition_.changeFadeInFrames, resolver());
                         });
}

// Shared by the two overloads with a total frame count. The anchor pair gives the wall times, and
// the callback supplies the one step in which they differ: compiling the window's changes.
std::vector<PCMPlaybackCommand> LocalHotelProgram::reconcileCore(const PCMPlanningState& state,
                                                                 std::int64_t totalFrames, WallInstant anchorWall,
                                                                 std::int64_t anchorFrame,
                                                                 const std::optional<PCMPlaybackCommand>& adoptingWith,
                                                                 const Compile& compile) const {
    requireNoTransition(state);
    // No frame is left to command, so an adoption cannot be placed either and is refused instead
    // of being dropped silently.
    if (state.frame >= totalFrames) {
        require(!adoptingWith.has_value(), Case::wrongDraft);
        return {};
    }
    const WallInstant from = wallTimeOf(anchorWall, anchorFrame, state.frame);
    // The last frame is totalFrames - 1. With the anchor at frame 0, 48000 frames a second and a
    // total of 48000, this lies 47999/48000 of a second after the anchor.
    const WallInstant through = wallTimeOf(anchorWall, anchorFrame, totalFrames - 1);
    // Stays empty when one frame is left, as with state frame 99 and total 100, where both times
    // coincide. The result then holds at most the adopting command.
    std::optional<HotelPlaylistSelection> selection;
    std::vector<PCMPlaybackCommand> commands;
    // A span of one frame has no window to look at.
    if (through > from) {
        const HotelScheduleWindow window = schedule_.window(from, through);
        selection = window.initial;
        commands = compile(window);
    }
    return reconciliationCommands(state, totalFrames, selection, std::move(commands), adoptingWith);
}

// ---- Reconciliation through a planning horizon ----

std::vector<PCMPlaybackCommand> LocalHotelProgram::reconcile(const PCMPlanningState& state,
                                                             const PlaybackPlannedStart& plannedStart,
                                                             const PlaybackPlanningHorizon& planningHorizon,
                                                             const std::optional<PCMPlaybackCommand>& adoptingWith) const {
    const std::int64_t first = planningHorizon.firstUnpreparedFrame;
    // The start must be open-ended, since the horizon, not the start, decides how far planning
    // goes.
    require(plannedStart.extent().isContinuous() && plannedStart.sampleRate() == sampleRate &&
                planningHorizon.sampleRate == sampleRate,
            Case::wrongDraft);
    // Commands are planned from the first unprepared frame, so the state must describe exactly
    // that frame; an older or newer one would compare the wrong playlists.
    require(state.frame == first, Case::wrongDraft);
    require(plannedStart.frame() <= first && first - plannedStart.frame() <= dayFrames, Case::wrongDraft);
    requireNoTransition(state);
    // Moves the start to the first unprepared frame, so that the window opens there and its
    // initial selection is what should be playing at that point.
    const PlaybackPlannedStart projected = plannedStart.projected(first);
    const HotelScheduleWindow window = schedule_.window(
        projected.wallTime(), wallTimeOf(projected.wallTime(), first, planningHorizon.throughFrame));
    std::vector<PCMPlaybackCommand> commands = ScheduledPlaylistCommands::compile(
        window, projected, PlaybackPlanningHorizon(first, planningHorizon.throughFrame, sampleRate),
        definition_.changeFadeOutFrames, definition_.changeFadeInFrames, resolver());
    return reconciliationCommands(state, planningHorizon.throughFrame, window.initial, std::move(commands),
                                  adoptingWith);
}

// Recasts the mapping's anchor as an open-ended start and passes it to the overload above. Because
// the start is projected to the current frame, the one-day limit there counts from the
// observation, not the anchor: with the anchor at 0, current frame 10000000 and first frame
// 10048000, the distance is 48000.
std::vector<PCMPlaybackCommand> LocalHotelProgram::reconcile(const PCMPlanningState& state,
                                                             const PlaybackClockMapping& mapping,
                                                             const PlaybackClockObservation& current,
                                                             const PlaybackPlanningHorizon& planningHorizon,
                                                             const std::optional<PCMPlaybackCommand>& adoptingWith) const {
    mapping.validate(current);
    require(mapping.sampleRate() == sampleRate, Case::wrongDraft);
    const PlaybackPlannedStart start(mapping.anchor().wallTime(), mapping.anchor().frame(), sampleRate,
                                     PlaybackExtent::continuous());
    return reconcile(state, start.projected(current.frame()), planningHorizon, adoptingWith);
}

// ---- The result ----

std::vector<PCMPlaybackCommand> LocalHotelProgram::reconciliationCommands(
    const PCMPlanningState& state, std::int64_t throughFrame, const std::optional<HotelPlaylistSelection>& selection,
    std::vector<PCMPlaybackCommand> commands, const std::optional<PCMPlaybackCommand>& adoptingWith) const {
    // Holds, for each lane, the content that will be playing once the adoption has taken effect;
    // the lane check further down uses it in place of the state's content.
    std::map<PlaybackSource, PCMPlaylistContentID> adopted;
    if (adoptingWith) {
        // std::get_if gives null for any other kind of command, so only an append can serve as an
        // adoption. It must sit exactly at the state's frame and name one or two lanes.
        const auto* append = std::get_if<PCMPlaybackCommand::AppendPlaylists>(&adoptingWith->action);
        require(adoptingWith->frame == state.frame && state.frame < throughFrame && append &&
                    !append->appends.empty() && append->appends.size() <= 2,
                Case::wrongDraft);
        for (const PCMPlaylistAppend& entry : append->appends) {
            const bool laneA = entry.source == PlaybackSource::a;
            require(laneA || definition_.route != PlaybackRoute::stereoA, Case::playlistContentMismatch);
            // A lane may appear once. Together with the limit of two entries, this leaves at most
            // one append for each lane.
            require(!adopted.contains(entry.source), Case::playlistContentMismatch);
            const std::optional<std::string>& playing = laneA ? state.playlistA : state.playlistB;
            // The entry's expected playlist must be what the lane plays now, by ID and by content,
            // while its replacement must match the content recorded in this program. The adoption
            // thus carries a lane from the old content to this program's content.
            require(playing && *playing == entry.expected.id(), Case::playlistContentMismatch);
            const std::optional<PCMPlaylistContentID>& content = laneA ? state.playlistContentA : state.playlistContentB;
            require(content && *content == entry.expected.contentID(), Case::playlistContentMismatch);
            const auto recorded = contentIDs_.find(entry.expected.id());
            require(recorded != contentIDs_.end(), Case::missingPlaylist);
            require(recorded->second == entry.replacement.contentID(), Case::playlistContentMismatch);
            adopted.insert_or_assign(entry.source, entry.replacement.contentID());
        }
    }
    std::vector<PCMPlaybackCommand> result;
    if (adoptingWith) result.push_back(*adoptingWith);
    // Without a selection there is nothing to compare the lanes with, so just the adoption, if
    // given, goes back.
    if (!selection) return result;

    for (const PCMPlaybackCommand& command : commands) {
        // The range is half-open: for a state frame of 100 and an end of 200, frame 100 passes and
        // frame 200 is refused.
        require(command.frame >= state.frame && command.frame < throughFrame, Case::wrongDraft);
    }
    // A fresh random prefix keeps the IDs of separate calls apart; the suffix tells the two lanes
    // of one call apart.
    const std::string prefix = "reconcile-" + UUID::random().uppercaseString();
    struct Lane {
        PlaybackSource source;
        std::string wanted;
        // Both references point into the caller's state, so a Lane must not be kept beyond this
        // call.
        const std::optional<std::string>& playing;
        const std::optional<PCMPlaylistContentID>& content;
        const char* suffix;
    };
    std::vector<Lane> lanes = {{PlaybackSource::a, selection->a, state.playlistA, state.playlistContentA, "-a"}};
    if (selection->b) {
        lanes.push_back({PlaybackSource::b, *selection->b, state.playlistB, state.playlistContentB, "-b"});
    }
    std::vector<PCMPlaybackCommand> laneCommands;
    for (const Lane& lane : lanes) {
        // The wanted playlist is already playing, so no switch is made, but its content must equal
        // the recorded one. The same ID with other content throws unless an adoption has replaced
        // it; it is not mended by a switch.
        if (lane.playing && *lane.playing == lane.wanted) {
            const auto recorded = contentIDs_.find(lane.wanted);
            require(recorded != contentIDs_.end(), Case::missingPlaylist);
            const auto replaced = adopted.find(lane.source);
            const std::optional<PCMPlaylistContentID> content =
                replaced != adopted.end() ? std::optional(replaced->second) : lane.content;
            require(content && *content == recorded->second, Case::playlistContentMismatch);
            continue;
        }
        // Reached when the lane plays another playlist or none; the switch takes effect at the
        // state's frame.
        laneCommands.emplace_back(prefix + lane.suffix, state.frame,
                                  PCMPlaybackCommand::SwitchPlaylist{playlist(lane.wanted), lane.source,
                                                                     definition_.changeFadeOutFrames,
                                                                     definition_.changeFadeInFrames});
    }
    // The list is not ordered by time: the adoption comes first, then the scheduled changes, then
    // the lane switches, although these carry the state's frame.
    for (PCMPlaybackCommand& command : commands) result.push_back(std::move(command));
    for (PCMPlaybackCommand& command : laneCommands) result.push_back(std::move(command));
    return result;
}

}  // namespace sorvanti

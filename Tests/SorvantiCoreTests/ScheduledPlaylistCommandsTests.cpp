/*
 * Checks how ScheduledPlaylistCommands::compile turns the changes of a schedule window into
 * playlist switches at audio frames. A change's wall time becomes a frame through a planned start
 * or a clock mapping, the resolver supplies the playlist for its lane and id, and the command
 * keeps the change's id. The tests cover three overloads: a start with a planning horizon, a start
 * with the first unprepared frame, and a mapping with its anchor observation. They differ in which
 * check runs first and in how they treat a change at the end: the horizon drops it, a finite start
 * throws.
 */
#include "SorvantiCore/ScheduledPlaylistCommands.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace sorvanti {
namespace {

using S = ScheduledPlaylistError::Case;

constexpr double W = 1717970400.0;

// The track opens to an empty handle, which is enough because compile is judged here by a
// playlist's id and rate, with no audio read.
PCMPlaylist playlist(const std::string& id, std::int64_t rate = 48000) {
    std::vector<PlaylistTrack> tracks;
    tracks.emplace_back("track-1", std::nullopt, [] { return PCMFrameSourceHandle{}; });
    return PCMPlaylist(id, rate, std::move(tracks), PlaylistOrder::inOrder, 0, 0);
}

HotelScheduleChange change(const std::string& id, double date, PlaybackSource source, const std::string& playlistID) {
    return HotelScheduleChange{id, date, source, playlistID};
}

// Two changes, lane A at +1.5 s and lane B at +2 s, over an hour from W.
HotelScheduleWindow window() {
    // At 48000 frames a second from frame 0 the end falls on frame 3600 × 48000 = 172,800,000, the
    // least a horizon must reach to cover this window.
    return HotelScheduleWindow{W,
                               W + 3600,
                               {"p0", std::string("q0")},
                               {change("schedule-1", W + 1.5, PlaybackSource::a, "p1"),
                                change("schedule-2", W + 2, PlaybackSource::b, "q1")}};
}

PCMPlaylist resolveByID(PlaybackSource, const std::string& id) { return playlist(id); }

// E cannot be deduced from the body, so callers name it. An exception of another type is not
// caught here and fails the test by leaving it.
template <typename E>
typename E::Case failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error.errorCase();
    }
    // Recording the failure matters because the value-initialised case returned next may equal the
    // one the caller expects, and the comparison would then pass.
    ADD_FAILURE() << "no error";
    return typename E::Case{};
}

// The result refers into `command`, which must outlive it. std::get throws std::bad_variant_access
// if the command holds another kind of action.
const PCMPlaybackCommand::SwitchPlaylist& switchOf(const PCMPlaybackCommand& command) {
    return std::get<PCMPlaybackCommand::SwitchPlaylist>(command.action);
}

TEST(ScheduledPlaylistCommandsTests, HorizonVariantMakesSwitchCommands) {
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::continuous());
    PlaybackPlanningHorizon horizon(0, 3600 * 48000, 48000);
    std::vector<PCMPlaybackCommand> commands =
        ScheduledPlaylistCommands::compile(window(), start, horizon, 4800, 9600, resolveByID);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, "schedule-1");
    // The start puts frame 0 at W, so W + 1.5 s lands on 1.5 × 48000 = 72000 and W + 2 s on 96000.
    EXPECT_EQ(commands[0].frame, 72000);
    EXPECT_EQ(switchOf(commands[0]).playlist.id(), "p1");
    EXPECT_EQ(switchOf(commands[0]).source, PlaybackSource::a);
    EXPECT_EQ(switchOf(commands[0]).fadeOutFrames, 4800);
    EXPECT_EQ(switchOf(commands[0]).fadeInFrames, 9600);
    EXPECT_EQ(commands[1].id, "schedule-2");
    EXPECT_EQ(commands[1].frame, 96000);
    EXPECT_EQ(switchOf(commands[1]).source, PlaybackSource::b);

    // Compiling again: the same ids, frames and actions, fresh identities.
    std::vector<PCMPlaybackCommand> again =
        ScheduledPlaylistCommands::compile(window(), start, horizon, 4800, 9600, resolveByID);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again[i].id, commands[i].id);
        EXPECT_EQ(again[i].frame, commands[i].frame);
        EXPECT_EQ(switchOf(again[i]).playlist.id(), switchOf(commands[i]).playlist.id());
        EXPECT_FALSE(again[i].identity == commands[i].identity);
    }
}

TEST(ScheduledPlaylistCommandsTests, HorizonVariantAnchorChecksComeFirst) {
    // The continuous extent matters: the first check below repeats this anchor with the default
    // extent and is refused, before its fade of -1 is looked at.
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::continuous());
    PlaybackPlanningHorizon horizon(0, 3600 * 48000, 48000);
    auto compileWith = [&](const PlaybackPlannedStart& s, const PlaybackPlanningHorizon& h, HotelScheduleWindow w,
                           std::int64_t fade) {
        return failureOf<ScheduledPlaylistError>(
            [&] { ScheduledPlaylistCommands::compile(w, s, h, fade, 0, resolveByID); });
    };
    // Anchor mismatches, even with a bad fade.
    EXPECT_EQ(compileWith(PlaybackPlannedStart(W, 0, 48000), horizon, window(), -1), S::outsideAudioTimeline);
    // The horizon must begin at the start's own frame; here it begins at 1 against 0.
    EXPECT_EQ(compileWith(start, PlaybackPlanningHorizon(1, 3600 * 48000, 48000), window(), 0),
              S::outsideAudioTimeline);
    EXPECT_EQ(compileWith(start, PlaybackPlanningHorizon(0, 3600 * 44100, 44100), window(), 0),
              S::outsideAudioTimeline);
    HotelScheduleWindow shifted = window();
    shifted.startsAt = W + 1;
    EXPECT_EQ(compileWith(start, horizon, shifted, 0), S::outsideAudioTimeline);
    // A horizon one frame short of the window's end.
    EXPECT_EQ(compileWith(start, PlaybackPlanningHorizon(0, 3600 * 48000 - 1, 48000), window(), 0),
              S::outsideAudioTimeline);
    // The longest fade is 2,880,000 frames, which is 60 s at 48000: one frame more is refused, and
    // the limit itself passes for both fades below.
    EXPECT_EQ(compileWith(start, horizon, window(), 2880001), S::invalidFade);
    EXPECT_EQ(compileWith(start, horizon, window(), -1), S::invalidFade);
    EXPECT_NO_THROW(ScheduledPlaylistCommands::compile(window(), start, horizon, 2880000, 2880000, resolveByID));
    // A window without changes still needs a fitting anchor.
    HotelScheduleWindow empty = window();
    empty.changes.clear();
    EXPECT_TRUE(ScheduledPlaylistCommands::compile(empty, start, horizon, 0, 0, resolveByID).empty());
    EXPECT_EQ(compileWith(start, PlaybackPlanningHorizon(1, 3600 * 48000, 48000), empty, 0), S::outsideAudioTimeline);
}

TEST(ScheduledPlaylistCommandsTests, HorizonVariantDropsChangesAtTheHorizonsEnd) {
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::continuous());
    HotelScheduleWindow w{W, W + 2, {"p0", std::nullopt},
                          {change("schedule-1", W + 1, PlaybackSource::a, "p1"),
                           change("schedule-2", W + 2, PlaybackSource::a, "p2")}};
    // The horizon ends at frame 96000, which is W + 2: the second change is dropped.
    std::vector<PCMPlaybackCommand> commands = ScheduledPlaylistCommands::compile(
        w, start, PlaybackPlanningHorizon(0, 96000, 48000), 0, 0, resolveByID);
    // Reaching the window's end at frame 96000 satisfies the anchor check, but the horizon's end
    // is exclusive, so its last usable frame is 95999 and schedule-2 is left out without an error.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, "schedule-1");
    // A horizon one frame longer keeps it: it maps to throughFrame - 1.
    commands = ScheduledPlaylistCommands::compile(w, start, PlaybackPlanningHorizon(0, 96001, 48000), 0, 0,
                                                  resolveByID);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].frame, 96000);
}

TEST(ScheduledPlaylistCommandsTests, ResolvedPlaylistMustMatch) {
    PlaybackPlannedStart start(W, 0, 48000);
    auto renamed = [](PlaybackSource, const std::string&) { return playlist("other"); };
    // The id matches, but 44100 is not the start's rate of 48000.
    auto slower = [](PlaybackSource, const std::string& id) { return playlist(id, 44100); };
    EXPECT_EQ(failureOf<ScheduledPlaylistError>(
                  [&] { ScheduledPlaylistCommands::compile(window(), start, std::int64_t{0}, 0, 0, renamed); }),
              S::wrongPlaylist);
    EXPECT_EQ(failureOf<ScheduledPlaylistError>(
                  [&] { ScheduledPlaylistCommands::compile(window(), start, std::int64_t{0}, 0, 0, slower); }),
              S::wrongPlaylist);
    // An exception from the resolver reaches the caller with its own type, not as a
    // ScheduledPlaylistError.
    auto failing = [](PlaybackSource, const std::string&) -> PCMPlaylist { throw std::out_of_range("missing"); };
    EXPECT_THROW(ScheduledPlaylistCommands::compile(window(), start, std::int64_t{0}, 0, 0, failing),
                 std::out_of_range);
    // The resolver is asked with the change's lane and playlist.
    std::vector<std::pair<PlaybackSource, std::string>> asked;
    ScheduledPlaylistCommands::compile(window(), start, std::int64_t{0}, 0, 0,
                                       [&](PlaybackSource source, const std::string& id) {
                                           asked.emplace_back(source, id);
                                           return playlist(id);
                                       });
    EXPECT_EQ(asked, (std::vector<std::pair<PlaybackSource, std::string>>{{PlaybackSource::a, "p1"},
                                                                          {PlaybackSource::b, "q1"}}));
}

TEST(ScheduledPlaylistCommandsTests, FirstUnpreparedFrameVariant) {
    // Frames 0 to 95999 lie inside this extent. A change at its end fails the whole compile, where
    // the horizon overload would drop that change and keep the rest.
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::finite(96000));
    // The lane B change at W + 2 is frame 96000, the finite end.
    EXPECT_EQ(failureOf<PlaybackClockError>(
                  [&] { ScheduledPlaylistCommands::compile(window(), start, std::int64_t{0}, 0, 0, resolveByID); }),
              PlaybackClockError::Case::horizonExceeded);
    PlaybackPlannedStart day(W, 0, 48000);
    // The first unprepared frame may itself carry a switch: 72000 is accepted for the change at
    // 72000, while 72001 makes that change too late.
    std::vector<PCMPlaybackCommand> commands =
        ScheduledPlaylistCommands::compile(window(), day, std::int64_t{72000}, 0, 0, resolveByID);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].frame, 72000);
    EXPECT_EQ(failureOf<PlaybackClockError>(
                  [&] { ScheduledPlaylistCommands::compile(window(), day, std::int64_t{72001}, 0, 0, resolveByID); }),
              PlaybackClockError::Case::alreadyPrepared);
    EXPECT_EQ(failureOf<ScheduledPlaylistError>(
                  [&] { ScheduledPlaylistCommands::compile(window(), day, std::int64_t{0}, 0, 2880001, resolveByID); }),
              S::invalidFade);
}

TEST(ScheduledPlaylistCommandsTests, MappingVariant) {
    const UUID epoch = UUID::random();
    PlaybackClockObservation anchor(W, 100, 0, epoch);
    PlaybackClockMapping mapping(anchor, 48000, 1, 1);
    std::vector<PCMPlaybackCommand> commands =
        ScheduledPlaylistCommands::compile(window(), mapping, anchor, 0, 0, 0, resolveByID);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].frame, 72000);
    EXPECT_EQ(commands[1].frame, 96000);

    // Another output run fails before any change is mapped, even with no changes at all.
    PlaybackClockObservation otherRun(W, 100, 0, UUID::random());
    HotelScheduleWindow empty = window();
    empty.changes.clear();
    EXPECT_EQ(failureOf<PlaybackClockError>(
                  [&] { ScheduledPlaylistCommands::compile(empty, mapping, otherRun, 0, 0, 0, resolveByID); }),
              PlaybackClockError::Case::differentOutputEpoch);

    // From a later anchor frame, a change a day after the anchor lies past one day of frames.
    PlaybackClockObservation lateAnchor(W, 100, 48000, epoch);
    PlaybackClockMapping late(lateAnchor, 48000, 1, 1);
    // The change maps to 48000 + 86400 × 48000 = 4,147,248,000, one second of frames beyond the
    // 4,147,200,000 in a day.
    HotelScheduleWindow far{W + 86000, W + 86400, {"p0", std::nullopt},
                            {change("schedule-9", W + 86400, PlaybackSource::a, "p9")}};
    EXPECT_EQ(failureOf<ScheduledPlaylistError>(
                  [&] { ScheduledPlaylistCommands::compile(far, late, lateAnchor, 48000, 0, 0, resolveByID); }),
              S::outsideAudioTimeline);
    // The window, the epoch and the fade of -1 are all wrong here, and the fade is reported: this
    // overload checks fades first, unlike the horizon one, which starts with the anchor.
    EXPECT_EQ(failureOf<ScheduledPlaylistError>(
                  [&] { ScheduledPlaylistCommands::compile(far, late, otherRun, 48000, -1, 0, resolveByID); }),
              S::invalidFade);
}

TEST(ScheduledPlaylistCommandsTests, FromAPlannerWindow) {
    DailySchedule a("Asia/Tokyo", {{TimeOfDay("06:00"), "p1"}, {TimeOfDay("18:00"), "p2"}});
    HotelSchedulePlanner planner("hotel-1", "r1", a);
    const double tokyoMidnight = 1717945200.0;
    // From 05:00 to 23:00 in Tokyo, so the window holds both daily changes, one hour and thirteen
    // hours after its start.
    HotelScheduleWindow w = planner.window(tokyoMidnight + 5 * 3600, tokyoMidnight + 23 * 3600);
    PlaybackPlannedStart start(w.startsAt, 0, 48000, PlaybackExtent::continuous());
    std::vector<PCMPlaybackCommand> commands = ScheduledPlaylistCommands::compile(
        w, start, PlaybackPlanningHorizon(0, 48000LL * 86400, 48000), 0, 0, resolveByID);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, w.changes[0].id);
    EXPECT_EQ(commands[0].frame, 3600 * 48000);
    // 13 × 3600 × 48000 = 2,246,400,000 is more than a 32-bit int can hold, hence the LL on the
    // first factor; the hour above, 172,800,000, fits.
    EXPECT_EQ(commands[1].frame, 13LL * 3600 * 48000);
}

}  // namespace
}  // namespace sorvanti

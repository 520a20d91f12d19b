/*
 * Checks that a plan built from a chain of successive releases can tell, from the content a lane
 * is playing, what must be appended to bring that lane to the newest release. The fixtures build
 * the chains, appending() adds one release after another, and a planning state stands for what
 * playback is doing now. appendCommand() is tested on its own first, then reconcile(), which
 * returns the same kind of append command while the content is behind. Errors are compared as text
 * through outcomeOf, with "ok" for a call that does not throw.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CalendarTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Calendar/RetainedReleasePlan.h"

namespace sorvanti {
namespace {

using namespace testing;

// std::get throws std::bad_variant_access when the action is of another kind, which fails the
// test. The returned reference points into command, so the command has to outlive it.
const PCMPlaybackCommand::AppendPlaylists& appendsOf(const PCMPlaybackCommand& command) {
    return std::get<PCMPlaybackCommand::AppendPlaylists>(command.action);
}

// Two chains over one store: stereoA ("main" grows 0 -> 0,1 -> 0,1,2) and mix (lane a "main",
// lane b "night"; both grow).
struct RetainedReleases {
    // Declared first because members initialise in declaration order: a1 is built from r, and a2
    // and a3 each need the release before them.
    PlanReleases r;
    SelectedHotelRelease a1 = r.selected(r.definition({0}), 1);
    SelectedHotelRelease a2 = r.next(a1, r.definition({0, 1}));
    SelectedHotelRelease a3 = r.next(a2, r.definition({0, 1, 2}));

    // The callback turns the definition into a two-lane one: it sets the route, gives lane b a
    // daily schedule and adds the playlist which that schedule names. The schedule entry and the
    // playlist id must both say "night". The order of the indices is kept, so {2, 0} lists the
    // hash of fixture 2 before that of fixture 0.
    Definition mix(const std::vector<int>& main, const std::vector<int>& night) const {
        return r.definition(main, "mix", [&](Definition& d) {
            d.route = PlaybackRoute::mix;
            d.b = fixtures::dailySchedule("UTC", {{"00:00", "night"}});
            std::vector<std::string> hashes;
            for (int i : night) hashes.push_back(r.fixture.hash(i));
            d.playlists.push_back({.id = "night", .sourceHashes = hashes});
        });
    }
    PCMPlaylistContentID content(const SelectedHotelRelease& release, const std::string& playlist) const {
        return release.release.program().playlistContentID(playlist);
    }
};

TEST(RetainedReleasePlan, AdoptionCommandPerLane) {
    RetainedReleases s;
    const SelectedHotelRelease m1 = s.r.selected(s.mix({0}, {2}), 1);
    // Both playlists keep their old entries as a prefix and gain one at the end: main goes from 0
    // to 0,1 and night from 2 to 2,0. That is what lets the change be expressed as an append.
    const SelectedHotelRelease m2 = s.r.next(m1, s.mix({0, 1}, {2, 0}));
    const RetainedReleasePlan stereo = RetainedReleasePlan(s.a1).appending(s.a2).appending(s.a3);
    const RetainedReleasePlan mix = RetainedReleasePlan(m1).appending(m2);
    const PCMPlaylistContentID stranger{std::string(64, 'e')};
    using fixtures::planningStateAt;
    const struct {
        std::string name;
        // A reference, so stereo and mix have to live as long as the table; both are locals
        // declared before it.
        const RetainedReleasePlan& plan;
        PCMPlanningState state;
        std::string outcome;
        // Per append in order: lane, expected content, replacement content.
        std::vector<std::tuple<PlaybackSource, PCMPlaylistContentID, PCMPlaylistContentID>> appends;
    } cases[] = {
        {"stereoA on the newest content, lane b ignored", stereo,
         planningStateAt(9600, "main", s.content(s.a3, "main")), "ok", {}},
        {"stereoA on the oldest content", stereo, planningStateAt(9600, "main", s.content(s.a1, "main")), "ok",
         {{PlaybackSource::a, s.content(s.a1, "main"), s.content(s.a3, "main")}}},
        {"stereoA on the middle content", stereo, planningStateAt(9600, "main", s.content(s.a2, "main")), "ok",
         {{PlaybackSource::a, s.content(s.a2, "main"), s.content(s.a3, "main")}}},
        {"content no retained release holds", stereo, planningStateAt(9600, "main", stranger),
         "HotelReleasePlanFailure.unknownContent", {}},
        {"lane a without content", stereo, planningStateAt(9600, "main"), "HotelReleasePlanFailure.unknownContent",
         {}},
        {"lane a without playlist", stereo, planningStateAt(9600), "HotelReleasePlanFailure.unknownContent", {}},
        {"playlist the newest programme lacks", stereo, planningStateAt(9600, "night", s.content(s.a1, "main")),
         "LocalHotelProgramError.missingPlaylist", {}},
        {"mix, both lanes behind", mix,
         planningStateAt(9600, "main", s.content(m1, "main"), "night", s.content(m1, "night")), "ok",
         {{PlaybackSource::a, s.content(m1, "main"), s.content(m2, "main")},
          {PlaybackSource::b, s.content(m1, "night"), s.content(m2, "night")}}},
        {"mix, only lane b behind", mix,
         planningStateAt(9600, "main", s.content(m2, "main"), "night", s.content(m1, "night")), "ok",
         {{PlaybackSource::b, s.content(m1, "night"), s.content(m2, "night")}}},
        {"mix, lane b missing", mix, planningStateAt(9600, "main", s.content(m2, "main")),
         "HotelReleasePlanFailure.unknownContent", {}},
    };
    // The replacement is the newest content, with no stop at the releases between: a state on a1's
    // content expects one append from a1 straight to a3. The row that pairs "night" with a1's main
    // content uses content the plan does hold, so what fails there is the missing playlist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PCMPlaybackCommand> command;
        ASSERT_EQ(outcomeOf([&] { command = c.plan.appendCommand(c.state); }), c.outcome);
        // An empty list covers both a state that is up to date, with outcome "ok", and a call that
        // threw before assigning. Neither may leave a command behind.
        if (c.appends.empty()) {
            EXPECT_FALSE(command);
            continue;
        }
        ASSERT_TRUE(command);
        EXPECT_TRUE(command->id.starts_with("retained-append-"));
        EXPECT_EQ(command->frame, 9600);
        const auto& appends = appendsOf(*command).appends;
        // Must stop the test on a mismatch, since the loop below uses one index for both lists.
        // Order counts too: lane a comes before lane b.
        ASSERT_EQ(appends.size(), c.appends.size());
        for (std::size_t i = 0; i < appends.size(); ++i) {
            EXPECT_EQ(appends[i].source, std::get<0>(c.appends[i]));
            EXPECT_EQ(appends[i].expectedContentID(), std::get<1>(c.appends[i]));
            EXPECT_EQ(appends[i].replacementContentID(), std::get<2>(c.appends[i]));
        }
    }
}

TEST(RetainedReleasePlan, ReconciliationLeadsWithAFreshAdoptionCommand) {
    RetainedReleases s;
    const RetainedReleasePlan plan = RetainedReleasePlan(s.a1).appending(s.a2);
    const PlanClock clock;
    const PlaybackClockMapping mapping(clock.at(0), planRate, 0.05, 0.05);
    const HotelReleaseRollingPlan rolling({.horizonFrames = 480000, .refreshLeadFrames = 96000});
    const PlaybackPlannedStart start(planWallStart, 0, planRate, PlaybackExtent::continuous());
    // One release behind, as the plan's newest is a2, so every round below has an append to make.
    const PCMPlanningState behind = playingMain(s.a1, 9600);
    std::vector<std::string> ids;
    for (const PlaybackExtent& extent : {PlaybackExtent::continuous(), PlaybackExtent::finite(480000)}) {
        for (const bool recovery : {false, true}) {
            SCOPED_TRACE(::testing::Message() << extent.isFinite() << recovery);
            // The overload taking a planned start is used just for the continuous recovery round,
            // where the extent matches the one start was built with. The other three rounds go
            // through the clock mapping. The two finite ones make identical calls, so they show
            // that ids differ even for equal input.
            const std::vector<PCMPlaybackCommand> commands =
                recovery && extent.isContinuous() ? plan.reconcile(behind, start, extent, rolling)
                                                  : plan.reconcile(behind, mapping, clock.at(4800), extent, rolling);
            ASSERT_EQ(commands.size(), 1U);
            EXPECT_TRUE(commands[0].id.starts_with("retained-append-"));
            // The command sits at the state's own frame, 9600, not at the 4800 given to the clock.
            EXPECT_EQ(commands[0].frame, 9600);
            ids.push_back(commands[0].id);
        }
    }
    // Sorting brings equal ids together, which std::unique needs to find them; it returns end()
    // only if none of the four repeats.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    // On the newest content there is nothing to adopt: the newest programme's own plan.
    EXPECT_TRUE(plan.reconcile(playingMain(s.a2, 9600), mapping, clock.at(4800), PlaybackExtent::continuous(), rolling)
                    .empty());
    // Still on a1's content, so an append is due, yet the running transition has to raise the
    // error instead.
    PCMPlanningState busy = behind;
    busy.transitionInProgress = true;
    EXPECT_EQ(outcomeOf([&] { plan.reconcile(busy, mapping, clock.at(4800), PlaybackExtent::continuous(), rolling); }),
              "PCMPlaybackError.transitionBusy");
}

TEST(RetainedReleasePlan, ContinuousHorizonIsCheckedBeforeContent) {
    RetainedReleases s;
    const RetainedReleasePlan plan(s.a1);
    const HotelReleaseRollingPlan rolling({.horizonFrames = 480000, .refreshLeadFrames = 96000});
    const PlaybackPlannedStart start(planWallStart, 0, planRate, PlaybackExtent::continuous());
    // One frame too far: max - 479999 plus the 480000-frame horizon is max + 1, which a 64-bit
    // position cannot hold. The state names no content either, so a content check running first
    // would have given unknownContent.
    const PCMPlanningState nowhere = fixtures::planningStateAt(std::numeric_limits<std::int64_t>::max() - 479999);
    EXPECT_EQ(outcomeOf([&] { plan.reconcile(nowhere, start, PlaybackExtent::continuous(), rolling); }),
              "BufferWindowError.positionLimitReached");
    const PlaybackPlannedStart finiteStart(planWallStart, 0, planRate, PlaybackExtent::finite(480000));
    // From frame 0 with a finite extent the position limit is not in the way, and the lack of
    // content now comes out as the error.
    EXPECT_EQ(outcomeOf([&] { plan.reconcile(fixtures::planningStateAt(0), finiteStart, PlaybackExtent::finite(480000),
                                             rolling); }),
              "HotelReleasePlanFailure.unknownContent");
}

}  // namespace
}  // namespace sorvanti

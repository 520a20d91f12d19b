// The calendar player on the real recovering audio player and producer, rendering offline (or on
// a stepped simulated device) under the test's control.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "CalendarPlayerRig.h"
#include "Fixtures/ErrorOutcome.h"

namespace sorvanti {
namespace {

using namespace testing;
using State = HotelCalendarState;

// Holds what a release-mode player needs. The session factory and clocks made by the rig capture
// its address, so this object must stay in place and outlive the player; the tests declare it
// first, which destroys the player before it.
struct ReleasePlayer {
    PlanReleases releases{1};
    // Initialised from `releases`, so it has to stay declared after it. The release uses asset 0,
    // the sole asset of the fixture, under generation 1.
    SelectedHotelRelease r1 = releases.selected(releases.definition({0}), 1);
    CalendarRig rig;

    std::unique_ptr<HotelCalendarPlayer> make(CalendarRig::Mode mode = CalendarRig::Mode::offline,
                                              std::optional<HotelCalendarClock> clock = std::nullopt) {
        HotelCalendarPlayer::Output output = rig.output();
        if (clock) output.clock = *clock;
        return std::make_unique<HotelCalendarPlayer>(r1, planWallStart, PlaybackExtent::continuous(), output,
                                                     CalendarRig::planning(), rig.sessions(mode));
    }
};

// Returns copies in log order. Comparing the whole result with an expected list also checks how
// many such events there were, so a repeated event fails the test.
std::vector<HotelCalendarEvent> eventsOfKind(const HotelCalendarPlayer& player, const std::string& kind) {
    std::vector<HotelCalendarEvent> found;
    for (const HotelCalendarEvent& event : player.events()) {
        if (event.kind == kind) found.push_back(event);
    }
    return found;
}

TEST(HotelCalendarPlayer, StateTextsAreTheCaseNames) {
    const std::vector<State> all{State::idle,      State::waitingForClock, State::waitingForRelease,
                                 State::updating,  State::scheduled,       State::draining,
                                 State::needsAttention, State::finished,  State::cancelled};
    std::unordered_set<State> hashed(all.begin(), all.end());
    // A smaller set would mean that two of the listed states share a value.
    EXPECT_EQ(hashed.size(), all.size());
    // Each state must survive the trip to text and back, which also rules out two states sharing a
    // text.
    for (State state : all) EXPECT_EQ(hotelCalendarState(rawValue(state)), state);
    EXPECT_EQ(rawValue(State::waitingForRelease), "waitingForRelease");
    // Parsing is case sensitive: "scheduled" with a capital letter is no state, and the answer is
    // nullopt rather than an exception.
    EXPECT_EQ(hotelCalendarState("Scheduled"), std::nullopt);
    EXPECT_EQ(hotelCalendarState(""), std::nullopt);
}

// Follows one player through its life: idle, waiting for the clock, scheduled, needing attention
// and cancelled. The steps build on each other, so their order matters.
TEST(HotelCalendarPlayer, ReleaseModeOnAnOfflineSessionSchedulesReportsAndCancels) {
    ReleasePlayer t;
    auto player = t.make();
    EXPECT_EQ(player->state(), State::idle);
    player->tick(0);  // before start: nothing is ticked
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::idle);
    EXPECT_TRUE(player->events().empty());

    player->start(0);
    EXPECT_EQ(player->state(), State::waitingForClock);
    // A second start is refused by an exception and must not disturb the start already under way,
    // hence the state check after it.
    EXPECT_EQ(outcomeOf([&] { player->start(0); }), "RecoveryPlayerFailure.invalidState");
    EXPECT_EQ(player->state(), State::waitingForClock);

    // Each pass renders, runs the producer and then ticks, so a plan submitted in one tick can be
    // applied by the producer in a later pass. Scheduling therefore takes several passes, not one
    // call.
    ASSERT_TRUE(t.rig.passUntil(*player, [&] { return player->state() == State::scheduled; }));
    EXPECT_EQ(player->appliedPlans(), 1);
    EXPECT_EQ(eventsOfKind(*player, "releasePlanInstalled"),
              (std::vector<HotelCalendarEvent>{
                  {"releasePlanInstalled", t.r1.selection.currentReleaseID, std::nullopt}}));
    EXPECT_TRUE(player->mapping().has_value());
    // With one release in play, the installed, target and observed selections must all agree.
    EXPECT_EQ(player->installedReleasePlanSelection(), t.r1.selection);
    EXPECT_EQ(player->targetReleaseSelection(), t.r1.selection);
    EXPECT_EQ(player->observedReleaseSelection(), t.r1.selection);
    EXPECT_EQ(player->retainedReleaseCount(), 1);
    EXPECT_EQ(player->planningCoverage(), HotelReleasePlanningCoverage::current);

    // The controller stops for a reason of its own: one event, however many ticks follow.
    player->releasePlanController()->recordFailure("testFailure");
    for (int i = 0; i < 4; ++i) t.rig.pass(*player);
    EXPECT_EQ(player->state(), State::needsAttention);
    EXPECT_EQ(eventsOfKind(*player, "needsAttention"),
              (std::vector<HotelCalendarEvent>{{"needsAttention", "testFailure", std::nullopt}}));

    player->cancel();
    EXPECT_EQ(player->state(), State::cancelled);
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::cancelled);
    EXPECT_FALSE(player->mapping().has_value());
    // The log is captured after the cancel, so whatever cancelling records is included. Three more
    // passes must add nothing and leave the state alone.
    const auto events = player->events();
    for (int i = 0; i < 3; ++i) t.rig.pass(*player);
    EXPECT_EQ(player->state(), State::cancelled);
    EXPECT_EQ(player->events(), events);
}

// The rig's offline clock is paired with a device session here. The rig's pass does not render for
// such a session, but it still runs the producer and ticks, which is enough for the mismatch to
// surface.
TEST(HotelCalendarPlayer, OfflineClockOnADeviceSessionIsAClockModeMismatch) {
    ReleasePlayer t;
    auto player = t.make(CalendarRig::Mode::mutedDevice);
    player->start(0);
    ASSERT_TRUE(t.rig.passUntil(*player, [&] { return player->state() == State::needsAttention; }, 20));
    // Further ticks must neither clear the failure nor log it again; the exact event list below
    // checks the latter.
    for (int i = 0; i < 3; ++i) t.rig.pass(*player);
    EXPECT_EQ(player->state(), State::needsAttention);
    EXPECT_EQ(player->releasePlanController()->failure(), "clockModeMismatch");
    EXPECT_EQ(eventsOfKind(*player, "needsAttention"),
              (std::vector<HotelCalendarEvent>{{"needsAttention", "clockModeMismatch", std::nullopt}}));
    EXPECT_EQ(player->appliedPlans(), 0);
}

// When the audio player refuses the start time, the exception reaches the caller and both state
// machines remain idle, so the calendar player must not advance its own state ahead of the audio
// start.
TEST(HotelCalendarPlayer, AFailedAudioStartLeavesThePlayerIdle) {
    ReleasePlayer t;
    auto player = t.make();
    EXPECT_EQ(outcomeOf([&] { player->start(-1); }), "RecoveryPlayerFailure.invalidTime");
    EXPECT_EQ(player->state(), State::idle);
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::idle);
}

// Built from a programme and a finite length of 48000 frames, one second at the plan rate, the
// player has no release controller. Queries answer with nullopt, zero or a null pointer, while the
// calls that would bring in a release throw. Callers must check releasePlanController() before
// using it.
TEST(HotelCalendarPlayer, ProgrammeModePlaysNoReleases) {
    PlanReleases releases{1};
    const SelectedHotelRelease r1 = releases.selected(releases.definition({0}), 1);
    CalendarRig rig;
    HotelCalendarPlayer player(r1.release.program(), planWallStart, 48000, rig.output(), rig.finiteSessions());
    EXPECT_EQ(player.targetReleaseSelection(), std::nullopt);
    EXPECT_EQ(player.observedReleaseSelection(), std::nullopt);
    EXPECT_EQ(player.installedReleasePlanSelection(), std::nullopt);
    EXPECT_EQ(player.planningCoverage(), HotelReleasePlanningCoverage::finite);
    EXPECT_EQ(player.retainedReleaseCount(), 0);
    EXPECT_EQ(player.releasePlanController(), nullptr);
    EXPECT_EQ(outcomeOf([&] { player.observeReleaseSelection(r1.selection); }),
              "HotelCalendarReleaseFailure.releaseUpdatesNotEnabled");
    EXPECT_EQ(outcomeOf([&] { player.offerPreparedRelease(r1); }),
              "HotelCalendarReleaseFailure.releaseUpdatesNotEnabled");
    EXPECT_FALSE(player.recoveryPreparerForTesting());  // offline clock: no recovery scheduling
}

TEST(HotelCalendarPlayer, ConstructionRefusesBadTolerancesAndReleasesBeyondTheLimits) {
    ReleasePlayer t;
    HotelCalendarPlayer::Output output = t.rig.output();
    // The rig's usual tolerance is 0.05; a value of 6 is refused in the constructor, before a
    // start is attempted.
    output.wallTolerance = 6;
    EXPECT_EQ(outcomeOf([&] {
                  HotelCalendarPlayer(t.r1, planWallStart, PlaybackExtent::continuous(), output,
                                      CalendarRig::planning(), t.rig.sessions());
              }),
              "PlaybackClockError.invalidTolerance");
    HotelCalendarPlayer::ReleasePlanning tight = CalendarRig::planning();
    // One release fits a count of 1, which leaves the 8192 bytes of metadata as the bound that is
    // exceeded. This case takes a fresh output from the rig so that the bad tolerance above cannot
    // fail first.
    tight.limits = HotelReleasePlanLimits({.maximumReleases = 1, .maximumMetadataBytes = 8192});
    EXPECT_EQ(outcomeOf([&] {
                  HotelCalendarPlayer(t.r1, planWallStart, PlaybackExtent::continuous(), t.rig.output(), tight,
                                      t.rig.sessions());
              }),
              "HotelReleasePlanFailure.retentionLimit");
}

TEST(HotelCalendarPlayer, RecoveryPreparationFollowsTheModeAndThePlayersLife) {
    ReleasePlayer t;
    HotelCalendarPlayer::Output output = t.rig.output();
    // The preparer exists with a native clock; the programme test above shows that an offline
    // clock gives none.
    output.clock = HotelCalendarClock::native();
    t.rig.audio.clock().advance(1000);
    auto player = std::make_unique<HotelCalendarPlayer>(t.r1, planWallStart, PlaybackExtent::continuous(), output,
                                                        CalendarRig::planning(), t.rig.sessions());
    // The callable is kept apart from the player on purpose, since it is called again below after
    // the player has been destroyed.
    const auto prepare = player->recoveryPreparerForTesting();
    ASSERT_TRUE(prepare);
    // Read before the preparation, so the clock's small advance during the call lands in the
    // tolerance. The expected 4e8 ticks for 0.4 s puts a tick at one nanosecond, which makes the
    // 1e6 allowed about one millisecond.
    const std::uint64_t hostNow = t.rig.audio.clock().hostTicks();
    const AudioRecoveryPreparation preparation = prepare(8192);
    // 0.4 s after the capture (the manual clock moves a little with every read).
    EXPECT_NEAR(static_cast<double>(preparation.hostTime - hostNow), 4e8, 1e6);
    EXPECT_FALSE(preparation.skipInterruptedChime);
    EXPECT_TRUE(preparation.rebuild);

    // A controller that stopped rebuilds nothing.
    player->releasePlanController()->recordFailure("closed");
    // The reason recorded on the controller comes back as the error, so a caller learns why
    // nothing was rebuilt.
    EXPECT_EQ(outcomeOf([&] { prepare(8192); }), "HotelReleasePlanFailure.closed");

    // With the player gone the answer changes from closed to invalidState. The callable must
    // therefore detect the player's end before using it, as it can outlive the player.
    player.reset();
    EXPECT_EQ(outcomeOf([&] { prepare(8192); }), "RecoveryPlayerFailure.invalidState");
}

TEST(HotelCalendarPlayer, NativeClockRecoveryWithAReservedChimeNeedsADecision) {
    ReleasePlayer t;
    HotelCalendarPlayer::Output output = t.rig.output();
    output.clock = HotelCalendarClock::native();
    auto player = std::make_unique<HotelCalendarPlayer>(t.r1, planWallStart, PlaybackExtent::continuous(), output,
                                                        CalendarRig::planning(),
                                                        t.rig.sessions(CalendarRig::Mode::mutedDevice));
    player->start(0);
    // The stepped speaker renders each pass; the device clock maps its frames to wall time.
    for (int i = 0; i < 200 && player->state() != State::scheduled; ++i) {
        // The rig's pass renders offline sessions alone, so a device session has to be stepped by
        // hand before each pass. Without this its frames would not advance, which is why passUntil
        // is not used here.
        if (player->audio().state() == AsyncRecoveryState::playing) t.rig.audio.play(CalendarRig::speakerUID(), 1024);
        t.rig.pass(*player, 1024);
    }
    ASSERT_EQ(player->state(), State::scheduled);
    // Copied while scheduled, when a mapping is known to exist; the chime below is placed relative
    // to its anchor.
    const PlaybackClockMapping mapping = *player->mapping();
    const auto prepare = player->recoveryPreparerForTesting();
    // The control case: before a chime is reserved, the same callable agrees to rebuild.
    EXPECT_TRUE(prepare(0).rebuild);

    // A chime five seconds after the anchor, taken into the plan and then withdrawn again.
    HotelReleasePlanController& controller = *player->releasePlanController();
    // 5 * 48000 places the fade 240000 frames after the anchor. The 4800 fade frames last 0.1 s,
    // so the chime itself starts 5.1 s after the anchor, which is what startsAt says. The epoch,
    // generation and hotel are taken from the running player so that the plan matches the current
    // output.
    const std::int64_t frame = mapping.anchor().frame() + 5 * planRate;
    controller.acceptReservedChime(ReservedChimePlan{
        .requestID = UUID::random(),
        .epoch = mapping.anchor().outputEpoch(),
        .generation = player->audio().generation(),
        .hotelID = t.r1.selection.hotelID,
        .pcmID = "chime",
        .startsAt = mapping.anchor().wallTime() + 5 + 0.1,
        .frame = frame,
        .fadeOutFrames = 4800,
        .clipFrames = 4800,
        .resumeFadeInFrames = 0,
        .makeClip = [] { return PCMFrameSourceHandle(); }});
    controller.withdrawReservedChimes();
    // Withdrawing the chime does not bring back automatic recovery: once one was taken into the
    // plan, the preparer refuses until a decision is made.
    EXPECT_EQ(outcomeOf([&] { prepare(0); }), "ReservedChimePlanFailure.recoveryRequiresDecision");
}

TEST(HotelCalendarPlayer, EventLogKeepsTheNewest128AndCutsDetails) {
    PlanReleases releases{1};
    const SelectedHotelRelease r1 = releases.selected(releases.definition({0}), 1);
    CalendarRig rig;
    // The clock fails with a long text on odd ticks and answers another frame on even ones, so
    // that every tick records an invalidation with a reason other than the last one.
    int calls = 0;
    // Odd calls throw 600 characters; even calls return a reading for frame + 1, which is rejected
    // because it does not belong to the frame asked about.
    rig.clockOverride = [&](std::int64_t frame, const UUID& epoch) -> PlaybackClockObservation {
        if (++calls % 2 == 1) throw std::runtime_error(std::string(600, 'x'));
        return rig.observationAt(frame + 1, epoch);
    };
    HotelCalendarPlayer player(r1.release.program(), planWallStart, 480000, rig.output(), rig.finiteSessions());
    player.start(0);
    // At most 400 passes of 256 frames make 102400 frames, well short of the 480000 in the
    // programme, so the log fills before playback can end. The condition is tested before each
    // pass, which stops the run as soon as the log holds 128 events.
    ASSERT_TRUE(rig.passUntil(player, [&] { return player.events().size() == 128; }, 400, 256));
    EXPECT_EQ(player.droppedEvents(), 0);
    // Copied before the extra pass. That pass adds one event and pushes out the oldest, so this
    // second entry must become the first.
    const HotelCalendarEvent second = player.events()[1];
    rig.pass(player, 256);
    ASSERT_EQ(player.events().size(), 128U);
    EXPECT_EQ(player.droppedEvents(), 1);
    EXPECT_EQ(player.events().front(), second);

    const auto invalidations = eventsOfKind(player, "invalidated");
    const auto failed = std::find_if(invalidations.begin(), invalidations.end(), [](const HotelCalendarEvent& e) {
        return e.detail.starts_with("clockUnavailable:x");
    });
    ASSERT_NE(failed, invalidations.end());
    // The prefix "clockUnavailable:" has 17 characters, so 495 of the 600 x's remain: the 512
    // limit covers the whole detail, prefix included.
    EXPECT_EQ(failed->detail, "clockUnavailable:" + std::string(512 - 17, 'x'));
    EXPECT_TRUE(std::any_of(invalidations.begin(), invalidations.end(), [](const HotelCalendarEvent& e) {
        return e.detail == "clockUnavailable:invalidObservation";
    }));
    // Repeated clock failures leave the player waiting for a usable reading; they do not move it
    // to needsAttention.
    EXPECT_EQ(player.state(), State::waitingForClock);
}

}  // namespace
}  // namespace sorvanti

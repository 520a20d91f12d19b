// Programme mode of the calendar player: its own mapping, clears and plans, on the real producer
// whose receipts follow from what the builds meet (a startup fade keeps the mixer in a playlist
// transition, so every plan build is rejected "transitionBusy").

#include <gtest/gtest.h>

#include <stdexcept>

#include "CalendarPlayerRig.h"

namespace sorvanti {
namespace {

using namespace testing;
using State = HotelCalendarState;

struct ProgrammePlayer {
    PlanReleases releases{1};
    CalendarRig rig;
    std::unique_ptr<HotelCalendarPlayer> player;

    explicit ProgrammePlayer(std::int64_t totalFrames = 480000, std::int64_t startupFadeFrames = 480) {
        const Definition definition =
            releases.definition({0}, "r1", [&](Definition& d) { d.startupFadeFrames = startupFadeFrames; });
        const SelectedHotelRelease release = releases.selected(definition, 1);
        player = std::make_unique<HotelCalendarPlayer>(release.release.program(), planWallStart, totalFrames,
                                                      rig.output(), rig.finiteSessions());
        player->start(0);
    }
    HotelCalendarPlayer& operator*() const { return *player; }
    HotelCalendarPlayer* operator->() const { return player.get(); }
    bool passUntil(State state, int limit = 200) {
        return rig.passUntil(*player, [&] { return player->state() == state; }, limit);
    }
    std::vector<HotelCalendarEvent> eventsOfKind(const std::string& kind) const {
        std::vector<HotelCalendarEvent> found;
        for (const HotelCalendarEvent& event : player->events()) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }
};

TEST(HotelCalendarProgramScheduling, FirstUsableObservationMapsAndPlansInTheSameTick) {
    ProgrammePlayer p;
    ASSERT_TRUE(p.rig.passUntil(*p, [&] { return p->audio().state() == AsyncRecoveryState::playing; }));
    // The tick that first found the output playing made the mapping and submitted the plan.
    EXPECT_EQ(p->state(), State::updating);
    EXPECT_TRUE(p->mapping().has_value());
    ASSERT_TRUE(p.passUntil(State::scheduled));
    EXPECT_EQ(p->appliedPlans(), 1);
    EXPECT_EQ(p->clearedPlans(), 0);
    const auto applied = p.eventsOfKind("planApplied");
    ASSERT_EQ(applied.size(), 1U);
    EXPECT_EQ(applied[0].detail, "");
    ASSERT_TRUE(applied[0].cutoff.has_value());
    EXPECT_GT(*applied[0].cutoff, 0);
    EXPECT_EQ(p->events().size(), 1U);
}

TEST(HotelCalendarProgramScheduling, BusyTransitionIsRetried240TimesThenHeldAndCleared) {
    // Ten seconds of startup fade: the producer, held near the start, is in it for every build.
    ProgrammePlayer p(480000, 480000);
    ASSERT_TRUE(p.passUntil(State::updating));
    const double firstSubmission = p.rig.now;
    int passes = 0;
    while (p->state() == State::updating && passes++ < 2000) {
        // One frame of output per pass keeps the output progressing; the uptime moves 0.125 s.
        p.rig.pass(*p, 1, 0.125);
    }
    ASSERT_EQ(p->state(), State::needsAttention);
    // 240 resubmissions 0.25 s apart (a pass late each) before the 241st rejection holds.
    EXPECT_GE(p.rig.now - firstSubmission, 240 * 0.25);
    EXPECT_LT(p.rig.now - firstSubmission, 240 * 0.375 + 1);
    EXPECT_EQ(p.eventsOfKind("needsAttention"),
              (std::vector<HotelCalendarEvent>{{"needsAttention", "planRejected:transitionBusy", std::nullopt}}));
    EXPECT_FALSE(p->mapping().has_value());
    EXPECT_EQ(p->appliedPlans(), 0);

    // The output plays on; the clear owed by the hold is submitted and applied once.
    for (int i = 0; i < 10; ++i) p.rig.pass(*p, 1, 0.125);
    EXPECT_EQ(p->state(), State::needsAttention);
    EXPECT_EQ(p->audio().state(), AsyncRecoveryState::playing);
    EXPECT_EQ(p->clearedPlans(), 1);
    const auto cleared = p.eventsOfKind("unpreparedPlanCleared");
    ASSERT_EQ(cleared.size(), 1U);
    EXPECT_TRUE(cleared[0].cutoff.has_value());
    EXPECT_EQ(p.eventsOfKind("needsAttention").size(), 1U);
}

TEST(HotelCalendarProgramScheduling, InvalidationsAreRecordedOnceAndOweOneClear) {
    ProgrammePlayer p;
    ASSERT_TRUE(p.passUntil(State::scheduled));

    // The clock fails, then runs backwards: two reasons, two events, but one clear.
    p.rig.clockOverride = [](std::int64_t, const UUID&) -> PlaybackClockObservation {
        throw std::runtime_error("clock gone");
    };
    p.rig.pass(*p);
    EXPECT_EQ(p->state(), State::updating);  // the clear went out in the same tick
    EXPECT_FALSE(p->mapping().has_value());
    p.rig.clockOverride = [&](std::int64_t frame, const UUID& epoch) {
        const PlaybackClockObservation o = p.rig.observationAt(frame, epoch);
        return PlaybackClockObservation(o.wallTime(), 50, frame, epoch);
    };
    for (int i = 0; i < 4; ++i) p.rig.pass(*p);
    EXPECT_EQ(p->state(), State::waitingForClock);
    std::vector<std::string> reasons;
    for (const HotelCalendarEvent& event : p.eventsOfKind("invalidated")) reasons.push_back(event.detail);
    EXPECT_EQ(reasons, (std::vector<std::string>{"clockUnavailable:clock gone", "backwardsClockObservation"}));
    EXPECT_EQ(p->clearedPlans(), 1);

    // A good clock again: a new mapping and plan.
    p.rig.clockOverride = nullptr;
    ASSERT_TRUE(p.passUntil(State::scheduled));
    EXPECT_EQ(p->appliedPlans(), 2);
    EXPECT_EQ(p->clearedPlans(), 1);
    EXPECT_EQ(p.eventsOfKind("invalidated").size(), 2U);
}

TEST(HotelCalendarProgramScheduling, NothingIsSubmittedOnceEverythingIsProducedAndTheEndFinishes) {
    // Eight blocks: the producer has made all of them before the output starts.
    ProgrammePlayer p(8 * 4096);
    ASSERT_TRUE(p.rig.passUntil(*p, [&] { return p->audio().state() == AsyncRecoveryState::playing; }));
    p.rig.pass(*p);
    EXPECT_EQ(p->state(), State::waitingForClock);
    EXPECT_TRUE(p->mapping().has_value());
    EXPECT_EQ(p->appliedPlans(), 0);
    ASSERT_TRUE(p.passUntil(State::finished, 100));
    EXPECT_EQ(p->appliedPlans(), 0);
    EXPECT_EQ(p->clearedPlans(), 0);
    EXPECT_TRUE(p->events().empty());
}

}  // namespace
}  // namespace sorvanti

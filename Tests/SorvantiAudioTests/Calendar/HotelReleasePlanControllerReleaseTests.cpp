/*
 * Checks how the plan controller moves from one release to the next while the output plays on. A
 * selection is observed first, which makes the controller wait, and the release belonging to it is
 * then offered; only an offer moves the target that plans are built for. An accepted release is
 * retained beside the earlier ones, within a limit on their number and on their metadata bytes,
 * and the next plan adopts it with an append command. Recovery builds its commands from the same
 * retained releases.
 */
#include <gtest/gtest.h>

#include "ControllerRig.h"
#include "Fixtures/ErrorCase.h"
#include "Fixtures/ErrorOutcome.h"

namespace sorvanti {
namespace {

using namespace testing;
using State = HotelReleasePlanState;

// True when at least one command takes over appended content in place; such commands are known by
// their id prefix. An empty list gives false.
bool hasAppend(const std::vector<std::string>& ids) {
    return std::any_of(ids.begin(), ids.end(),
                       [](const std::string& id) { return id.starts_with("retained-append-"); });
}

TEST(HotelReleasePlanController, ObservedSelectionsMoveOnlyForward) {
    ControllerRig rig;
    rig.schedule();
    const HotelReleaseSelection playing = rig.r1.selection;
    const auto with = [&](std::function<void(HotelReleaseSelection&)> change) {
        HotelReleaseSelection s = playing;
        change(s);
        return s;
    };
    // Each entry departs from the playing selection, generation 1, in the way its name says. The
    // other hotel also gets generation 9, so that it cannot be refused for being older.
    const struct {
        std::string name;
        HotelReleaseSelection selection;
        std::string outcome;
    } refused[] = {
        {"another hotel", with([](auto& s) { s.hotelID = "hotel-osaka", s.generation = 9; }),
         "HotelReleaseHandoffError.wrongHotel"},
        {"a lower generation", with([](auto& s) { s.generation = 0; }), "HotelReleaseHandoffError.backwardsSelection"},
        {"the same generation, another release", with([](auto& s) { s.currentReleaseID = std::string(64, 'a'); }),
         "HotelReleaseHandoffError.backwardsSelection"},
        {"the same generation, another previous release",
         with([](auto& s) { s.previousReleaseID = std::string(64, 'a'); }),
         "HotelReleaseHandoffError.backwardsSelection"},
    };
    const std::size_t invalidations = rig.transport->invalidations();
    for (const auto& c : refused) {
        EXPECT_EQ(outcomeOf([&] { rig->observeSelection(c.selection); }), c.outcome) << c.name;
    }
    // Observing the very selection already held is allowed and does not make the plan due again.
    rig->observeSelection(playing);
    EXPECT_EQ(rig.state(), State::scheduled);
    EXPECT_EQ(rig.transport->invalidations(), invalidations);

    // A newer selection: the plan is due again and the release awaited.
    const HotelReleaseSelection newer = PlanReleases::selection(2, std::string(64, 'b'), playing.currentReleaseID);
    rig->observeSelection(newer);
    EXPECT_EQ(rig.state(), State::waitingForPreparedRelease);
    EXPECT_EQ(rig->observedSelection(), newer);
    EXPECT_EQ(rig->observedReleaseSelection(), newer);
    // The observed selection has moved on, but the target stays with the release the controller
    // really holds until the newer one is offered.
    EXPECT_EQ(rig->targetReleaseSelection(), playing);
    EXPECT_EQ(rig.transport->invalidations(), invalidations + 1);
    EXPECT_EQ(rig->installedPlanSelection(), std::nullopt);
    rig.tick(4096, 20480);
    EXPECT_EQ(rig.transport->submissionCount(), 2U);
    // Waiting for a release does not stop planning: the plan for the release in hand is installed
    // again, and the state still says that the newer one is awaited.
    rig.apply(8192, 20480);
    EXPECT_EQ(rig.state(), State::waitingForPreparedRelease);
    EXPECT_EQ(rig->installedPlanSelection(), playing);
}

TEST(HotelReleasePlanController, OfferTakesOverAnAppendOnlyReleaseInPlace) {
    ControllerRig rig;
    rig.schedule();
    // Observes the selection before the release is offered, with a higher generation each time
    // because selections may not go back. Each release names r1 as its predecessor, since none of
    // the refused ones took its place.
    const auto offered = [&](const Definition& definition, std::int64_t generation) {
        SelectedHotelRelease release = rig.r.selected(definition, generation, rig.r1.selection.currentReleaseID);
        rig->observeSelection(release.selection);
        return release;
    };
    // The newest retained release again is nothing new.
    ControllerRig fresh;
    fresh->offer(fresh.r1);
    EXPECT_EQ(fresh->retainedReleases(), 1);
    EXPECT_EQ(fresh.state(), State::waitingForClock);

    const SelectedHotelRelease replaced = offered(rig.r.definition({1}), 2);
    // Offering r1 again did nothing on the fresh controller, but here generation 2 has been
    // observed, so r1 is out of date.
    EXPECT_EQ(outcomeOf([&] { rig->offer(rig.r1); }), "HotelReleaseHandoffError.staleInstalledSelection");
    EXPECT_EQ(outcomeOf([&] { rig->offer(replaced); }), "HotelReleaseHandoffError.unsupportedChange");
    const SelectedHotelRelease louder =
        offered(rig.r.definition({0, 1}, "r1", [](Definition& d) { d.masterGain = 0.25; }), 3);
    EXPECT_EQ(outcomeOf([&] { rig->offer(louder); }), "HotelReleaseHandoffError.unsupportedChange");
    const SelectedHotelRelease added = offered(rig.r.definition({0}, "r1", [&](Definition& d) {
        d.playlists.push_back({.id = "extra", .sourceHashes = {rig.r.fixture.hash(1)}});
    }), 4);
    EXPECT_EQ(outcomeOf([&] { rig->offer(added); }), "HotelReleaseHandoffError.unsupportedChange");
    // A changed track list, another gain and an additional playlist were each refused, and none of
    // them was retained.
    EXPECT_EQ(rig->retainedReleases(), 1);

    const SelectedHotelRelease grown = offered(rig.r.definition({0, 1}), 5);
    rig->offerPreparedRelease(grown);
    EXPECT_EQ(rig->retainedReleases(), 2);
    EXPECT_EQ(rig->retainedMetadataBytes(), rig.r1.release.metadataBytes() + grown.release.metadataBytes());
    EXPECT_EQ(rig->targetSelection(), grown.selection);
    EXPECT_EQ(rig.state(), State::waitingForClock);
    rig.tick(4096, 20480);
    ASSERT_EQ(rig.transport->submissionCount(), 2U);
    // The lane still plays the first release's content: the plan adopts it in place.
    const auto built = rig.transport->runLast(playingMain(rig.r1, 20480));
    ASSERT_TRUE(built.succeeded()) << built.detail;
    ASSERT_EQ(built.commands.size(), 1U);
    EXPECT_TRUE(built.commands[0].id.starts_with("retained-append-"));
    // The command sits on the first frame the build may still change, so the takeover does not
    // wait for a track boundary.
    EXPECT_EQ(built.commands[0].frame, 20480);
    rig.tick(8192, 20480);
    EXPECT_EQ(rig.state(), State::scheduled);
    EXPECT_EQ(rig->installedPlanSelection(), grown.selection);
    // Once the lane plays the new content, renewals adopt nothing.
    rig.tick(8192, 20480 + 480000);
    EXPECT_FALSE(hasAppend(rig.transport->runLast(playingMain(grown, 20480 + 480000)).ids()));
}

// The rig begins with one release and the loop offers 31 more, i from 2 to 32, which fills the
// limit of 32. The 33rd is only observed in the loop, so that its offer can be checked alone.
// Calls go through the HotelReleaseUpdateTarget interface, as the bridge's do.
TEST(HotelReleasePlanController, RetentionLimitReachesTheUpdateBridgeAndPlayingGoesOn) {
    ControllerRig rig;
    rig.schedule();
    HotelReleaseUpdateTarget& target = *rig.controller;
    SelectedHotelRelease newest = rig.r1;
    for (int i = 2; i <= 33; ++i) {
        newest = rig.r.next(newest, rig.r.definition({0}, "r" + std::to_string(i)));
        target.observeReleaseSelection(newest.selection);
        if (i < 33) target.offerPreparedRelease(newest);
    }
    EXPECT_EQ(rig->retainedReleases(), 32);
    // The refusal is thrown as the plan failure the bridge records as its needs-attention state.
    EXPECT_EQ(fixtures::errorCaseOf<HotelReleasePlanFailure>([&] { target.offerPreparedRelease(newest); }),
              HotelReleasePlanFailure::Case::retentionLimit);
    EXPECT_EQ(rig->retainedReleases(), 32);
    EXPECT_EQ(rig->failure(), std::nullopt);
    EXPECT_NE(target.targetReleaseSelection(), newest.selection);
    // The controller keeps the 32nd release planned and renewed.
    rig.tick(4096, 20480);
    rig.apply(8192, 20480);
    EXPECT_EQ(rig->installedPlans(), 2);
    // The 33rd release stays observed but is not held, so the controller goes on waiting for it
    // even with a plan installed.
    EXPECT_EQ(rig.state(), State::waitingForPreparedRelease);
    // The plan made at 20480 reaches 480000 frames ahead, to 500480. At 404480 just 96000 frames
    // are left, and the renewal is submitted.
    rig.tick(12288, 20480 + 480000 - 96000);
    EXPECT_EQ(rig.state(), State::updating);
}

TEST(HotelReleasePlanController, RetentionLimitOfTheMetadataBudget) {
    PlanReleases r;
    const SelectedHotelRelease first = r.selected(r.definition({0}), 1);
    const SelectedHotelRelease second = r.next(first, r.definition({0, 1}));
    const std::int64_t both = first.release.metadataBytes() + second.release.metadataBytes();
    // The budget is inclusive: exactly the sum of both releases fits, one byte less refuses the
    // second and leaves the first retained alone. The count limit of 32 plays no part here.
    for (const std::int64_t budget : {both - 1, both}) {
        const auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>();
        HotelReleasePlanController controller(first, transport, planSettings(480000, 96000, 32, budget));
        controller.observeSelection(second.selection);
        EXPECT_EQ(outcomeOf([&] { controller.offer(second); }),
                  budget < both ? "HotelReleasePlanFailure.retentionLimit" : "ok");
        EXPECT_EQ(controller.retainedMetadataBytes(), budget < both ? first.release.metadataBytes() : both);
    }
    // The count limit as set, below 32.
    const SelectedHotelRelease third = r.next(second, r.definition({0, 1, 2}));
    const auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>();
    HotelReleasePlanController two(first, transport, planSettings(480000, 96000, 2));
    two.observeSelection(second.selection);
    two.offer(second);
    two.observeSelection(third.selection);
    // The third release only appends a track, so the change itself is supported and the count of
    // two is what refuses it.
    EXPECT_EQ(outcomeOf([&] { two.offer(third); }), "HotelReleasePlanFailure.retentionLimit");
}

TEST(HotelReleasePlanController, RecoveryRebuildsFromTheRetainedReleases) {
    ControllerRig rig;
    const SelectedHotelRelease grown = rig.r.next(rig.r1, rig.r.definition({0, 1}));
    rig->observeSelection(grown.selection);
    rig->offer(grown);
    // The call returns a builder that is run later against the state of the moment, so one builder
    // can be tried on three states. During a transition it returns no commands instead of failing;
    // with r1's content playing it appends the grown release; with the grown content already
    // playing nothing is left to do.
    const PCMCommandBuilder recovery =
        rig->recoveryCommands(PlaybackPlannedStart(planWallStart, 4096, planRate, PlaybackExtent::continuous()));
    PCMPlanningState busy = playingMain(rig.r1, 8192);
    busy.transitionInProgress = true;
    EXPECT_TRUE(recovery(busy).empty());
    const std::vector<PCMPlaybackCommand> commands = recovery(playingMain(rig.r1, 8192));
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_TRUE(commands[0].id.starts_with("retained-append-"));
    EXPECT_TRUE(recovery(playingMain(grown, 8192)).empty());
}

}  // namespace
}  // namespace sorvanti

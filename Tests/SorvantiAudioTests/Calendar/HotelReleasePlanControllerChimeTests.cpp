/*
 * Checks how the plan controller takes reserved chimes, from admission through plan builds and
 * receipts to withdrawal, against a transport whose frames, output and receipts the tests set by
 * hand. Admission only makes a plan due; a tick submits it, running the submission builds the
 * commands, and a later tick reads the receipt that turns pending chimes into installed ones.
 * Withdrawing live chimes owes a clear, which has to be applied before another chime is admitted.
 * Admitted chimes keep their frames and their place in the count for the controller's life, so the
 * order of admissions within a test matters.
 */
#include <gtest/gtest.h>

#include "ControllerRig.h"
#include "Fixtures/ErrorOutcome.h"
#include "SorvantiCore/PCMClip.h"

namespace sorvanti {
namespace {

using namespace testing;
using ChimeState = ReservedChimePlanState;

// 86400 seconds of 48000 frames.
constexpr std::int64_t day = 4147200000;
// 1/128 s: clip starts on multiples of it are exact in wall-clock seconds.
constexpr std::int64_t tick375 = 375;

// A reservation on `clock`'s epoch whose clip starts at `clipStart` (a multiple of 375) after
// `fade` frames of fade-out; its clip is `clip` frames of the id `clipID`.
ReservedChimePlan reservedChime(const PlanClock& clock, std::int64_t clipStart, std::int64_t fade = 4800,
                                std::int64_t clip = 48000, std::int64_t resume = 4800,
                                std::string clipID = "chime") {
    // The reservation names its start twice, and the two must agree: startsAt is the wall-clock
    // time of the clip, frame is where the fade-out begins. With clipStart 48000 and the default
    // lengths, startsAt is one second after planWallStart, frame is 43200, and the chime occupies
    // frames up to 43200 + 4800 + 48000 + 4800 = 100800.
    return ReservedChimePlan{
        .requestID = UUID::random(),
        .epoch = clock.epoch,
        .generation = 0,
        .hotelID = fixtures::ReleaseFixture::hotelID,
        .pcmID = "chime",
        .startsAt = planWallStart + static_cast<double>(clipStart) / static_cast<double>(planRate),
        .frame = clipStart - fade,
        .fadeOutFrames = fade,
        .clipFrames = clip,
        .resumeFadeInFrames = resume,
        .makeClip = [clip, clipID] {
            // The clip is made only when this function is called, and its id may differ from the
            // fixed pcmID above. That lets a test admit a reservation whose clip turns out wrong
            // during the build.
            return PCMClip::make(clipID, planRate,
                                 std::vector<StereoFrame>(static_cast<std::size_t>(clip), {0.5f, 0.5f}));
        }};
}

// A scheduled controller whose rolling horizon is a whole day, so that the longest fades and
// clips fit; produced 16384, clock read at frame 0.
struct ChimeRig : ControllerRig {
    explicit ChimeRig(PlaybackExtent extent = PlaybackExtent::continuous())
        : ControllerRig(extent, planSettings(day, 96000)) {
        schedule();
    }

    ReservedChimePlan chime(std::int64_t clipStart, std::int64_t fade = 4800, std::int64_t clip = 48000,
                            std::int64_t resume = 4800, std::string clipID = "chime") const {
        return reservedChime(clock, clipStart, fade, clip, resume, std::move(clipID));
    }
    // Gives "ok" when the controller takes the plan, otherwise the name of the error it threw, so
    // a table can hold both outcomes as text.
    std::string admit(const ReservedChimePlan& plan) {
        return outcomeOf([&] { controller->acceptReservedChime(plan); });
    }
    // Ticks until the clear that a withdrawal asked for is applied and a plan is pending again.
    void settleClear(std::int64_t delivered, std::int64_t produced) {
        tick(delivered, produced);
        apply(delivered, produced);
    }
};

const std::string refused = "ReservedChimePlanFailure.invalidReservation";

TEST(HotelReleasePlanControllerChimes, AdmissionConditions) {
    ChimeRig rig;
    // Starts from a reservation that would be admitted and changes one thing, so that a refusal
    // can be put down to that change.
    const auto changed = [&](std::function<void(ReservedChimePlan&)> change, std::int64_t clipStart = 96000) {
        ReservedChimePlan plan = rig.chime(clipStart);
        change(plan);
        return plan;
    };
    // The latest end the horizon from the produced frame allows, with a clip start on the grid.
    const std::int64_t through = 16384 + day;
    // Rounded up to the grid, so that the clip stays within its one-hour limit. The horizon ends
    // at 4147216384; an hour earlier is 3974416384, which rounds up to 3974416500 and leaves a
    // clip of 172799884 frames. Rounding down would need 172800259, and the length would be
    // refused instead of the end.
    const std::int64_t lastStart = (through - 172800000 + tick375 - 1) / tick375 * tick375;
    // Most limits come in pairs, the last good value and one frame more: 2880000 frames are 60 s
    // and 172800000 are one hour. The cases share one controller, so the refusals come first,
    // while no admitted chime could overlap them. The four admitted ones lie apart: the first runs
    // from 16384 to 2944500, the next from 3120000 to 6052800, then 9000000 to 181800000, and the
    // last ends at the horizon.
    const struct {
        std::string name;
        ReservedChimePlan plan;
        std::string outcome;
    } cases[] = {
        {"starting one frame late", changed([](auto& p) { p.frame += 1; }), refused},
        {"starting one frame early", changed([](auto& p) { p.frame -= 1; }), refused},
        {"fade-out of 60 s and one frame", rig.chime(3000000, 2880001), refused},
        {"fade-in of 60 s and one frame", rig.chime(96000, 4800, 48000, 2880001), refused},
        {"an empty clip", rig.chime(96000, 4800, 0), refused},
        {"a clip of one hour and one frame", rig.chime(96000, 4800, 172800001), refused},
        {"negative fade-out", changed([](auto& p) { p.fadeOutFrames = -1; }), refused},
        {"before the produced frame", rig.chime(15000, 0), refused},
        {"at 2^62", changed([](auto& p) { p.frame = std::int64_t{1} << 62; }), refused},
        {"ending one frame past the horizon", rig.chime(lastStart, 0, through - lastStart, 1), refused},
        {"another output epoch", changed([](auto& p) { p.epoch = UUID::random(); }), refused},
        {"another generation", changed([](auto& p) { p.generation = 1; }), refused},
        {"another hotel", changed([](auto& p) { p.hotelID = "hotel-osaka"; }), refused},
        {"starting before the mapping's anchor", changed([](auto& p) { p.startsAt = planWallStart - 1; }),
         "PlaybackClockError.eventBeforeAnchor"},
        {"fade-in of 60 s, at the produced frame", rig.chime(16500, 116, 48000, 2880000), "ok"},
        {"fade-out of 60 s", rig.chime(6000000, 2880000), "ok"},
        {"ending exactly at the horizon", rig.chime(lastStart, 0, through - lastStart, 0), "ok"},
        {"a clip of one hour", rig.chime(9000000, 0, 172800000, 0), "ok"},
    };
    const std::size_t submissions = rig.transport->submissionCount();
    for (const auto& c : cases) {
        EXPECT_EQ(rig.admit(c.plan), c.outcome) << c.name;
        EXPECT_EQ(rig->reservedChimeState(c.plan.requestID),
                  c.outcome == "ok" ? std::optional(ChimeState::pending) : std::nullopt)
            << c.name;
    }
    // Admission makes a plan due without submitting it; a refusal changed nothing.
    EXPECT_EQ(rig.transport->submissionCount(), submissions);
    // The rig had a plan scheduled, but with chimes admitted that plan no longer counts as the
    // installed one.
    EXPECT_EQ(rig->installedPlanSelection(), std::nullopt);
    EXPECT_EQ(rig->reservedChimeState(UUID::random()), std::nullopt);

    // A finite extent limits the end to its end frame.
    ChimeRig finite(PlaybackExtent::finite(480000));
    // The clip ends at 432000 + 48000 = 480000, exactly the extent's end, so a single frame of
    // fade-in is already too much.
    EXPECT_EQ(finite.admit(finite.chime(432000, 0, 48000, 1)), refused);
    EXPECT_EQ(finite.admit(finite.chime(432000, 0, 48000, 0)), "ok");
}

// Each step spoils one condition and puts it back before the next, so every refusal has a single
// cause. The same plan is admitted once all is restored, which shows that the earlier refusals
// left no trace of its request.
TEST(HotelReleasePlanControllerChimes, AdmissionNeedsAPlannableClock) {
    // Before any clock reading.
    ControllerRig fresh(PlaybackExtent::continuous(), planSettings(day, 96000));
    fresh.transport->setFrames(16384, 0);
    EXPECT_EQ(outcomeOf([&] { fresh->acceptReservedChime(reservedChime(fresh.clock, 96000)); }), refused);

    ChimeRig rig;
    const ReservedChimePlan plan = rig.chime(96000);
    // Statistics or output the controller has not adopted yet.
    rig.transport->setGeneration(1);
    EXPECT_EQ(rig.admit(plan), refused);
    rig.transport->setGeneration(0);
    rig.transport->setOutput(HotelReleasePlanOutput::active(UUID::random()));
    EXPECT_EQ(rig.admit(plan), refused);
    rig.transport->setOutput(HotelReleasePlanOutput::active(rig.clock.epoch));
    rig.transport->setStatistics(std::nullopt);
    EXPECT_EQ(rig.admit(plan), refused);
    rig.transport->setFrames(16384, 0);
    // While a clear is due.
    ASSERT_EQ(rig.admit(plan), "ok");
    rig->withdrawReservedChimes();
    // This chime overlaps nothing and is admitted as soon as the clear is applied, so the owed
    // clear is the only reason for the refusal.
    EXPECT_EQ(rig.admit(rig.chime(192000)), refused);
    rig.settleClear(4096, 20480);
    EXPECT_EQ(rig.admit(rig.chime(192000)), "ok");
    // Closed after a failure.
    rig->recordFailure("clockModeMismatch");
    EXPECT_EQ(rig.admit(rig.chime(288000)), "HotelReleasePlanFailure.closed");
}

TEST(HotelReleasePlanControllerChimes, AdmittedChimesKeepTheirFramesForLife) {
    ChimeRig rig;
    // [43200, 100800): fade-out 4800, clip 48000, fade-in 4800.
    const ReservedChimePlan first = rig.chime(48000);
    ASSERT_EQ(rig.admit(first), "ok");
    EXPECT_EQ(rig.admit(first), refused);  // the same request again
    // The first chime ends at 100800. A fade-out of 1200 before 102000 begins exactly there and is
    // allowed, since the end frame is exclusive; 1201 begins at 100799 and shares one frame.
    const ReservedChimePlan touching = rig.chime(102000, 1200);
    const ReservedChimePlan overlapping = rig.chime(102000, 1201);
    ASSERT_EQ(touching.frame, 100800);
    EXPECT_EQ(rig.admit(overlapping), refused);
    EXPECT_EQ(rig.admit(touching), "ok");
    // Withdrawn chimes still occupy their frames.
    rig->withdrawReservedChimes();
    EXPECT_EQ(rig->reservedChimeState(first.requestID), ChimeState::withdrawn);
    rig.settleClear(4096, 20480);
    // Frames 60000 to 60375 lie inside the withdrawn first chime but well after the produced frame
    // 20480, so the refusal comes from the overlap and not from being late.
    const ReservedChimePlan inside = rig.chime(60000, 0, 375, 0);
    EXPECT_EQ(rig.admit(inside), refused);
    EXPECT_EQ(rig.admit(rig.chime(201000)), "ok");

    // 32 admissions for the controller's whole life, withdrawn ones included.
    for (std::int64_t i = 0; i < 29; ++i) ASSERT_EQ(rig.admit(rig.chime(480000 + i * 750, 0, 375, 0)), "ok") << i;
    rig->withdrawReservedChimes();
    rig.settleClear(8192, 24576);
    // The frames are free and the clear has been applied, which leaves the count as the reason:
    // this would be the 33rd admission.
    EXPECT_EQ(rig.admit(rig.chime(960000, 0, 375, 0)), refused);
}

TEST(HotelReleasePlanControllerChimes, PlansCarryTheChimesAndReceiptsInstallThem) {
    ChimeRig rig;
    const ReservedChimePlan early = rig.chime(48000);  // frame 43200
    const ReservedChimePlan late = rig.chime(144000);  // frame 139200
    ASSERT_EQ(rig.admit(early), "ok");
    ASSERT_EQ(rig.admit(late), "ok");
    rig.tick(4096, 20480);
    // A stale receipt leaves them pending; the next plan carries them again.
    rig.transport->finishLast(AsyncCommandUpdateState::stale);
    rig.tick(4096, 20480);
    EXPECT_EQ(rig->reservedChimeState(early.requestID), ChimeState::pending);
    // One submission from the rig's setup, the one that came back stale, and its replacement.
    ASSERT_EQ(rig.transport->submissionCount(), 3U);

    const auto built = rig.transport->runLast(playingMain(rig.r1, 20480));
    ASSERT_TRUE(built.succeeded()) << built.detail;
    ASSERT_EQ(built.ids(),
              (std::vector<std::string>{early.requestID.uppercaseString(), late.requestID.uppercaseString()}));
    // Commands come in order of their frames. A command's frame is the start of the fade-out,
    // 43200, not the clip's start at 48000.
    const PCMPlaybackCommand& command = built.commands[0];
    EXPECT_EQ(command.frame, 43200);
    const auto& action = std::get<PCMPlaybackCommand::Chime>(command.action);
    EXPECT_EQ(action.fadeOutFrames, 4800);
    EXPECT_EQ(action.resumeFadeInFrames, 4800);
    EXPECT_EQ(action.source->id(), "chime");
    EXPECT_EQ(action.source->frameCount(), 48000);
    rig.tick(8192, 20480);
    EXPECT_EQ(rig->reservedChimeState(early.requestID), ChimeState::installed);
    EXPECT_EQ(rig->reservedChimeState(late.requestID), ChimeState::installed);

    // A build past an installed chime skips it.
    rig->invalidate(false);
    // Frame 100000 is inside the early chime, which began at 43200 and ends at 100800. Being
    // installed, it is left out of the new plan without an error, whereas a chime still pending at
    // that point fails the build as a missed boundary.
    rig.tick(8192, 100000);
    const auto renewed = rig.transport->runLast(playingMain(rig.r1, 100000));
    ASSERT_TRUE(renewed.succeeded()) << renewed.detail;
    EXPECT_EQ(renewed.ids(), std::vector<std::string>{late.requestID.uppercaseString()});
    rig.tick(12288, 100000);
    EXPECT_EQ(rig.state(), HotelReleasePlanState::scheduled);

    // Recovery is refused for good once a chime was admitted, withdrawn or not.
    rig->withdrawReservedChimes();
    EXPECT_EQ(rig->reservedChimeState(late.requestID), ChimeState::withdrawn);
    EXPECT_EQ(outcomeOf([&] { rig->recoveryCommands(PlaybackPlannedStart(planWallStart, 0, planRate)); }),
              "ReservedChimePlanFailure.recoveryRequiresDecision");
    rig.tick(12288, 100000);
    EXPECT_EQ(rig.lastKind(), "clear");
    // With only withdrawn chimes, withdrawing again asks for nothing.
    rig.apply(12288, 100000);
    rig.apply(16384, 100000);
    const std::size_t submissions = rig.transport->submissionCount();
    const std::size_t invalidations = rig.transport->invalidations();
    rig->withdrawReservedChimes();
    rig.tick(16384, 100000);
    EXPECT_EQ(rig.transport->submissionCount(), submissions);
    EXPECT_EQ(rig.transport->invalidations(), invalidations);
    EXPECT_EQ(rig.state(), HotelReleasePlanState::scheduled);
}

// Both reservations pass admission, and the fault shows only when the submission is run. The chime
// begins at 43200, so a build at 50000 comes too late for it; the clip "bell" does not match the
// reserved "chime". The next tick reads the failed receipt, records it behind "planRejected:" and
// submits a clear.
TEST(HotelReleasePlanControllerChimes, BuildFailuresBecomeRejectedPlans) {
    const struct {
        std::string name;
        std::string clipID;
        std::int64_t buildFrame;
        std::string failure;
    } cases[] = {
        {"a pending chime already rendered", "chime", 50000, "planRejected:missedBoundary"},
        {"a clip of another id", "bell", 20480, "planRejected:wrongClip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChimeRig rig;
        ASSERT_EQ(rig.admit(rig.chime(48000, 4800, 48000, 4800, c.clipID)), "ok");
        rig.tick(4096, 20480);
        const auto built = rig.transport->runLast(playingMain(rig.r1, c.buildFrame));
        EXPECT_FALSE(built.succeeded());
        rig.tick(4096, 20480);
        EXPECT_EQ(rig->failure(), c.failure);
        EXPECT_EQ(rig.state(), HotelReleasePlanState::needsAttention);
        EXPECT_EQ(rig.lastKind(), "clear");
    }
}

}  // namespace
}  // namespace sorvanti

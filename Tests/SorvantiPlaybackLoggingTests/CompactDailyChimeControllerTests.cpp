/*
 * Exercises the daily chime controller against a recording transport, driven by hand through
 * passes, ticks and evidence callbacks. A run begins when an output is announced; each tick may
 * then submit a plan, the evidence reports what was played, and ledger work is done on a serial
 * queue. The tests cover what construction refuses, how a problem disables the chimes and which
 * text remains, what still gets through after the end, and how planning is drained and resumed
 * around a release change. A replacement check is possible only after a drain was requested and no
 * chime is held any more.
 */
#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiPlaybackLoggingTests/CompactLifecycleRig.h"
#include "SorvantiPlaybackLoggingTests/DailyChimeControllerRig.h"

namespace sorvanti::chimetest {
namespace {

using testing::outcomeOf;

TEST_F(DailyChimeControllerTest, constructionChecksInOrder) {
    // One template per minute, each with a rule of its own, because a repeated rule is refused and
    // would hide the limit on their number.
    auto templates = [](int count) {
        std::vector<DailyChimeTemplate> list;
        for (int i = 0; i < count; ++i) list.push_back(chimeTemplate(occurrenceAtMinute(i)));
        return list;
    };
    ChimeOccurrence otherHotel = sampleOccurrence();
    otherHotel.hotelID = "hotel-2";
    ChimeOccurrence invalid = sampleOccurrence();
    invalid.startsAtSecond = 86400;
    // Fade-out 96000 + clip + fade-in 48000 + lead 1440000 against a horizon of 1680000.
    ChimeOccurrence reaching = sampleOccurrence();
    // This leaves a clip of 96000 frames, and the total is exactly the horizon of 1680000.
    // Equality is already refused, and one frame less, 1679999 in all, is accepted. The lead of
    // 1440000 frames is the 30 s of the row.
    reaching.clipFrames = 1680000 - 96000 - 48000 - 1440000;
    ChimeOccurrence fitting = reaching;
    fitting.clipFrames -= 1;
    const HotelReleaseRollingPlan tight = chimeRollingPlan(1680000, 96000);

    struct Row {
        const char* name;
        std::vector<DailyChimeTemplate> templates;
        double lead;
        HotelReleaseRollingPlan rolling;
        JournalIdentity identity;
        std::filesystem::path directory;
        std::string expected;
    } rows[] = {
        {"valid", templates(1), 30, chimeRollingPlan(), files_.identity(), files_.directory(), "ok"},
        {"32 templates", templates(32), 30, chimeRollingPlan(), files_.identity(), files_.directory(), "ok"},
        {"lead 0.5", templates(1), 0.5, chimeRollingPlan(), files_.identity(), files_.directory(),
         "DailyChimeFailure.invalidLimits"},
        {"no templates", templates(0), 30, chimeRollingPlan(), files_.identity(), files_.directory(),
         "DailyChimeFailure.invalidLimits"},
        {"33 templates", templates(33), 30, chimeRollingPlan(), files_.identity(), files_.directory(),
         "DailyChimeFailure.invalidLimits"},
        {"same rule twice", {chimeTemplate(sampleOccurrence()), chimeTemplate(sampleOccurrence("2025-01-02", 50000))},
         30, chimeRollingPlan(), files_.identity(), files_.directory(), "DailyChimeFailure.invalidLimits"},
        {"programme of another hotel", templates(1), 30, chimeRollingPlan(), JournalIdentity("hotel-2", "device-1"),
         files_.directory(), "DailyChimeFailure.invalidLimits"},
        {"template of another hotel", {chimeTemplate(otherHotel)}, 30, chimeRollingPlan(), files_.identity(),
         files_.directory(), "DailyChimeFailure.invalidLimits"},
        {"invalid occurrence", {chimeTemplate(invalid)}, 30, chimeRollingPlan(), files_.identity(), files_.directory(),
         "ChimeLedgerError.invalidOccurrence"},
        {"chime plus lead reaching the horizon", {chimeTemplate(reaching)}, 30, tight, files_.identity(),
         files_.directory(), "DailyChimeFailure.invalidLimits"},
        {"one frame shorter", {chimeTemplate(fitting)}, 30, tight, files_.identity(), files_.directory(), "ok"},
        {"owner refusing its directory", templates(1), 30, chimeRollingPlan(), files_.identity(), {},
         "RollingChimeFailure.invalidRequest"},
    };
    // The rows are not const because each one gives up its templates to the constructor, so a row
    // can be used once.
    for (Row& row : rows) {
        EXPECT_EQ(outcomeOf([&] {
                      CompactDailyChimeController(chimeProgram(), std::move(row.templates), transport_, row.directory,
                                                  row.identity, chimeRunID, ChimeObservationMode::offlineTest,
                                                  row.rolling, row.lead, files_.limits(), clock(), queue_);
                  }),
                  row.expected)
            << row.name;
    }
    // A null transport is reported as std::invalid_argument and not as a DailyChimeFailure, so it
    // is kept out of the table.
    EXPECT_THROW(CompactDailyChimeController(chimeProgram(), templates(1), nullptr, files_.directory(),
                                             files_.identity(), chimeRunID, ChimeObservationMode::offlineTest,
                                             chimeRollingPlan(), 30, files_.limits(), clock(), queue_),
                 std::invalid_argument);
}

TEST_F(DailyChimeControllerTest, freshControllerWaitsForItsOutput) {
    controller_ = makeController({chimeTemplate(sampleOccurrence())});
    EXPECT_FALSE(controller_->planningReady());
    EXPECT_TRUE(controller_->workersDrained());
    // Idle workers alone do not make the controller ready for a release change.
    EXPECT_FALSE(controller_->releaseDrainReady());
    for (std::int64_t counter :
         {controller_->installedPlans(), controller_->completedOccurrences(), controller_->skippedOrPreviouslyHandled(),
          controller_->wallProjectionRegressions(), controller_->idleClockSuspensions(),
          controller_->idleClockResumptions(), controller_->reservedClockSuspensions(),
          controller_->reservedClockResumptions(), controller_->clockUnknownOccurrences(),
          controller_->wallClockSuspensions(), controller_->wallClockResumptions(),
          controller_->retainedOccurrences(), controller_->cachedOccurrenceCount()}) {
        EXPECT_EQ(counter, 0);
    }
    EXPECT_EQ(controller_->maximumWallProjectionRegressionSeconds(), 0);
    // Without an output the tick does nothing at all.
    controller_->tick(at(0), generation);
    EXPECT_EQ(transport_->submissionCount(), 0u);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
}

TEST_F(DailyChimeControllerTest, secondOutputFailsTheControllerAndKeepsTheFirst) {
    start();
    run(0, 0);
    // The first output has not ended. A second one cannot simply take its place, because chimes
    // may still be tied to the frames of the first.
    controller_->evidenceBegan(sampleOutput(0, 2));
    EXPECT_EQ(controller_->failure(), "outputReplacementRequiresDrain");
    EXPECT_EQ(controller_->chimeAttention(), "outputReplacementRequiresDrain");
    // The first output is still the one served: the ledger owner still takes its evidence.
    deliver(96000, 48000);
    EXPECT_EQ(controller_->chimeAttention(), "outputReplacementRequiresDrain");
    // The evidence is still taken, but the failure keeps planning closed.
    EXPECT_FALSE(controller_->planningReady());
}

TEST_F(DailyChimeControllerTest, firstDisablingTextStaysAndLongTextsAreCut) {
    start();
    pass(0);
    // The prefix has 17 characters, so the limit of 256 leaves 239 of the 300.
    const std::string detail(300, 'x');
    transport_->rejectLast(detail, 48000);
    // The rejection is noticed only on the next pass, not when the transport reports it.
    pass(24000);
    const std::string expected = ("calendarRejected:" + detail).substr(0, 256);
    EXPECT_EQ(controller_->chimeAttention(), expected);
    // A rejected calendar turns the chimes off but is not a failure of the controller, unlike a
    // second output, which sets both texts.
    EXPECT_EQ(controller_->failure(), std::nullopt);
    controller_->evidenceBegan(sampleOutput(0, 2));  // a second disabling text
    EXPECT_EQ(controller_->chimeAttention(), expected);
}

TEST_F(DailyChimeControllerTest, disablingReplacesASuspension) {
    start();
    run(0, 48000);
    // A tick without an observation suspends the chimes for as long as the clock is missing. No
    // chime is reserved yet, so it counts as an idle suspension.
    controller_->tick(std::nullopt, generation);
    ASSERT_EQ(controller_->chimeAttention(), "clockUnavailable");
    ASSERT_EQ(controller_->idleClockSuspensions(), 1);
    controller_->evidenceBegan(sampleOutput(0, 2));
    EXPECT_EQ(controller_->chimeAttention(), "outputReplacementRequiresDrain");
    // The suspension is gone: an advancing observation resumes nothing.
    produceSubmissions(96000);
    // These advancing ticks would end a suspension that was still in force; the counter staying at
    // 0 shows that disabling took its place for good.
    run(96000, 192000);
    EXPECT_EQ(controller_->idleClockResumptions(), 0);
    EXPECT_EQ(controller_->chimeAttention(), "outputReplacementRequiresDrain");
}

TEST_F(DailyChimeControllerTest, evidenceAfterTheEndReachesNothing) {
    start();
    run(0, 48000);
    controller_->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    // Counted after the end, so the comparison below shows that the later tick submitted nothing.
    const std::size_t submissions = transport_->submissionCount();
    // An update of a foreign output would fail the ledger owner if it got there.
    AudioEvidenceUpdate foreign{.output = sampleOutput(0, 9)};
    controller_->evidenceUpdated(foreign);
    controller_->tick(at(96000), generation);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    EXPECT_EQ(controller_->failure(), std::nullopt);
    EXPECT_EQ(transport_->submissionCount(), submissions);
    // Ending the run also invalidates what the transport was given, so no planned chime survives
    // it.
    EXPECT_GE(transport_->invalidations(), 1u);
}

TEST_F(DailyChimeControllerTest, cancelEndsTheRunAndCancelsTheTransport) {
    start();
    run(0, 48000);
    controller_->cancel();
    EXPECT_EQ(transport_->cancellations(), 1u);
    controller_->tick(at(96000), generation);
    // The only submission is the one from before the cancel; the tick after it adds none.
    EXPECT_EQ(transport_->submissionCount(), 1u);
}

TEST_F(DailyChimeControllerTest, noReplacementCheckWhileAChimeIsHeld) {
    start();
    // After 35 s the first chime has been taken on and is not yet finished, which is the state
    // this test needs.
    run(0, 35 * 48000);
    ASSERT_EQ(controller_->retainedOccurrences(), 1);
    controller_->requestReleaseDrain();
    EXPECT_FALSE(controller_->releaseDrainReady());
    // The request is refused with an error straight away rather than queued until the chime is
    // over.
    EXPECT_EQ(outcomeOf([&] { controller_->checkReplacement(standardRelease(), origin_); }),
              "DailyChimeFailure.invalidProgram");
}

TEST_F(DailyChimeControllerTest, drainingRetiresWhatIsHeldAndAdmitsNothingNew) {
    start({chimeTemplate(sampleOccurrence()), chimeTemplate(occurrenceAtMinute(1))});
    // At this point only the first chime is held; the second, a minute later, has not been
    // admitted.
    run(0, 35 * 48000);
    controller_->requestReleaseDrain();
    // Runs well past the time of the second chime. The one completion and the one chime command
    // below show that the held chime was played to its end and the other was left out.
    run(36 * 48000, 200 * 48000);
    EXPECT_EQ(controller_->completedOccurrences(), 1);
    EXPECT_EQ(chimeCommands_.size(), 1u);
    ASSERT_TRUE(controller_->releaseDrainReady());

    // Keeps the check waiting, so that workersDrained must be false: a pending check counts as
    // work.
    QueueHold hold(queue_);
    const auto check = controller_->checkReplacement(standardRelease(), origin_);
    EXPECT_FALSE(controller_->workersDrained());
    hold.release();
    drainQueue();
    EXPECT_TRUE(controller_->workersDrained());
    ASSERT_TRUE(check->result());

    const std::size_t submissions = transport_->submissionCount();
    // Withdraws the drain, so readiness is gone at once and a new one would have to be requested.
    controller_->resumeReleasePlanning();
    EXPECT_FALSE(controller_->releaseDrainReady());
    pass(201 * 48000);
    EXPECT_EQ(transport_->submissionCount(), submissions + 1);  // a new plan, forced
}

TEST_F(DailyChimeControllerTest, releaseBasedConstructionValidatesTheRelease) {
    testing::ScratchDirectory scratch("sorvanti-daily-chime");
    const JournalIdentity identity(fixtures::CompactBGMPackage::hotelID, "device-1");
    // The controllers share one journal directory, and each is destroyed before the next call
    // makes another.
    auto make = [&](double lead, HotelReleaseRollingPlan rolling) {
        return std::make_shared<CompactDailyChimeController>(standardRelease(), transport_, scratch.path() / "journal",
                                                             identity, chimeRunID, ChimeObservationMode::offlineTest,
                                                             rolling, lead, files_.limits(), clock(), queue_);
    };
    EXPECT_EQ(outcomeOf([&] { make(30, chimeRollingPlan()); }), "ok");
    EXPECT_EQ(outcomeOf([&] { make(0.5, chimeRollingPlan()); }), "DailyChimeFailure.invalidLimits");
    // The horizon is a single frame longer than the lead of 30 s, which leaves no room for a
    // chime.
    EXPECT_EQ(outcomeOf([&] { make(30, chimeRollingPlan(1440000 + 1, 96000)); }), "DailyChimeFailure.invalidLimits");
    // The same checks are available without building a controller or touching a journal; a lead of
    // 301 is refused here.
    EXPECT_EQ(outcomeOf([&] {
                  CompactDailyChimeController::validateRuntime(standardRelease(), chimeRollingPlan(), 301);
              }),
              "DailyChimeFailure.invalidLimits");
}

}  // namespace
}  // namespace sorvanti::chimetest

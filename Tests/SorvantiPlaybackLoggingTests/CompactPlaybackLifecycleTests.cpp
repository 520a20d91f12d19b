/*
 * Feeds a playback lifecycle hand-made output evidence and checks the state it reports, when it
 * lets the next output start and what its status keeps once a controller is gone. Control runs
 * from beginOutput through pass, which delivers one clock update and ticks, to applyPlan, whose
 * result the lifecycle sees on a later pass. The wall clock, the scripted transport and the
 * storage queue are shared by the fixture and the lifecycle, so a test must set them before the
 * call that reads them. Ending an output or the run starts a drain that completes only when the
 * producer's worker is idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Fixtures/ErrorCase.h"
#include "SorvantiPlaybackLoggingTests/CompactLifecycleRig.h"

namespace sorvanti::chimetest {
namespace {

using testing::errorCaseOf;
using Failure = DailyChimeFailure::Case;

class CompactPlaybackLifecycleTest : public CompactLifecycleTest {
protected:
    // An update of the current output whose clock is unavailable, delivered at wall time `wall`,
    // then a tick.
    void unavailableAt(WallInstant wall) {
        // The lifecycle's clock setting reads this same atomic, so the time has to move before the
        // update arrives; the length of a gap is judged by it.
        now_->store(wall);
        AudioEvidenceUpdate update = script_.update();
        update.clockStatus = AudioEvidenceClockStatus::unavailable;
        lifecycle_->evidenceUpdated(update);
        lifecycle_->tick();
        drainQueue();
    }
    // A clock gap longer than the grace, a second after frame 48000: the controller suspends.
    void longClockGap() {
        // Frame 48000 lies one second after the origin, so these updates arrive at origin + 2 s
        // and origin + 2.5 s. The first opens the gap and the second finds it 0.5 s old. A single
        // unavailable update would not suspend anything, however late it came. Callers need a
        // controller that has already seen the clock, hence playFirstSecond first.
        unavailableAt(at(48000).wallTime() + 1);
        unavailableAt(at(48000).wallTime() + 1.5);
    }
};

TEST_F(CompactPlaybackLifecycleTest, constructionAndBindingRefuseMisuse) {
    // Only the hotel differs from the release's own; the device ID is kept, so the refusal can
    // come from nothing but the hotel mismatch.
    CompactPlaybackLifecycle::Settings foreign = settings();
    foreign.identity = JournalIdentity("hotel-elsewhere", files_.identity().deviceID);
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { CompactPlaybackLifecycle(standardRelease(), foreign); }),
              Failure::invalidProgram);
    // SetUp has already bound lifecycle_, so even a fresh and valid transport is refused: binding
    // happens once.
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { lifecycle_->bind(makeTransport()); }), Failure::invalidProgram);

    const auto unbound = makeLifecycle();
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { unbound->bind(nullptr); }), Failure::invalidProgram);
    // Ending the run is accepted without a transport, but it is final: the valid transport offered
    // next is refused just as the null one was.
    unbound->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { unbound->bind(transport_); }), Failure::invalidProgram);

    // Without a controller ready to drain, neither the freeze nor the check may happen.
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { lifecycle_->freezeReleasePlan(); }), Failure::invalidProgram);
    EXPECT_EQ(errorCaseOf<DailyChimeFailure>([&] { lifecycle_->checkReplacement(standardRelease()); }),
              Failure::invalidProgram);
    // The refused freeze must leave no trace, or the release would stay unable to plan without any
    // handoff under way.
    EXPECT_FALSE(lifecycle_->releasePlanFrozen());
}

TEST_F(CompactPlaybackLifecycleTest, eachOutputGetsAControllerThatFollowsTheClock) {
    EXPECT_EQ(lifecycle_->status().state, "waitingForOutput");
    EXPECT_FALSE(lifecycle_->status().calendarReady);
    EXPECT_TRUE(lifecycle_->outputMayStart());

    // The controller exists as soon as the output begins, before any clock reading; the state then
    // tells the two waits apart, first for an output and then for its clock.
    beginOutput();
    ASSERT_TRUE(lifecycle_->controller());
    EXPECT_EQ(lifecycle_->status().state, "waitingForClock");
    EXPECT_EQ(lifecycle_->status().outputEpoch, sampleSpan().epoch);
    EXPECT_EQ(lifecycle_->status().outputsStarted, 1);

    // Before the first accepted observation the controller is not ticked: no plan yet.
    pass(0, AudioEvidenceClockStatus::rejected);
    EXPECT_EQ(transport_->submissionCount(), 0u);
    pass(0);
    EXPECT_EQ(lifecycle_->status().state, "active");
    EXPECT_EQ(transport_->submissionCount(), 1u);
    EXPECT_FALSE(lifecycle_->status().calendarReady);  // the plan is still pending
    // Applying the plan changes only the transport. The controller learns of it on the next pass,
    // so calendarReady and installedPlans are read after the pass at 48000.
    applyPlan(0);
    pass(48000);
    EXPECT_TRUE(lifecycle_->status().calendarReady);
    EXPECT_EQ(lifecycle_->status().installedPlans, 1);
    EXPECT_EQ(lifecycle_->observedClock(), at(48000));
}

TEST_F(CompactPlaybackLifecycleTest, evidenceOfAnotherOutputChangesNothing) {
    const std::vector<std::function<void(AudioEvidenceOutput&)>> changes{
        [](AudioEvidenceOutput& output) { output.producerID = UUID::random(); },
        [](AudioEvidenceOutput& output) { output.epoch = UUID::random(); },
        [](AudioEvidenceOutput& output) { output.generation += 1; },
        [](AudioEvidenceOutput& output) { output.originFrame += 1; },
    };
    // One output serves all the cases, because a foreign update must leave the lifecycle exactly
    // as it was. No pass runs here, so any clock reading or counter that shows up later came from
    // a foreign update.
    beginOutput();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // Each round changes one field of the output identity and leaves the rest matching, which
        // shows that all four are compared. The update is otherwise a normal one for frame 0.
        AudioEvidenceUpdate update = script_.update(0);
        changes[i](update.output);
        lifecycle_->evidenceUpdated(update);
        EXPECT_EQ(lifecycle_->observedClock(), std::nullopt);
        // The same foreign identity now reports a missing clock and then an end. Accepting either
        // would count an unavailable update or start retiring the output that is still current.
        update.clockStatus = AudioEvidenceClockStatus::unavailable;
        lifecycle_->evidenceUpdated(update);
        lifecycle_->evidenceEnded(update, AudioEvidenceOutputEnd::interrupted);
        EXPECT_FALSE(lifecycle_->retiring());
        EXPECT_EQ(lifecycle_->status().state, "waitingForClock");
        EXPECT_EQ(lifecycle_->status().unavailableClockUpdates, 0);
    }
}

TEST_F(CompactPlaybackLifecycleTest, shortClockGapDoesNotReachTheController) {
    playFirstSecond();
    // The gap is timed from its first unavailable update, not from the last good reading. At
    // gapStart + 0.25 the last reading is already 0.75 s old and nothing is suspended; at gapStart
    // + 0.3 the grace is over.
    const WallInstant gapStart = at(48000).wallTime() + 0.5;
    unavailableAt(gapStart);
    unavailableAt(gapStart + 0.1);
    unavailableAt(gapStart + 0.25);
    EXPECT_EQ(lifecycle_->status().unavailableClockUpdates, 3);
    EXPECT_EQ(lifecycle_->status().idleClockSuspensions, 0);
    EXPECT_EQ(lifecycle_->status().attention, std::nullopt);
    EXPECT_EQ(lifecycle_->status().state, "active");  // sawClock stays

    // Past the grace the controller hears of the missing clock and suspends its chimes.
    unavailableAt(gapStart + 0.3);
    // Every unavailable update is counted, those within the grace too, while the suspension is
    // counted once.
    EXPECT_EQ(lifecycle_->status().unavailableClockUpdates, 4);
    EXPECT_EQ(lifecycle_->status().idleClockSuspensions, 1);
    EXPECT_EQ(lifecycle_->status().attention, "clockUnavailable");

    // A rejected reading ends the gap: a later unavailable one starts a new grace.
    lifecycle_->evidenceUpdated(AudioEvidenceUpdate{.output = script_.output(),
                                                    .clockStatus = AudioEvidenceClockStatus::rejected});
    // Read after the rejected update, so the comparison below covers only what the new gap does.
    const std::int64_t suspensions = lifecycle_->status().idleClockSuspensions;
    // This is 10 s after the first gap began. Had the rejected reading not closed that gap, the
    // update would be far past the grace; instead it is the first of a new one.
    unavailableAt(gapStart + 10);
    EXPECT_EQ(lifecycle_->status().idleClockSuspensions, suspensions);
}

TEST_F(CompactPlaybackLifecycleTest, outputBeginningBeforeTheDrainFailsTheLifecycle) {
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const std::vector<Case> cases{
        {"previous output still playing", [] {}},
        {"previous controller not drained",
         [this] {
             // The worker has to be marked running before the output ends; with an idle producer
             // the controller could drain and the next output would be allowed.
             setProducerWorker(true);
             endOutput();
         }},
        {"run ended",
         [this] {
             endOutput();
             lifecycle_->flush();
             lifecycle_->evidenceRunEnded(AudioEvidenceRunEnd::finished);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp binds whatever transport_ holds to a new lifecycle, so the transport is replaced
        // first. Otherwise submissions and generations of the previous case would leak into this
        // one.
        transport_ = makeTransport();
        SetUp();
        playFirstSecond();
        c.before();
        beginOutput(96000, generation + 1, UUID::random());
        EXPECT_EQ(lifecycle_->failure(), "outputBeganBeforeDrain");
        EXPECT_EQ(lifecycle_->status().attention, "outputBeganBeforeDrain");
        // The refused output is not counted as started, so the total still shows the first one
        // alone.
        EXPECT_EQ(lifecycle_->status().outputsStarted, 1);
        // An idle producer normally lets the next output start. Here it must not, because the
        // failure is permanent for this lifecycle.
        setProducerWorker(false);
        EXPECT_FALSE(lifecycle_->outputMayStart());
    }
}

TEST_F(CompactPlaybackLifecycleTest, retirementKeepsTheTotalsAndTheLastAttention) {
    playFirstSecond();
    longClockGap();
    ASSERT_EQ(lifecycle_->status().attention, "clockUnavailable");

    // The output ends while the producer still works: the controller waits to retire.
    setProducerWorker(true);
    endOutput();
    EXPECT_EQ(lifecycle_->status().state, "draining");
    EXPECT_FALSE(lifecycle_->outputMayStart());
    // No tick follows: asking outputMayStart is enough to notice that the producer went idle and
    // to retire the controller.
    setProducerWorker(false);
    EXPECT_TRUE(lifecycle_->outputMayStart());

    // The controller is gone by now, so these totals and the attention come from what the
    // lifecycle took over when it retired it. What described the live output, its epoch and
    // calendar, is cleared.
    CompactLifecycleStatus status = lifecycle_->status();
    EXPECT_EQ(status.state, "waitingForOutput");
    EXPECT_EQ(status.outputsDrained, 1);
    EXPECT_EQ(status.installedPlans, 1);
    EXPECT_EQ(status.idleClockSuspensions, 1);
    EXPECT_EQ(status.attention, "clockUnavailable");
    EXPECT_FALSE(status.calendarReady);
    EXPECT_EQ(status.outputEpoch, std::nullopt);
    EXPECT_EQ(lifecycle_->controller(), nullptr);

    // The next output's controller adds to the totals.
    const UUID epoch = UUID::random();
    // A new epoch and a higher generation make this a separate output. Its one plan is added to
    // the retired controller's one, giving 2, while the suspensions stay at 1 because this output
    // has no gap.
    beginOutput(0, generation + 1, epoch);
    pass(0);
    applyPlan(0);
    pass(48000);
    status = lifecycle_->status();
    EXPECT_EQ(status.outputsStarted, 2);
    EXPECT_EQ(status.installedPlans, 2);
    EXPECT_EQ(status.idleClockSuspensions, 1);
    EXPECT_EQ(status.outputEpoch, epoch);
    EXPECT_EQ(status.attention, "clockUnavailable");  // carried over from the retired one
}

TEST_F(CompactPlaybackLifecycleTest, runEndDrainsTheControllerThenEnds) {
    playFirstSecond();
    setProducerWorker(true);
    // The run ends with the output still open, and that alone must start the drain. The state may
    // not become "ended" while the worker runs.
    lifecycle_->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    EXPECT_EQ(lifecycle_->status().state, "draining");
    EXPECT_FALSE(lifecycle_->status().workersDrained);
    setProducerWorker(false);
    EXPECT_EQ(lifecycle_->status().state, "ended");
    lifecycle_->flush();
    EXPECT_EQ(lifecycle_->status().outputsDrained, 1);
    EXPECT_FALSE(lifecycle_->outputMayStart());

    // Without a controller the run ends at once and nothing counts as drained.
    const auto fresh = makeLifecycle();
    fresh->bind(transport_);
    fresh->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    EXPECT_EQ(fresh->status().state, "ended");
    EXPECT_EQ(fresh->status().outputsDrained, 0);
}

TEST_F(CompactPlaybackLifecycleTest, workersDrainedWaitsForTheControllersChimeWork) {
    // 08:59:45 local: the 09:00 chime lies within the lead, so the controller asks the ledger.
    wallOrigin_ = 1735776000 - 15;
    // beginOutput builds the script from wallOrigin_, so the new origin must be set before it.
    beginOutput();
    QueueHold hold(queue_);
    // The pass must not drain here: draining waits for the queue, which is held, and would never
    // return. For the same reason the hold is released before drainQueue below.
    pass(0, AudioEvidenceClockStatus::observed, false);
    EXPECT_FALSE(lifecycle_->workersDrained());
    EXPECT_FALSE(lifecycle_->status().workersDrained);
    hold.release();
    drainQueue();
    EXPECT_TRUE(lifecycle_->workersDrained());
}

TEST_F(CompactPlaybackLifecycleTest, statusWritesItsKeysAndReadsThemBack) {
    const std::vector<std::string> always{
        "calendarReady",        "clockUnknownOccurrences",
        "completedChimes",      "idleClockResumptions",
        "idleClockSuspensions", "installedPlans",
        "maximumWallProjectionRegressionSeconds",
        "outputsDrained",       "outputsStarted",
        "releaseID",            "reservedClockResumptions",
        "reservedClockSuspensions", "retainedReservations",
        "state",                "unavailableClockUpdates",
        "wallClockResumptions", "wallClockSuspensions",
        "wallProjectionRegressions", "workersDrained"};
    const auto keys = [](const CompactLifecycleStatus& status) {
        std::vector<std::string> written = JsonObjectReader(status.toJson()).keys();
        std::sort(written.begin(), written.end());
        return written;
    };
    // This list is compared as it stands, so it must stay in sorted order when a key is added. The
    // two optional keys are left out of the JSON while they have no value.
    EXPECT_EQ(keys(lifecycle_->status()), always);

    // Playing gives the status an output epoch and the long gap gives it an attention, so both
    // optional keys are written.
    playFirstSecond();
    longClockGap();
    const CompactLifecycleStatus status = lifecycle_->status();
    std::vector<std::string> all = always;
    all.push_back("attention");
    all.push_back("outputEpoch");
    std::sort(all.begin(), all.end());
    EXPECT_EQ(keys(status), all);
    EXPECT_EQ(status.releaseID, standardRelease().releaseID());

    const std::string written = writeJson(status.toJson());
    EXPECT_EQ(CompactLifecycleStatus::fromJson(JsonObjectReader::parse(written)), status);

    // A required key that is absent and a string that is no UUID are different errors; neither may
    // be read as a default or as an empty epoch.
    JsonValue missing = status.toJson();
    missing.erase("workersDrained");
    EXPECT_EQ(errorCaseOf<JsonError>([&] { CompactLifecycleStatus::fromJson(JsonObjectReader(missing)); }),
              JsonError::Case::missingKey);
    JsonValue badEpoch = status.toJson();
    badEpoch["outputEpoch"] = "not-a-uuid";
    EXPECT_EQ(errorCaseOf<JsonError>([&] { CompactLifecycleStatus::fromJson(JsonObjectReader(badEpoch)); }),
              JsonError::Case::wrongType);
}

}  // namespace
}  // namespace sorvanti::chimetest

/*
 * Walks a release handoff from the request through the stop command and its fade to the drain, and
 * checks each way it can end. A request freezes nothing by itself; the ticks check the candidate
 * if there is one, submit the stop, follow its receipt and wait until the fade has been observed
 * and the producer is idle. The handoff shares the transport and the lifecycle with the fixture,
 * so a test moves either of them and then ticks to see the reaction. Ready, rejected and failed
 * are outcomes, while draining still needs further ticks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Fixtures/ErrorCase.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiPlaybackLogging/CompactReleaseHandoff.h"
#include "SorvantiPlaybackLoggingTests/CompactLifecycleRig.h"

// The release handoff over a lifecycle on the scripted output: the scripted transport plays the
// old player, so every receipt, refusal and output change is the test's to make.
namespace sorvanti::chimetest {
namespace {

using testing::errorCaseOf;
using State = CompactHandoffState;

class CompactReleaseHandoffTest : public CompactLifecycleTest {
protected:
    // Holds the transport and lifecycle it was made with, so a test that replaces those must call
    // makeHandoff again afterwards.
    std::unique_ptr<CompactReleaseHandoff> handoff_;

    void makeHandoff(std::int64_t fade = 4800, std::optional<PreparedCompactCompleteRelease> candidate = std::nullopt) {
        handoff_ = std::make_unique<CompactReleaseHandoff>(transport_, lifecycle_, fade, std::move(candidate));
    }
    // Plays, requests and ticks once: the stop command is submitted.
    void submitStop(std::int64_t fade = 4800) {
        playFirstSecond();
        makeHandoff(fade);
        handoff_->request();
        handoff_->tick();
        // The first submission is the chime plan from playFirstSecond, the second is the stop. A
        // failed assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(transport_->submissionCount(), 2u);
        ASSERT_TRUE(handoff_->fadeOutputEpoch());
    }
    // A pass at `frame` followed by a handoff tick.
    void passAndTick(std::int64_t frame) {
        // The pass comes first so that the handoff's tick sees the new observed clock and the new
        // produced frames.
        pass(frame);
        handoff_->tick();
    }
};

TEST_F(CompactReleaseHandoffTest, fadeLengthMustFitOneHundredSeconds) {
    // At 48000 frames a second, 4800000 frames are exactly 100 s, the longest fade accepted; one
    // more is refused, and so is anything below zero.
    const std::vector<std::pair<std::int64_t, bool>> cases{
        {0, true}, {4800000, true}, {4800001, false}, {-1, false}, {std::numeric_limits<std::int64_t>::min(), false}};
    for (const auto& [fade, accepted] : cases) {
        SCOPED_TRACE(fade);
        const auto error = errorCaseOf<DailyChimeFailure>([&] { makeHandoff(fade); });
        EXPECT_EQ(error, accepted ? std::nullopt : std::optional(DailyChimeFailure::Case::invalidLimits));
    }
    EXPECT_EQ(compactHandoffState("waitingForBoundary"), State::waitingForBoundary);
    // State names are matched by exact case, and an unknown one gives no value instead of an
    // error.
    EXPECT_EQ(compactHandoffState("Ready"), std::nullopt);
    EXPECT_EQ(rawValue(State::failed), "failed");
}

TEST_F(CompactReleaseHandoffTest, requestOnlyLeavesIdle) {
    playFirstSecond();
    makeHandoff();
    // Without a request a tick does nothing, so a handoff can be made early and ticked along with
    // the rest.
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::idle);
    EXPECT_FALSE(lifecycle_->releaseDrainRequested());
    handoff_->request();
    handoff_->request();
    EXPECT_EQ(handoff_->state(), State::waitingForBoundary);
    EXPECT_TRUE(lifecycle_->releaseDrainRequested());
    // The single submission is still the chime plan: a request asks for the drain but sends no
    // command until a tick.
    EXPECT_EQ(transport_->submissionCount(), 1u);
}

TEST_F(CompactReleaseHandoffTest, heardFadeEndsReadyOnceEverythingDrained) {
    for (const std::int64_t fade : {std::int64_t{0}, std::int64_t{4800}}) {
        SCOPED_TRACE(fade);
        transport_ = makeTransport();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(submitStop(fade));
        EXPECT_TRUE(lifecycle_->releasePlanFrozen());

        // The build makes exactly the one stop command at the planning frame.
        const auto built = transport_->runLast(fixtures::planningStateAt(96000));
        ASSERT_TRUE(built.succeeded());
        ASSERT_EQ(built.ids(), std::vector<std::string>{"complete-release-stop"});
        EXPECT_EQ(built.commands[0].frame, 96000);
        EXPECT_EQ(std::get<PCMPlaybackCommand::Stop>(built.commands[0].action).fadeOutFrames, fade);

        // A fade of 0 frames still ends one frame after its start.
        const std::int64_t through = 96000 + std::max<std::int64_t>(fade, 1);
        passAndTick(through - 1);
        EXPECT_EQ(handoff_->state(), State::fading);
        EXPECT_EQ(transport_->cancellations(), 0u);

        // Set before the pass that completes the fade; with an idle producer the handoff might
        // leave draining before the test could see it.
        setProducerWorker(true);
        passAndTick(through);
        EXPECT_EQ(handoff_->state(), State::draining);
        EXPECT_EQ(handoff_->reason(), "fadeObserved");
        EXPECT_EQ(handoff_->observedFadeThroughFrame(), through);
        EXPECT_EQ(transport_->cancellations(), 1u);
        handoff_->tick();
        EXPECT_EQ(handoff_->state(), State::draining);  // the producer still works
        setProducerWorker(false);
        handoff_->tick();
        EXPECT_EQ(handoff_->state(), State::ready);
        // A further request on a finished handoff must not start it again.
        handoff_->request();
        EXPECT_EQ(handoff_->state(), State::ready);
    }
}

TEST_F(CompactReleaseHandoffTest, receiptOfAnotherUpdateIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(submitStop());
    // The state is cancelled because the handoff's own receipt in that state would end the wait
    // and start draining. Only the differing ID keeps this one from doing so.
    AsyncCommandUpdateReceipt foreign{.id = UUID::random(), .generation = generation, .fromFrame = 0,
                                      .state = AsyncCommandUpdateState::cancelled,
                                      .preparedThroughFrame = 0,
                                      .detail = {}};
    transport_->setLastCommandUpdate(foreign);
    passAndTick(96000);
    EXPECT_EQ(handoff_->state(), State::waitingForBoundary);
    EXPECT_TRUE(handoff_->fadeOutputEpoch());
    EXPECT_EQ(transport_->cancellations(), 0u);
    EXPECT_EQ(transport_->submissionCount(), 2u);
}

TEST_F(CompactReleaseHandoffTest, rejectedStopIsRetriedOnlyAfterMoreFramesWereProduced) {
    ASSERT_NO_FATAL_FAILURE(submitStop());
    // The producer refuses the build during a playlist transition.
    PCMPlanningState busy = fixtures::planningStateAt(96000);
    // The refusal comes from inside the build, after the transport accepted the submission. The
    // handoff therefore learns of it through a receipt on its next tick and not through an
    // exception from the submission.
    busy.transitionInProgress = true;
    const auto built = transport_->runLast(busy);
    ASSERT_FALSE(built.succeeded());
    EXPECT_EQ(errorCaseOf<PCMPlaybackError>([&] { std::rethrow_exception(built.error); }),
              PCMPlaybackError::Case::transitionBusy);

    // This tick only takes in the rejection and forgets the pending stop; it does not submit again
    // at once.
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::waitingForBoundary);
    EXPECT_FALSE(handoff_->fadeOutputEpoch());
    handoff_->tick();
    EXPECT_EQ(transport_->submissionCount(), 2u);  // produced frames have not grown
    // Production stood at 48000 + 48000 = 96000 when the stop was rejected. This pass moves it to
    // 96001, and that one frame is enough for a new attempt.
    passAndTick(48000 + 1);
    EXPECT_EQ(transport_->submissionCount(), 3u);
}

TEST_F(CompactReleaseHandoffTest, busyProducerOnlyMovesTheBoundary) {
    playFirstSecond();
    makeHandoff();
    handoff_->request();
    // Here the submission itself is refused, so no receipt will follow and the handoff has to
    // handle the exception within the tick.
    transport_->refuseNextSubmission(AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::busy));
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::waitingForBoundary);
    EXPECT_TRUE(lifecycle_->releasePlanFrozen());
    // Unlike a rejected build, a busy refusal is retried on the very next tick, though no further
    // frames were produced. The plan stays frozen in between so that no chime plan is submitted
    // ahead of the stop.
    handoff_->tick();
    EXPECT_TRUE(handoff_->fadeOutputEpoch());

    // Any other refusal fails the handoff.
    transport_ = makeTransport();
    SetUp();
    playFirstSecond();
    makeHandoff();
    handoff_->request();
    transport_->refuseNextSubmission(AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::unavailable));
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::failed);
    EXPECT_EQ(handoff_->reason(), "fadeSubmissionFailed");
}

TEST_F(CompactReleaseHandoffTest, unusableReceiptsEndTheHandoff) {
    struct Case {
        const char* name;
        AsyncCommandUpdateState state;
        std::optional<std::int64_t> fromFrame;
        State expected;
        const char* reason;
    };
    // Stale and cancelled mean that the stop will never be heard, so the old output is drained,
    // even though the receipt names a frame. An applied receipt must give a usable frame: with the
    // largest value less 10, adding the 4800 fade frames would exceed the 64-bit range.
    const std::vector<Case> cases{
        {"stale", AsyncCommandUpdateState::stale, 96000, State::draining, "fadeGenerationChanged"},
        {"cancelled", AsyncCommandUpdateState::cancelled, 96000, State::draining, "fadeGenerationChanged"},
        {"applied without a frame", AsyncCommandUpdateState::applied, std::nullopt, State::failed, "invalidFadeReceipt"},
        {"applied before frame 0", AsyncCommandUpdateState::applied, -1, State::failed, "invalidFadeReceipt"},
        {"applied fade overflows", AsyncCommandUpdateState::applied, std::numeric_limits<std::int64_t>::max() - 10,
         State::failed, "invalidFadeReceipt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport_ = makeTransport();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(submitStop());
        transport_->finishLast(c.state, c.fromFrame);
        handoff_->tick();
        EXPECT_EQ(handoff_->state(), c.expected);
        EXPECT_EQ(handoff_->reason(), c.reason);
        // No fade was heard in any of these cases, so no end frame may be reported.
        EXPECT_EQ(handoff_->observedFadeThroughFrame(), std::nullopt);
    }
}

TEST_F(CompactReleaseHandoffTest, vanishingOldOutputStillEndsReady) {
    struct Case {
        const char* name;
        std::function<void()> reach;
        std::function<void()> change;
        const char* reason;
    };
    // Each case brings the handoff to a stage, then takes the old output away or changes it. The
    // fading case ends the output through the lifecycle, the others through the transport, so the
    // handoff has to watch both.
    const std::vector<Case> cases{
        {"before the boundary", [this] { playFirstSecond(); makeHandoff(); handoff_->request(); },
         [this] { transport_->setOutput(HotelReleasePlanOutput::waiting()); }, "oldOutputUnavailable"},
        {"while the stop is pending", [this] { submitStop(); },
         [this] { transport_->setOutput(HotelReleasePlanOutput::failed()); }, "oldOutputUnavailable"},
        {"while fading",
         [this] {
             submitStop();
             transport_->applyLast(96000);
             handoff_->tick();
         },
         [this] { endOutput(); }, "oldOutputUnavailable"},
        {"a new generation under the pending stop", [this] { submitStop(); },
         [this] { transport_->setGeneration(generation + 1); }, "oldOutputChanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport_ = makeTransport();
        SetUp();
        c.reach();
        c.change();
        // The first tick notices the loss and cancels the pending work, the next finds the
        // producer idle and finishes. Losing the old output is no failure, since there is nothing
        // left to fade.
        handoff_->tick();
        EXPECT_EQ(handoff_->state(), State::draining);
        EXPECT_EQ(handoff_->reason(), c.reason);
        EXPECT_EQ(transport_->cancellations(), 1u);
        handoff_->tick();
        EXPECT_EQ(handoff_->state(), State::ready);
        EXPECT_EQ(handoff_->observedFadeThroughFrame(), std::nullopt);
    }
}

TEST_F(CompactReleaseHandoffTest, candidateIsCheckedBeforeTheBoundary) {
    playFirstSecond();
    makeHandoff(4800, standardRelease());
    handoff_->request();
    // The history check runs on the storage queue. Holding that queue keeps the check open, so the
    // second tick shows that a tick neither waits for the answer nor submits the stop without it.
    QueueHold hold(queue_);
    handoff_->tick();  // starts the check only
    handoff_->tick();
    EXPECT_EQ(transport_->submissionCount(), 1u);
    EXPECT_EQ(handoff_->state(), State::waitingForBoundary);
    hold.release();
    drainQueue();
    // The finished check is picked up by a tick; only then does the stop go out as the second
    // submission.
    handoff_->tick();
    EXPECT_EQ(transport_->submissionCount(), 2u);
}

TEST_F(CompactReleaseHandoffTest, candidateAgainstTheChimeHistoryIsRejectedAndPlanningResumes) {
    // Today's journal already holds the first rule at another second than the candidate's.
    const CompactChimeRule& rule = standardRelease().rules().front();
    const ChimeOccurrence recorded(fixtures::CompactBGMPackage::hotelID, *UUID::parse(rule.id), "2025-01-02",
                                   rule.startsAtSecond + 300, rule.sourceSHA256, rule.pcmSHA256, rule.fadeOutFrames,
                                   rule.frames, rule.resumeFadeInFrames);
    // The entry has to be in the ledger before the handoff's check reads it.
    files_.withLedger([&](ChimeExecutionLedger& ledger) {
        ledger.registerOccurrence(recorded, recorded.fadeStartsAt() - 3600, chimeRunID);
    });

    playFirstSecond();
    makeHandoff(4800, standardRelease());
    handoff_->request();
    // The first tick queues the check, draining runs it and the second tick acts on the result.
    handoff_->tick();
    drainQueue();
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::rejected);
    EXPECT_EQ(handoff_->reason(), "candidateChimeHistoryConflict");
    // Both the drain request and the freeze are taken back. If either stayed, the running release
    // would play on without planning its later chimes.
    EXPECT_FALSE(lifecycle_->releaseDrainRequested());
    EXPECT_FALSE(lifecycle_->releasePlanFrozen());
    EXPECT_EQ(transport_->cancellations(), 0u);

    // The running release plans again (a fresh plan is forced) and the handoff stays final.
    const std::size_t submissions = transport_->submissionCount();
    pass(96000);
    EXPECT_EQ(transport_->submissionCount(), submissions + 1);
    // A rejection is final for this handoff object; another attempt needs a new one.
    handoff_->request();
    handoff_->tick();
    EXPECT_EQ(handoff_->state(), State::rejected);
}

}  // namespace
}  // namespace sorvanti::chimetest

/*
 * Drives a release plan controller tick by tick against a scripted transport, so that each step of
 * a submission is set by hand. A tick hands the controller a clock reading; the controller
 * compares it with the transport's output, generation and frame counts, then may submit a plan or
 * a clear. The test then gives that submission a receipt or a refusal, and a later tick reads the
 * result. Order matters: a change made on the transport shows up in the controller's state and
 * submissions with the next tick, and a receipt has to be set before the tick that should see it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ControllerRig.h"
#include "Fixtures/ErrorOutcome.h"

namespace sorvanti {
namespace {

using namespace testing;
using State = HotelReleasePlanState;
using Coverage = HotelReleasePlanningCoverage;

// Frames one plan covers, counted from the frame at which it was applied.
constexpr std::int64_t horizon = 480000;
// A renewal falls due this many frames before the plan's end, which is 480000 - 96000 = 384000
// frames after its start.
constexpr std::int64_t lead = 96000;

TEST(HotelReleasePlanController, LimitsAndConstruction) {
    // Both ranges include their ends: 1 to 32 releases and 8192 to 67108864 bytes. Each failing
    // row breaks one bound and keeps the other value valid, so the error can come from that bound
    // alone.
    const struct {
        std::int64_t releases;
        std::int64_t bytes;
        // "ok" when the constructor returns, otherwise the type and case of the error it throws.
        std::string outcome;
    } limits[] = {
        {1, 8192, "ok"},
        {32, 67108864, "ok"},
        {0, 8192, "HotelReleasePlanFailure.invalidLimits"},
        {33, 8192, "HotelReleasePlanFailure.invalidLimits"},
        {1, 8191, "HotelReleasePlanFailure.invalidLimits"},
        {1, 67108865, "HotelReleasePlanFailure.invalidLimits"},
    };
    for (const auto& c : limits) {
        EXPECT_EQ(outcomeOf([&] {
                      HotelReleasePlanLimits({.maximumReleases = c.releases, .maximumMetadataBytes = c.bytes});
                  }),
                  c.outcome)
            << c.releases << " / " << c.bytes;
    }
    // The list is written out by hand, so a new state has to be added here to have its round trip
    // through text checked.
    for (const State s : {State::waitingForClock, State::waitingForPreparedRelease, State::updating, State::scheduled,
                          State::draining, State::finished, State::needsAttention, State::cancelled}) {
        EXPECT_EQ(hotelReleasePlanState(rawValue(s)), s);
    }
    // Unrecognised text gives no state, instead of an exception or a default.
    EXPECT_EQ(hotelReleasePlanState("NeedsAttention"), std::nullopt);

    PlanReleases r;
    const SelectedHotelRelease initial = r.selected(r.definition({0}), 1);
    const auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>();
    transport->setGeneration(7);
    HotelReleasePlanController::Settings settings = planSettings();
    // The tolerance error reaches the caller under its own clock error type; it is not turned into
    // a plan failure.
    settings.wallTolerance = 5.5;
    EXPECT_EQ(outcomeOf([&] { HotelReleasePlanController(initial, transport, settings); }),
              "PlaybackClockError.invalidTolerance");
    const std::int64_t bytes = initial.release.metadataBytes();
    // Without this, bytes - 1 could drop below the minimum of 8192, and the next check would get
    // invalidLimits where it expects retentionLimit.
    ASSERT_GT(bytes, 8192) << "the fixture's release must outgrow the smallest budget";
    EXPECT_EQ(outcomeOf([&] {
                  HotelReleasePlanController(initial, transport, planSettings(horizon, lead, 32, bytes - 1));
              }),
              "HotelReleasePlanFailure.retentionLimit");
    // The budget is inclusive: a release of exactly the permitted size fits, while one byte less
    // of budget was refused above.
    const HotelReleasePlanController exact(initial, transport, planSettings(horizon, lead, 32, bytes));
    EXPECT_EQ(exact.state(), State::waitingForClock);
    EXPECT_EQ(exact.retainedMetadataBytes(), bytes);
    EXPECT_EQ(exact.retainedReleases(), 1);
    EXPECT_EQ(exact.targetSelection(), initial.selection);
    EXPECT_EQ(exact.observedSelection(), initial.selection);
    EXPECT_EQ(exact.planningCoverage(), Coverage::unplanned);
    // Construction only takes in the first release. Submitting waits for a tick with a usable
    // clock reading.
    EXPECT_EQ(transport->submissionCount(), 0U);
}

TEST(HotelReleasePlanController, FirstTickPlansAtOnceAndRenewsAtTheRefreshPoint) {
    ControllerRig rig;
    // The first argument is the frame of the clock reading, the second the frames produced so far.
    // The transport's setFrames takes them the other way round, produced first.
    rig.tick(0, 16384);
    EXPECT_EQ(rig.state(), State::updating);
    ASSERT_EQ(rig.transport->submissionCount(), 1U);
    EXPECT_EQ(rig.transport->submissions()[0].outputEpoch, rig.clock.epoch);
    EXPECT_EQ(rig.transport->submissions()[0].generation, 0U);
    ASSERT_TRUE(rig->mapping());
    // The first usable reading becomes the anchor of the mapping, and the same tick already
    // submits the plan.
    EXPECT_EQ(rig->mapping()->anchor(), rig.clock.at(0));
    EXPECT_EQ(rig.lastKind(), "plan");
    // Queued or being prepared: nothing new.
    rig.tick(4096, 16384);
    // A receipt that only reports progress leaves the submission pending, so the next tick must
    // not submit again.
    rig.transport->finishLast(AsyncCommandUpdateState::preparing, 16384, 16384);
    rig.tick(4096, 16384);
    EXPECT_EQ(rig.transport->submissionCount(), 1U);
    EXPECT_EQ(rig.state(), State::updating);

    // The build runs on the producer's side with the planning state there.
    const auto built = rig.transport->runLast(playingMain(rig.r1, 16384));
    ASSERT_TRUE(built.succeeded()) << built.detail;
    // A build without commands still counts as a successful plan; the next tick installs it and
    // starts its horizon.
    EXPECT_TRUE(built.commands.empty());
    rig.tick(8192, 20480);
    EXPECT_EQ(rig.state(), State::scheduled);
    // The horizon starts where the plan was applied, at 16384, and not at the 20480 frames
    // produced by the time the receipt is read. It therefore ends at 16384 + 480000 = 496384.
    EXPECT_EQ(rig->installedPlanningHorizon(), PlaybackPlanningHorizon(16384, 16384 + horizon, 48000));
    EXPECT_EQ(rig->installedPlanSelection(), rig.r1.selection);
    EXPECT_EQ(rig->installedPlans(), 1);
    EXPECT_EQ(rig->planningCoverage(), Coverage::current);

    const std::int64_t through = 16384 + horizon;
    // The refresh point is 496384 - 96000 = 400384. With 400383 frames produced, one short of it,
    // nothing is submitted.
    rig.tick(through - lead - 20000, through - lead - 1);
    EXPECT_EQ(rig.state(), State::scheduled);
    EXPECT_EQ(rig.transport->submissionCount(), 1U);
    // Coverage follows the transport's frames as soon as it is asked for, so it reports renewalDue
    // before a tick has run. The submission itself needs the tick below.
    rig.transport->setFrames(through - lead, through - lead - 20000);
    EXPECT_EQ(rig->planningCoverage(), Coverage::renewalDue);
    rig.tick(through - lead - 20000, through - lead);
    EXPECT_EQ(rig.transport->submissionCount(), 2U);
    EXPECT_EQ(rig.state(), State::updating);
    EXPECT_EQ(rig.lastKind(), "plan");
    // The renewal is applied at 400384, so the new horizon ends at 400384 + 480000 = 880384. It
    // counts from the frame of application and is not added to the old end.
    rig.apply(through - lead - 10000, through - lead);
    EXPECT_EQ(rig->installedPlanningHorizon()->throughFrame, through - lead + horizon);
    EXPECT_EQ(rig->installedPlans(), 2);
    EXPECT_EQ(rig->failure(), std::nullopt);
}

// A rig whose output is active from construction starts with a plan. Here the output becomes
// active later, so commands from before the change have to be cleared first.
TEST(HotelReleasePlanController, OutputThatChangedSinceConstructionIsClearedBeforeItIsPlanned) {
    ControllerRig rig(PlaybackExtent::continuous(), std::nullopt, HotelReleasePlanOutput::waiting());
    rig.tick(0, 0);
    EXPECT_EQ(rig.state(), State::waitingForClock);
    EXPECT_EQ(rig.transport->submissionCount(), 0U);

    // The player started: the output is live on the clock's epoch.
    rig.transport->setOutput(HotelReleasePlanOutput::active(rig.clock.epoch));
    rig.tick(0, 16384);
    ASSERT_EQ(rig.transport->submissionCount(), 1U);
    EXPECT_EQ(rig.lastKind(), "clear");
    EXPECT_EQ(rig.transport->submissions()[0].outputEpoch, rig.clock.epoch);
    // One tick both counts the applied clear and submits the plan that was waiting for it.
    rig.apply(0, 16384);
    EXPECT_EQ(rig->clearedPlans(), 1);
    ASSERT_EQ(rig.transport->submissionCount(), 2U);
    EXPECT_EQ(rig.lastKind(), "plan");
    rig.apply(4096, 16384);
    EXPECT_EQ(rig.state(), State::scheduled);
}

TEST(HotelReleasePlanController, NewGenerationOrEpochForcesAClearBeforeTheNextPlan) {
    for (const bool newGeneration : {true, false}) {
        SCOPED_TRACE(newGeneration ? "generation" : "epoch");
        ControllerRig rig;
        rig.schedule();
        // Taken after scheduling, so that only invalidations caused by the change below are
        // compared.
        const std::size_t invalidations = rig.transport->invalidations();
        if (newGeneration) {
            rig.transport->setGeneration(1);
            // The rig's generation has to follow the transport's: a reading taken under another
            // generation is ignored, and the new mapping expected below would not form.
            rig.generation = 1;
        } else {
            // The clock and the output must get the same new epoch, otherwise the reading would be
            // ignored as belonging to another output.
            rig.clock.epoch = UUID::random();
            rig.transport->setOutput(HotelReleasePlanOutput::active(rig.clock.epoch));
        }
        rig.tick(4096, 20480);
        EXPECT_GT(rig.transport->invalidations(), invalidations);
        // The installed plan is given up in the tick that sees the change, before the clear has
        // been applied.
        EXPECT_EQ(rig->installedPlanSelection(), std::nullopt);
        EXPECT_EQ(rig->planningCoverage(), Coverage::unplanned);
        // The mapping is made anew from the first reading of the new output.
        ASSERT_TRUE(rig->mapping());
        EXPECT_EQ(rig->mapping()->anchor(), rig.clock.at(4096));
        EXPECT_EQ(rig.lastKind(), "clear");
        EXPECT_EQ(rig.transport->submissions().back().generation, rig.generation);
        rig.apply(8192, 20480);
        EXPECT_EQ(rig.lastKind(), "plan");
    }
}

// Each case follows an accepted reading at frame 4096 and spoils one thing about the next one. An
// ignored reading costs the mapping and the installed plan, but it is not a failure: planning
// resumes with the next usable reading.
TEST(HotelReleasePlanController, IgnoredReadingsDropTheMappingOnce) {
    const UUID other = UUID::random();
    const struct {
        std::string name;
        std::function<void(ControllerRig&)> pass;
    } cases[] = {
        {"an older frame", [](ControllerRig& rig) { rig.tick(4095, 20480); }},
        {"an older uptime on a later frame",
         [](ControllerRig& rig) {
             const PlaybackClockObservation late = rig.clock.at(8192);
             rig.transport->setFrames(20480, 8192);
             // At 48000 frames a second the 4096 frames since the last reading take about 0.085 s.
             // Taking off 0.2 s puts the uptime about 0.115 s before that reading, although the
             // frame moved on.
             rig->tick(PlaybackClockObservation(late.wallTime(), late.uptime() - 0.2, 8192, rig.clock.epoch), 0);
         }},
        {"another output epoch",
         [&](ControllerRig& rig) {
             rig.transport->setFrames(20480, 8192);
             rig->tick(rig.clock.at(8192, other), 0);
         }},
        {"taken under another generation",
         [](ControllerRig& rig) {
             rig.transport->setFrames(20480, 8192);
             // The reading itself is usable; only the generation passed with it differs from the
             // transport's 0.
             rig->tick(rig.clock.at(8192), 1);
         }},
        {"ahead of the delivered frames",
         [](ControllerRig& rig) {
             rig.transport->setFrames(20480, 8192);
             // One frame past the 8192 delivered is enough for the reading to be ignored.
             rig->tick(rig.clock.at(8193), 0);
         }},
        {"no reading", [](ControllerRig& rig) { rig.tickWithoutClock(8192, 20480); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.schedule();
        rig.tick(4096, 20480);
        ASSERT_EQ(rig.state(), State::scheduled);
        const std::size_t invalidations = rig.transport->invalidations();
        c.pass(rig);
        EXPECT_EQ(rig->mapping(), std::nullopt);
        EXPECT_EQ(rig.transport->invalidations(), invalidations + 1);
        EXPECT_EQ(rig.lastKind(), "clear");
        // The first plan and one clear.
        EXPECT_EQ(rig.transport->submissionCount(), 2U);
        // Later ignored readings keep the mapping empty without another invalidation.
        c.pass(rig);
        EXPECT_EQ(rig.transport->invalidations(), invalidations + 1);
        // With the clear applied, the next pass counts it but submits no plan, because without a
        // mapping there is nothing to plan against.
        rig.transport->applyLast(20480);
        c.pass(rig);
        EXPECT_EQ(rig->clearedPlans(), 1);
        EXPECT_EQ(rig.state(), State::waitingForClock);
        EXPECT_EQ(rig.transport->submissionCount(), 2U);
        // A usable reading brings a new mapping and a plan.
        rig.tick(12288, 24576);
        ASSERT_TRUE(rig->mapping());
        EXPECT_EQ(rig->mapping()->anchor(), rig.clock.at(12288));
        EXPECT_EQ(rig.transport->submissionCount(), 3U);
        EXPECT_EQ(rig.lastKind(), "plan");
    }
}

TEST(HotelReleasePlanController, TransitionBusyIsRetriedOncePastItsFrame) {
    ControllerRig rig;
    rig.tick(0, 16384);
    // The frame given with the rejection is a barrier: the retry waits until production is
    // strictly past it. At 16384 and at 20480 nothing is sent, at 20481 the plan goes out again.
    // Meanwhile the state stays updating.
    rig.transport->rejectLast("transitionBusy", 20480);
    for (const std::int64_t produced : {16384, 20480}) {
        rig.tick(4096, produced);
        EXPECT_EQ(rig.state(), State::updating);
        EXPECT_EQ(rig.transport->submissionCount(), 1U) << produced;
    }
    rig.tick(4096, 20481);
    EXPECT_EQ(rig.transport->submissionCount(), 2U);
    EXPECT_EQ(rig->failure(), std::nullopt);
    // A busy rejection without a frame is retried at once.
    rig.transport->rejectLast("transitionBusy");
    rig.tick(4096, 20481);
    EXPECT_EQ(rig.transport->submissionCount(), 3U);
}

TEST(HotelReleasePlanController, ReceiptsDecideWhatIsDueNext) {
    // Both endings mean that the plan did not take effect without anything being wrong. The tick
    // that reads the receipt submits the plan again, with no clear before it.
    for (const AsyncCommandUpdateState ending : {AsyncCommandUpdateState::stale, AsyncCommandUpdateState::cancelled}) {
        SCOPED_TRACE(rawValue(ending));
        ControllerRig rig;
        rig.tick(0, 16384);
        rig.transport->finishLast(ending);
        rig.tick(0, 16384);
        EXPECT_EQ(rig.transport->submissionCount(), 2U);
        EXPECT_EQ(rig.lastKind(), "plan");
        EXPECT_EQ(rig->failure(), std::nullopt);
    }
    // A receipt that is not the pending submission's is not read.
    ControllerRig rig;
    rig.tick(0, 16384);
    const fixtures::ScriptedReleasePlanTransport::Submission pending = rig.transport->submissions()[0];
    // Applied and with equal frames, the receipt would install the plan if its identity matched.
    // That leaves id and generation as the only reasons for it to be passed over.
    const auto receipt = [&](UUID id, std::uint64_t generation) {
        return AsyncCommandUpdateReceipt{.id = id,
                                         .generation = generation,
                                         .fromFrame = 16384,
                                         .state = AsyncCommandUpdateState::applied,
                                         .preparedThroughFrame = 16384,
                                         .detail = {}};
    };
    // No receipt, a foreign id, and the right id under the wrong generation. Both parts have to
    // match before a receipt is read.
    for (const std::optional<AsyncCommandUpdateReceipt>& other :
         {std::optional<AsyncCommandUpdateReceipt>(), std::optional(receipt(UUID::random(), 0)),
          std::optional(receipt(pending.id, 1))}) {
        rig.transport->setLastCommandUpdate(other);
        rig.tick(0, 16384);
        EXPECT_EQ(rig.state(), State::updating);
        EXPECT_EQ(rig.transport->submissionCount(), 1U);
        EXPECT_EQ(rig->installedPlans(), 0);
    }
    rig.transport->setLastCommandUpdate(receipt(pending.id, 0));
    rig.tick(0, 16384);
    EXPECT_EQ(rig->installedPlans(), 1);
    EXPECT_EQ(rig.state(), State::scheduled);
}

TEST(HotelReleasePlanController, FailuresAreRecordedOnceWithTheirTexts) {
    using Rig = ControllerRig;
    // The limit of 512 covers the whole failure text. The prefix "planRejected:" takes 13
    // characters, which leaves 499 of these 600.
    const std::string longDetail(600, 'x');
    const struct {
        std::string name;
        std::function<void(Rig&)> cause;
        std::string failure;
        // Whether the failing pass (or the next one) submits the clear its invalidation asks for.
        bool clears;
    } cases[] = {
        {"output failed for good",
         [](Rig& rig) {
             rig.transport->setOutput(HotelReleasePlanOutput::failed());
             rig.tick(4096, 20480);
         },
         "audioRecoveryFailed", false},
        {"production failed",
         [](Rig& rig) {
             rig.transport->editStatistics([](AsyncPCMStatistics& s) { s.state = AsyncPCMState::failed; });
             rig.tick(4096, 20480);
         },
         "pcmPreparationFailed", false},
        {"a produced command was rejected",
         [](Rig& rig) {
             rig.transport->editStatistics([](AsyncPCMStatistics& s) {
                 // The diagnostics are optional and have to exist before the count can be set.
                 s.lastProducedCommandDiagnostics = PCMCommandDiagnostics{};
                 s.lastProducedCommandDiagnostics->rejectedCommands = 1;
             });
             rig.tick(4096, 20480);
         },
         "pcmCommandRejected", true},
        {"a plan was rejected",
         [](Rig& rig) {
             // 20480 + 480000 = 500480 frames produced is past the refresh point, which is 400384
             // for a plan made at 16384. This tick therefore submits a renewal, which the case can
             // then make fail.
             rig.tick(4096, 20480 + horizon);
             rig.transport->rejectLast("wrongClip", 20480 + horizon);
             rig.tick(4096, 20480 + horizon);
         },
         "planRejected:wrongClip", true},
        {"a rejection detail is cut to 512 characters",
         [&](Rig& rig) {
             rig.tick(4096, 20480 + horizon);
             rig.transport->rejectLast(longDetail);
             rig.tick(4096, 20480 + horizon);
         },
         "planRejected:" + longDetail.substr(0, 512 - 13), true},
        {"an applied receipt without from-frame",
         [](Rig& rig) {
             rig.tick(4096, 20480 + horizon);
             rig.transport->finishLast(AsyncCommandUpdateState::applied, std::nullopt, 20480 + horizon);
             rig.tick(4096, 20480 + horizon);
         },
         "invalidPlanningReceipt", true},
        {"an applied receipt with unequal frames",
         [](Rig& rig) {
             rig.tick(4096, 20480 + horizon);
             // A plan takes effect at a single frame, so an applied receipt has to name the same
             // frame as start and as prepared end. Here they are 4096 apart.
             rig.transport->finishLast(AsyncCommandUpdateState::applied, 20480 + horizon, 24576 + horizon);
             rig.tick(4096, 20480 + horizon);
         },
         "invalidPlanningReceipt", true},
        {"an applied receipt whose horizon cannot be formed",
         [](Rig& rig) {
             rig.tick(4096, 20480 + horizon);
             // A horizon cannot start at a negative frame, so the receipt is refused even though
             // it says applied.
             rig.transport->applyLast(-1);
             rig.tick(4096, 20480 + horizon);
         },
         "invalidPlanningReceipt", true},
        {"submission refused by a cancelled producer",
         [](Rig& rig) {
             // The refusal affects one submission only: it stops the plan, and the clear that
             // follows the failure gets through.
             rig.transport->refuseNextSubmission(AsyncPCMFailure(AsyncPCMFailure::Case::cancelled));
             rig.tick(4096, 20480 + horizon);
         },
         "planSubmission:cancelled", true},
        {"submission refused as unavailable while production goes on",
         [](Rig& rig) {
             // The same refusal is no failure once a finite extent has been fully produced; see
             // SubmissionRefusalsThatAreNotFailures.
             rig.transport->refuseNextSubmission(
                 AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::unavailable));
             rig.tick(4096, 20480 + horizon);
         },
         "planSubmission:unavailable", true},
        {"submission refused by a foreign error",
         [](Rig& rig) {
             // For an exception of a type the controller does not know, the failure text takes the
             // exception's own message.
             rig.transport->refuseNextSubmission(std::runtime_error("queue gone"));
             rig.tick(4096, 20480 + horizon);
         },
         "planSubmission:queue gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.schedule();
        c.cause(rig);
        EXPECT_EQ(rig->failure(), c.failure);
        EXPECT_EQ(rig.state(), State::needsAttention);
        // After a failure these calls throw, whereas tick may still be called and goes on handling
        // the clear.
        EXPECT_EQ(outcomeOf([&] { rig->offer(rig.r1); }), "HotelReleasePlanFailure.closed");
        EXPECT_EQ(outcomeOf([&] { rig->observeSelection(rig.r1.selection); }), "HotelReleasePlanFailure.closed");
        EXPECT_EQ(outcomeOf([&] { rig->recoveryCommands(PlaybackPlannedStart(planWallStart, 0, planRate)); }),
                  "HotelReleasePlanFailure.closed");
        const std::size_t before = rig.transport->submissionCount();
        // So many frames would make a renewal due on an open controller, so an unchanged count
        // shows that planning has stopped.
        rig.tick(8192, 24576 + horizon);
        if (c.clears) {
            EXPECT_EQ(rig.lastKind(), "clear");
            // The clear is applied; then nothing more is submitted and the failure stays.
            rig.apply(8192, 24576 + horizon);
            const std::size_t settled = rig.transport->submissionCount();
            rig.tick(12288, 28672 + horizon);
            EXPECT_EQ(rig.transport->submissionCount(), settled);
        } else {
            EXPECT_EQ(rig.transport->submissionCount(), before);
        }
        EXPECT_EQ(rig.state(), State::needsAttention);
        // The first failure wins.
        rig.transport->setOutput(HotelReleasePlanOutput::failed());
        rig.tick(12288, 28672 + horizon);
        EXPECT_EQ(rig->failure(), c.failure);
        EXPECT_EQ(rig.state(), State::needsAttention);
    }
}

TEST(HotelReleasePlanController, CommandRejectionSubmitsOneClearInTheSameTick) {
    ControllerRig rig;
    rig.schedule();
    rig.transport->editStatistics([](AsyncPCMStatistics& s) {
        s.lastProducedCommandDiagnostics = PCMCommandDiagnostics{};
        s.lastProducedCommandDiagnostics->rejectedCommands = 2;
    });
    rig.tick(4096, 20480);
    EXPECT_EQ(rig->failure(), "pcmCommandRejected");
    EXPECT_EQ(rig.state(), State::needsAttention);
    // The scheduled plan and the clear. The tick that finds the rejected commands submits the
    // clear itself and does not leave it to the next one.
    ASSERT_EQ(rig.transport->submissionCount(), 2U);
    EXPECT_EQ(rig.lastKind(), "clear");
    // A rejected clear is not resubmitted.
    rig.transport->rejectLast("PCM preparation failed");
    rig.tick(8192, 24576);
    rig.tick(8192, 24576);
    EXPECT_EQ(rig.transport->submissionCount(), 2U);
    EXPECT_EQ(rig->failure(), "pcmCommandRejected");
}

TEST(HotelReleasePlanController, SubmissionRefusalsThatAreNotFailures) {
    // Busy: nothing pending, the next pass tries again.
    {
        ControllerRig rig;
        rig.transport->refuseNextSubmission(AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::busy));
        rig.tick(0, 16384);
        EXPECT_EQ(rig.state(), State::updating);
        // The transport does not record a refused submission, so the count stays at 0 until the
        // second tick succeeds.
        EXPECT_EQ(rig.transport->submissionCount(), 0U);
        rig.tick(0, 16384);
        EXPECT_EQ(rig.transport->submissionCount(), 1U);
    }
    // A stale clock or generation: the mapping goes, a clear comes first.
    for (const std::exception_ptr& stale :
         {std::make_exception_ptr(AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::staleOutputClock)),
          std::make_exception_ptr(AsyncPCMFailure(AsyncPCMFailure::Case::staleGeneration))}) {
        ControllerRig rig;
        rig.transport->refuseNextSubmission(stale);
        rig.tick(0, 16384);
        // Losing the mapping sends the controller back to waiting for a reading, without a
        // failure.
        EXPECT_EQ(rig.state(), State::waitingForClock);
        EXPECT_EQ(rig->mapping(), std::nullopt);
        EXPECT_EQ(rig->failure(), std::nullopt);
        rig.tick(4096, 16384);
        EXPECT_EQ(rig.lastKind(), "clear");
    }
    // Unavailable because a finite extent got fully produced since the pass looked: draining.
    ControllerRig rig(PlaybackExtent::finite(96000));
    // Runs while the plan is being submitted. The tick starts with 90000 of 96000 frames produced,
    // so it still wants a plan; by the time the refusal arrives all 96000 are there, and the
    // controller has to look at the frames again to tell this from a real failure.
    rig.transport->whenNextSubmitted([&rig] { rig.transport->setFrames(96000, 0); });
    rig.transport->refuseNextSubmission(AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::unavailable));
    rig.tick(0, 90000);
    EXPECT_EQ(rig.state(), State::draining);
    EXPECT_EQ(rig->failure(), std::nullopt);
}

TEST(HotelReleasePlanController, FiniteExtentDrainsAndFinishes) {
    ControllerRig rig(PlaybackExtent::finite(96000));
    rig.schedule(16384);
    EXPECT_EQ(rig.state(), State::scheduled);
    // A plan for a finite extent reaches to its end, so it has no horizon and needs no renewal.
    EXPECT_EQ(rig->installedPlanningHorizon(), std::nullopt);
    EXPECT_EQ(rig->installedPlans(), 1);
    EXPECT_EQ(rig->planningCoverage(), Coverage::finite);
    // Draining begins when production reaches the extent, here with half of it still to be
    // delivered.
    rig.tick(48000, 96000);
    EXPECT_EQ(rig.state(), State::draining);
    rig.transport->setOutput(HotelReleasePlanOutput::finished());
    rig.tick(96000, 96000);
    EXPECT_EQ(rig.state(), State::finished);
    EXPECT_EQ(rig->mapping(), std::nullopt);
    EXPECT_EQ(outcomeOf([&] { rig->requireOpen(); }), "HotelReleasePlanFailure.closed");
    const std::size_t invalidations = rig.transport->invalidations();
    // Finished is final: an output that turns active again neither reopens the controller nor
    // causes another invalidation.
    rig.transport->setOutput(HotelReleasePlanOutput::active(rig.clock.epoch));
    rig.tick(96000, 96000);
    EXPECT_EQ(rig.state(), State::finished);
    EXPECT_EQ(rig.transport->invalidations(), invalidations);

}

TEST(HotelReleasePlanController, OutputStatesWithoutPlanning) {
    ControllerRig waiting;
    waiting.transport->setOutput(HotelReleasePlanOutput::waiting());
    waiting.tick(0, 16384);
    EXPECT_EQ(waiting.state(), State::waitingForClock);
    EXPECT_EQ(waiting.transport->submissionCount(), 0U);

    ControllerRig noStatistics;
    noStatistics.transport->setStatistics(std::nullopt);
    noStatistics.transport->setStatistics(std::nullopt);
    // A usable reading alone is not enough; without statistics the controller keeps waiting and
    // submits nothing.
    noStatistics->tick(noStatistics.clock.at(0), 0);
    EXPECT_EQ(noStatistics.state(), State::waitingForClock);
    EXPECT_EQ(noStatistics.transport->submissionCount(), 0U);

    ControllerRig cancelled;
    cancelled.schedule();
    // Cancellation that comes from the output closes the controller just as its own cancel does.
    cancelled.transport->setOutput(HotelReleasePlanOutput::cancelled());
    cancelled.tick(4096, 20480);
    EXPECT_EQ(cancelled.state(), State::cancelled);
    EXPECT_EQ(outcomeOf([&] { cancelled->requireOpen(); }), "HotelReleasePlanFailure.closed");

    // Standalone output has no epoch, yet it is planned like an active one, and its submissions
    // carry none.
    ControllerRig standalone(PlaybackExtent::continuous(), std::nullopt, HotelReleasePlanOutput::standalonePCM());
    standalone.schedule();
    EXPECT_EQ(standalone.state(), State::scheduled);
    EXPECT_EQ(standalone.transport->submissions()[0].outputEpoch, std::nullopt);
}

TEST(HotelReleasePlanController, CancelEndsEverything) {
    ControllerRig rig;
    rig->cancel();
    EXPECT_EQ(rig.state(), State::cancelled);
    EXPECT_EQ(rig.transport->cancellations(), 1U);
    // Ticks after a cancel are allowed and have no effect, so a caller need not stop its timer
    // first.
    rig.tick(0, 16384);
    rig.tick(4096, 20480);
    EXPECT_EQ(rig.transport->submissionCount(), 0U);
    EXPECT_EQ(rig.state(), State::cancelled);
    EXPECT_EQ(outcomeOf([&] { rig->offer(rig.r1); }), "HotelReleasePlanFailure.closed");

    // Destroying the controller cancels its transport.
    ControllerRig scheduled;
    scheduled.schedule();
    const auto transport = scheduled.transport;
    // The transport is shared and outlives the controller, so its count can still be read. The
    // controller was not cancelled before, which leaves the destructor as the one source of the
    // cancellation.
    scheduled.controller.reset();
    EXPECT_EQ(transport->cancellations(), 1U);
}

}  // namespace
}  // namespace sorvanti

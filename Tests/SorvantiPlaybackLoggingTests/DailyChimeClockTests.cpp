/*
 * Drives the chime controller with missing, repeated, shifted and foreign clock readings, then
 * with unusual producer and output states, and checks whether chimes pause, resume or stay
 * disabled. Positions are output frames, with the sample chime's fade starting at 60 s. A
 * suspension shows up as a submitted plan without commands, called a clear, and a fresh plan
 * follows once that clear has been built. Unlike run, passWith does not build submissions, so a
 * test calls produceSubmissions itself wherever a clear has to count as applied.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SorvantiPlaybackLoggingTests/DailyChimeControllerRig.h"

namespace sorvanti::chimetest {
namespace {

using fixtures::ScriptedReleasePlanTransport;

// Frames per second of output, so 3 * second is a frame position (144000) and not a duration in
// seconds.
constexpr std::int64_t second = 48000;

class DailyChimeClockTest : public DailyChimeControllerTest {
protected:
    // Replays the newest submission at the given frame and reports whether it built without error
    // into an empty command list. At least one submission must exist, because the index is the
    // count minus one. The replay does not count as applying the plan: the idle test below still
    // finds its clear pending afterwards.
    bool lastSubmissionIsClear(std::int64_t frame) const {
        const auto outcome =
            transport_->run(transport_->submissionCount() - 1, fixtures::planningStateAt(frame));
        // A failed build could also leave no commands, so success is checked first.
        return outcome.succeeded() && outcome.commands.empty();
    }
};

TEST_F(DailyChimeClockTest, firstTickWithoutAnObservationDisablesChimes) {
    start();
    // No reading has been recorded before this tick, so there is no earlier position to suspend
    // from. That is why both suspension counters stay at zero, where the same gap after a good
    // reading counts as a suspension.
    passWith(std::nullopt, second);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    EXPECT_EQ(controller_->idleClockSuspensions(), 0);
    EXPECT_EQ(controller_->reservedClockSuspensions(), 0);
    EXPECT_EQ(controller_->failure(), std::nullopt);
    // Disabled for good: a later clock resumes nothing, and no chime is ever admitted.
    run(second, 70 * second);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    EXPECT_TRUE(chimeCommands_.empty());
    EXPECT_FALSE(files_.snapshot(sampleOccurrence()).record);
}

TEST_F(DailyChimeClockTest, idleSuspensionResumesOnceTheClearIsAppliedAndTheClockAdvances) {
    start();
    run(0, second);
    // The last reading was at 1 s and no chime is reserved before the lead window opens at 30 s,
    // so this gap is an idle suspension.
    passWith(std::nullopt, 3 * second);
    EXPECT_EQ(controller_->idleClockSuspensions(), 1);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    // The first submission is the opening music plan and the second is the clear.
    ASSERT_EQ(transport_->submissionCount(), 2u);
    EXPECT_TRUE(lastSubmissionIsClear(3 * second));

    passWith(at(2 * second), 3 * second);  // the clear is still pending
    EXPECT_EQ(controller_->idleClockResumptions(), 0);
    // Building the clear is what marks it applied; the reading at 2 s came too early for that and
    // resumed nothing.
    produceSubmissions(3 * second);
    passWith(at(second), 3 * second);  // the last recorded frame: not advancing, not recorded
    EXPECT_EQ(controller_->idleClockResumptions(), 0);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    // One frame past the last recorded one (48001 against 48000) is enough to count as advancing.
    passWith(at(second + 1), 3 * second);
    EXPECT_EQ(controller_->idleClockResumptions(), 1);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    EXPECT_EQ(transport_->submissionCount(), 3u);  // a full plan again
    EXPECT_FALSE(lastSubmissionIsClear(3 * second));

    // The chime of the day still comes.
    produceSubmissions(3 * second);
    run(2 * second, 70 * second);
    EXPECT_EQ(controller_->completedOccurrences(), 1);
}

TEST_F(DailyChimeClockTest, reservedSuspensionWithdrawsTheReservationUntilItsEndIsObserved) {
    start();
    // At 35 s the lead window has been open for 5 s, so the chime is reserved but its fade is
    // still 25 s away.
    run(0, 35 * second);
    ASSERT_EQ(controller_->retainedOccurrences(), 1);
    passWith(std::nullopt, 36 * second);
    EXPECT_EQ(controller_->reservedClockSuspensions(), 1);
    EXPECT_EQ(controller_->idleClockSuspensions(), 0);
    EXPECT_EQ(controller_->clockUnknownOccurrences(), 1);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    EXPECT_TRUE(lastSubmissionIsClear(36 * second));
    produceSubmissions(36 * second);

    // Good readings return at once, yet the suspension holds: it is tied to the end of the
    // withdrawn chime, not to the clock alone.
    run(36 * second, 63 * second);  // the withdrawn chime ends at 64 s
    EXPECT_EQ(controller_->reservedClockResumptions(), 0);
    EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    run(64 * second, 66 * second);
    EXPECT_EQ(controller_->reservedClockResumptions(), 1);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    // The withdrawn occurrence leaves the retained set without counting as completed; it was
    // counted as clock-unknown instead.
    EXPECT_EQ(controller_->completedOccurrences(), 0);
    // Withdrawing writes nothing: a later decision resolves the reservation.
    EXPECT_EQ(files_.snapshot(sampleOccurrence()).record->state, ChimeLedgerState::reserved);
}

TEST_F(DailyChimeClockTest, wallClockSteppingBackSuspendsUntilANewMappingIsStable) {
    start();
    run(0, 10 * second);
    // Frame 11 s would read origin + 11 s; shifted by -3 it reads origin + 8 s, against origin +
    // 10 s at the previous pass. Uptime is left unshifted and still agrees with the frames, which
    // separates this case from a discontinuity.
    passWith(shifted(11 * second, -3), 12 * second);  // wall time 2 s behind the last reading
    EXPECT_EQ(controller_->wallProjectionRegressions(), 1);
    EXPECT_EQ(controller_->maximumWallProjectionRegressionSeconds(), 2.0);
    EXPECT_EQ(controller_->wallClockSuspensions(), 1);
    EXPECT_EQ(controller_->chimeAttention(), "wallClockStabilizing");
    EXPECT_TRUE(lastSubmissionIsClear(12 * second));
    produceSubmissions(12 * second);

    passWith(shifted(11 * second + 24000, -3), 13 * second);
    // The candidate mapping dates from the reading at 11 s, so this one is 47999 frames later and
    // the next one completes the 48000.
    passWith(shifted(12 * second - 1, -3), 13 * second);  // one frame short
    EXPECT_EQ(controller_->wallClockResumptions(), 0);
    EXPECT_EQ(controller_->chimeAttention(), "wallClockStabilizing");
    const std::size_t submissions = transport_->submissionCount();
    passWith(shifted(12 * second, -3), 13 * second);  // 48000 frames and 1 s after the candidate
    EXPECT_EQ(controller_->wallClockResumptions(), 1);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    // Wall time is now origin + 9 s, still short of the old origin + 10 s, but it rises steadily
    // on the new mapping and is not counted as a second regression.
    EXPECT_EQ(controller_->wallProjectionRegressions(), 1);
    EXPECT_EQ(transport_->submissionCount(), submissions + 1);  // a new plan on the new mapping
    EXPECT_FALSE(lastSubmissionIsClear(13 * second));
}

TEST_F(DailyChimeClockTest, wallAndAudioDisagreeingIsADiscontinuityReanchoredAtOnce) {
    start();
    run(0, 10 * second);
    // Frames advance by 1 s while uptime advances by 1.5 s, so the audio position and uptime no
    // longer agree. This takes precedence over the wall clock having stepped back, and no wall
    // clock suspension is counted.
    passWith(shifted(11 * second, -3, 0.5), 12 * second);
    EXPECT_EQ(controller_->chimeAttention(), "clockDiscontinuity");
    EXPECT_EQ(controller_->wallClockSuspensions(), 0);
    EXPECT_EQ(controller_->failure(), std::nullopt);
    EXPECT_TRUE(lastSubmissionIsClear(12 * second));
    produceSubmissions(12 * second);
    // The mapping anchored in that tick carries the music plan once the clear is applied.
    passWith(shifted(12 * second, -3, 0.5), 13 * second);
    EXPECT_FALSE(lastSubmissionIsClear(13 * second));
    EXPECT_EQ(controller_->failure(), std::nullopt);
    // Music planning resumes, but the chime attention remains.
    EXPECT_EQ(controller_->chimeAttention(), "clockDiscontinuity");
}

TEST_F(DailyChimeClockTest, outputAndProducerChecks) {
    struct Row {
        const char* name;
        std::function<void(ScriptedReleasePlanTransport&)> change;
        std::uint64_t tickGeneration;
        std::string attention;
        // Expected controller failure; nullopt means that the row raises a chime attention and no
        // failure.
        std::optional<std::string> failure;
    } rows[] = {
        {"producer of another generation", [](auto& t) { t.editStatistics([](auto& s) { s.generation = 2; }); },
         generation, "missingSource", std::nullopt},
        {"no producer", [](auto& t) { t.setStatistics(std::nullopt); }, generation, "missingSource", std::nullopt},
        {"producer failed", [](auto& t) { t.editStatistics([](auto& s) { s.state = AsyncPCMState::failed; }); },
         generation, "pcmFailure", "pcmFailure"},
        {"rejected commands",
         [](auto& t) {
             // One rejected command is enough for a failure, even though the producer's state is
             // left untouched.
             t.editStatistics([](auto& s) {
                 PCMCommandDiagnostics diagnostics;
                 diagnostics.rejectedCommands = 1;
                 s.lastProducedCommandDiagnostics = diagnostics;
             });
         },
         generation, "pcmFailure", "pcmFailure"},
        {"output of another epoch", [](auto& t) { t.setOutput(HotelReleasePlanOutput::active(UUID::random())); },
         generation, "outputChangedRequiresNewOwner", std::nullopt},
        {"output waiting", [](auto& t) { t.setOutput(HotelReleasePlanOutput::waiting()); }, generation,
         "outputChangedRequiresNewOwner", std::nullopt},
        {"transport of another generation", [](auto& t) { t.setGeneration(2); }, generation,
         "outputChangedRequiresNewOwner", std::nullopt},
        {"finished output of another generation",
         [](auto& t) {
             // A finished output is accepted when its generation matches, as the last test shows,
             // so this row proves that the generation is still compared after the finish.
             t.setOutput(HotelReleasePlanOutput::finished());
             t.setGeneration(2);
         },
         generation, "outputChangedRequiresNewOwner", std::nullopt},
        {"tick of another generation", [](auto&) {}, 2, "outputChangedRequiresNewOwner", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives each row a new transport, so an edit made by one row cannot reach the next.
        restart();
        run(0, second);
        transport_->setFrames(3 * second, 3 * second);
        row.change(*transport_);
        // Ticks directly because passWith always passes the fixture's own generation, while one
        // row needs another.
        controller_->tick(at(2 * second), row.tickGeneration);
        EXPECT_EQ(controller_->chimeAttention(), row.attention);
        EXPECT_EQ(controller_->failure(), row.failure);
    }
}

TEST_F(DailyChimeClockTest, unusableObservationsDisableChimes) {
    struct Row {
        const char* name;
        PlaybackClockObservation clock;
        // Starts the row from an idle suspension, to show that a foreign epoch ends the chance to
        // resume.
        bool idleFirst;
    } rows[] = {
        {"another epoch", shifted(3 * second, 0, 0, UUID::random()), false},
        {"beyond the delivered frames", at(4 * second + 1), false},
        {"frame behind the last", at(second), false},
        {"uptime behind the last", shifted(3 * second, 0, -10), false},
        {"another epoch during an idle suspension", shifted(3 * second, 0, 0, UUID::random()), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        run(0, 2 * second);
        if (row.idleFirst) {
            passWith(std::nullopt, 4 * second);
            ASSERT_EQ(controller_->idleClockSuspensions(), 1);
            // Applies the clear, so that a pending clear cannot be the reason why nothing resumes.
            produceSubmissions(4 * second);
        }
        // The last good reading was at 2 s and 4 s have been delivered. Frame 4 s + 1 is therefore
        // one too many, frame 1 s runs backwards, and an uptime shift of -10 at 3 s lands 9 s
        // behind the last one.
        passWith(row.clock, 4 * second);
        EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
        EXPECT_EQ(controller_->failure(), std::nullopt);
        produceSubmissions(4 * second);
        run(3 * second, 5 * second);  // good readings again: chimes stay disabled
        EXPECT_EQ(controller_->idleClockResumptions(), 0);
        EXPECT_EQ(controller_->chimeAttention(), "clockUnavailable");
    }
}

TEST_F(DailyChimeClockTest, finishedOutputOnlyRetires) {
    // The second rule fades at 120 s, so its 30 s lead window opens at 90 s, well inside the run
    // below.
    start({chimeTemplate(sampleOccurrence()), chimeTemplate(occurrenceAtMinute(1))});
    run(0, 35 * second);
    ASSERT_EQ(controller_->retainedOccurrences(), 1);
    // The generation stays the same, so the controller keeps ticking and can retire the chime
    // whose command was already built.
    transport_->setOutput(HotelReleasePlanOutput::finished());
    const std::size_t submissions = transport_->submissionCount();
    run(36 * second, 120 * second);
    EXPECT_EQ(controller_->completedOccurrences(), 1);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    EXPECT_EQ(transport_->submissionCount(), submissions);
    // Nothing else was enumerated or decided: the next minute's chime was never looked at.
    EXPECT_FALSE(files_.snapshot(occurrenceAtMinute(1)).record);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
}

}  // namespace
}  // namespace sorvanti::chimetest

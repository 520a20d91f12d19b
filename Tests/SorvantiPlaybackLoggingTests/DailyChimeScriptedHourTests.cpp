/*
 * Runs the controller over long stretches of scripted output and follows one chime through its
 * life: found ahead of time, reserved in the ledger, sent as a command, and completed once its end
 * has been observed. The commands gathered in chimeCommands_ are compared with the ledger read
 * back through files_, which must agree on request and output span. The last case begins with a
 * ledger that is already completed and expects no command.
 */
#include <gtest/gtest.h>

#include "SorvantiPlaybackLoggingTests/DailyChimeControllerRig.h"

namespace sorvanti::chimetest {
namespace {

constexpr std::int64_t hourFrames = 3600 * 48000;
// The sample chime on the scripted output: fade start a minute in, resumed 4 s later.
constexpr std::int64_t sampleFadeStartFrame = 60 * 48000;
// Fade-out, clip and resume fade-in add up to 192000 frames, so the end is 2880000 + 192000 =
// 3072000.
constexpr std::int64_t sampleEndFrame = sampleFadeStartFrame + 96000 + 48000 + 48000;

TEST_F(DailyChimeControllerTest, ScriptedHourCarriesOneChimeFromEnumerationToRetirement) {
    start();
    run(0, hourFrames);

    ASSERT_EQ(chimeCommands_.size(), 1u);
    const PCMPlaybackCommand& command = chimeCommands_.front();
    EXPECT_EQ(command.frame, sampleFadeStartFrame);  // the mapped start minus the fade-out
    const auto& chime = std::get<PCMPlaybackCommand::Chime>(command.action);
    EXPECT_EQ(chime.fadeOutFrames, 96000);
    EXPECT_EQ(chime.resumeFadeInFrames, 48000);
    EXPECT_EQ(chime.source->id(), sampleOccurrence().pcmSHA256);

    const ChimeLedgerSnapshot ledger = files_.snapshot(sampleOccurrence());
    ASSERT_TRUE(ledger.record);
    EXPECT_EQ(ledger.record->state, ChimeLedgerState::completed);
    // The request ID ties the command to its ledger record; the command carries it in upper case.
    EXPECT_EQ(ledger.record->requestID.uppercaseString(), command.id);
    EXPECT_EQ(ledger.record->span, (ChimeOutputSpan{sampleSpan().epoch, generation, sampleFadeStartFrame}));

    EXPECT_EQ(controller_->completedOccurrences(), 1);
    EXPECT_GE(controller_->installedPlans(), 2);
    EXPECT_EQ(controller_->skippedOrPreviouslyHandled(), 0);
    // After retirement nothing may stay held: no retained or cached occurrence, no snapshot and no
    // worker still busy.
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    EXPECT_EQ(controller_->cachedOccurrenceCount(), 0);
    EXPECT_TRUE(controller_->snapshots().empty());
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    EXPECT_EQ(controller_->failure(), std::nullopt);
    EXPECT_TRUE(controller_->workersDrained());
}

TEST_F(DailyChimeControllerTest, ChimeIsReservedAheadAndRetiredOnlyOnceItsEndIsObserved) {
    start();
    // Enumeration looks 30 s ahead: nothing is held until the fade start is that close.
    run(0, 29 * 48000);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    run(30 * 48000, 40 * 48000);
    ASSERT_EQ(controller_->retainedOccurrences(), 1);
    ASSERT_EQ(chimeCommands_.size(), 1u);
    // The command is already out, yet the record is only reserved: completion depends on observed
    // output, not on submission.
    EXPECT_EQ(files_.snapshot(sampleOccurrence()).record->state, ChimeLedgerState::reserved);

    // The bound stays one frame short of the end, so the chime must still be retained.
    run(41 * 48000, sampleEndFrame - 1, 24000);
    EXPECT_EQ(controller_->retainedOccurrences(), 1);
    EXPECT_EQ(controller_->completedOccurrences(), 0);
    run(sampleEndFrame, sampleEndFrame + 48000, 24000);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    EXPECT_EQ(controller_->completedOccurrences(), 1);
}

TEST_F(DailyChimeControllerTest, OccurrenceCompletedBeforeARestartIsSkippedWithoutACommand) {
    // The ledger reaches completed before the controller starts, as an earlier run would have left
    // it.
    reach(ChimeLedgerState::completed);
    start();
    run(0, 120 * 48000);

    EXPECT_EQ(controller_->skippedOrPreviouslyHandled(), 1);
    EXPECT_TRUE(chimeCommands_.empty());
    EXPECT_EQ(controller_->completedOccurrences(), 0);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    const ChimeLedgerSnapshot ledger = files_.snapshot(sampleOccurrence());
    EXPECT_EQ(ledger.record->state, ChimeLedgerState::completed);
    EXPECT_EQ(ledger.record->revision, 3);  // registered, reserved, completed: nothing written since
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
}

}  // namespace
}  // namespace sorvanti::chimetest

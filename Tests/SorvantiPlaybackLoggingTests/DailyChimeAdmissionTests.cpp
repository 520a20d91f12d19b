#include <gtest/gtest.h>

#include "SorvantiPlaybackLoggingTests/DailyChimeControllerRig.h"

namespace sorvanti::chimetest {
namespace {

constexpr std::int64_t second = 48000;
// The sample chime's fade starts at 60 s; it comes into the 30 s lead window at 30 s.
constexpr std::int64_t dueFrame = 30 * second;

TEST_F(DailyChimeControllerTest, nothingDueIsNotLookedAtAgainForAQuarterSecond) {
    start();
    run(0, dueFrame - second);
    pass(dueFrame - 4800);  // 0.1 s before the chime is due: nothing to decide
    {
        QueueHold hold(queue_);
        controller_->tick(at(dueFrame), generation);  // due now, but within the pause
        EXPECT_TRUE(controller_->workersDrained());
        controller_->tick(at(dueFrame + 7200), generation);  // 0.25 s after the empty look
        EXPECT_FALSE(controller_->workersDrained());         // a decision is queued
    }
    drainQueue();
    EXPECT_TRUE(controller_->workersDrained());
}

TEST_F(DailyChimeControllerTest, failedDecisionDisablesChimes) {
    start();
    run(0, dueFrame - second);
    {
        const auto held = files_.open();  // the decision cannot open the chime journal
        pass(dueFrame);
    }
    pass(dueFrame + second);
    EXPECT_EQ(controller_->chimeAttention(), "ledgerDecision:alreadyOpen");
    EXPECT_EQ(controller_->failure(), std::nullopt);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
}

TEST_F(DailyChimeControllerTest, fadeStartProducedBeforeAdmissionIsAMissedBoundary) {
    start();
    run(0, dueFrame);  // the decision ran: the chime lies ahead
    ASSERT_EQ(controller_->retainedOccurrences(), 0);
    passWith(at(dueFrame + second), 60 * second + 1);  // production ran past the fade start
    EXPECT_EQ(controller_->chimeAttention(), "dailyAdmission:missedBoundary");
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    EXPECT_FALSE(files_.snapshot(sampleOccurrence()).record);
}

TEST_F(DailyChimeControllerTest, chimeRetiresOnlyOnceItsSaveHasDrained) {
    start();
    run(0, 62 * second);
    ASSERT_EQ(controller_->retainedOccurrences(), 1);
    {
        QueueHold hold(queue_);
        pass(63 * second, false);  // the clip's end observed: its save waits behind the hold
        pass(64 * second, false);  // the chime is over, its evidence not yet saved
        pass(65 * second, false);
        EXPECT_EQ(controller_->retainedOccurrences(), 1);
        EXPECT_EQ(controller_->completedOccurrences(), 0);
    }
    drainQueue();
    pass(66 * second);
    EXPECT_EQ(controller_->retainedOccurrences(), 0);
    EXPECT_EQ(controller_->completedOccurrences(), 1);
}

TEST_F(DailyChimeControllerTest, twoRulesPlayInFadeOrder) {
    // A rule a minute later whose fade-out starts a second earlier than its clip: both play.
    start({chimeTemplate(occurrenceAtMinute(1)), chimeTemplate(sampleOccurrence())});
    run(0, 140 * second);
    ASSERT_EQ(chimeCommands_.size(), 2u);
    EXPECT_EQ(chimeCommands_[0].frame, 60 * second);
    EXPECT_EQ(chimeCommands_[1].frame, 120 * second);
    EXPECT_EQ(controller_->completedOccurrences(), 2);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
}

}  // namespace
}  // namespace sorvanti::chimetest

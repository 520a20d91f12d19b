/*
 * Drives a playback controller against a scripted transport and checks how it submits, installs,
 * renews, clears and gives up the plans that place music and a chime. The tests share one loop: a
 * pass lets the controller submit a plan, the test answers with a receipt or has the transport
 * produce the plan, and a later pass or tick lets the controller read that answer. Counts of
 * submissions and installed plans, together with the attention and failure texts, then show which
 * decision it took.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SorvantiPlaybackLoggingTests/DailyChimeControllerRig.h"

namespace sorvanti::chimetest {
namespace {

using fixtures::ScriptedReleasePlanTransport;

// Looks only at which kind of action a command holds, so a chime counts whatever its frame, source
// or fades are.
bool hasChime(const std::vector<PCMPlaybackCommand>& commands) {
    return std::any_of(commands.begin(), commands.end(), [](const PCMPlaybackCommand& command) {
        return std::holds_alternative<PCMPlaybackCommand::Chime>(command.action);
    });
}

// Adds a view into the newest submission: a submitted plan is a build that can be run for a chosen
// state, so a test can see its commands before the plan is installed.
class DailyChimePlanningTest : public DailyChimeControllerTest {
protected:
    // Passes until a submitted plan carries the sample chime, and leaves that plan pending.
    void untilChimeSubmitted() {
        // Walks in steps of 48000 frames, one second each. The newest plan is examined before
        // anything is produced, which is why the one with the chime is still unanswered on return;
        // plans without it are produced so that planning can move on.
        for (std::int64_t frame = 0; frame < 60 * 48000; frame += 48000) {
            pass(frame);
            if (hasChime(transport_->run(transport_->submissionCount() - 1, stateAt(frame + ahead)).commands)) return;
            produceSubmissions(frame + ahead);
        }
        // A fatal failure ends only this helper; the calling test continues with whatever was
        // submitted last.
        FAIL() << "no chime was submitted";
    }
    // Builds as if production stood at `frame`. At least one submission must exist, because the
    // index is the count minus one.
    ScriptedReleasePlanTransport::BuildOutcome buildLast(std::int64_t frame) const {
        return transport_->run(transport_->submissionCount() - 1, stateAt(frame));
    }
    // The last build over a mixer playing nothing yet, so that the music part shows as the
    // switch to the scheduled playlist.
    ScriptedReleasePlanTransport::BuildOutcome buildLastFromSilence(std::int64_t frame) const {
        return transport_->run(transport_->submissionCount() - 1, fixtures::planningStateAt(frame));
    }
};

// Only an applied receipt whose frames agree installs the plan here. A malformed one sets both
// attention and failure, a rejection raises attention alone, and stale or cancelled drops the plan
// quietly. A receipt that is still preparing, or that belongs to another update or generation,
// leaves the controller waiting with its single submission.
TEST_F(DailyChimePlanningTest, receiptTable) {
    struct Row {
        const char* name;
        std::function<void(ScriptedReleasePlanTransport&)> receipt;
        std::optional<std::string> attention;
        std::optional<std::string> failure;
        std::size_t submissionsAfterNextPass;
        std::int64_t installedPlans;
    } rows[] = {
        {"applied", [](ScriptedReleasePlanTransport& t) { t.applyLast(48000); }, std::nullopt, std::nullopt, 1, 1},
        {"applied, frames differ",
         [](ScriptedReleasePlanTransport& t) { t.finishLast(AsyncCommandUpdateState::applied, 48000, 48001); },
         "invalidPlanningReceipt", "invalidPlanningReceipt", 2, 0},
        {"applied without fromFrame",
         [](ScriptedReleasePlanTransport& t) { t.finishLast(AsyncCommandUpdateState::applied, std::nullopt, 48000); },
         "invalidPlanningReceipt", "invalidPlanningReceipt", 2, 0},
        {"rejected", [](ScriptedReleasePlanTransport& t) { t.rejectLast("wrongDraft", 48000); }, "calendarRejected:wrongDraft",
         std::nullopt, 2, 0},
        {"stale", [](ScriptedReleasePlanTransport& t) { t.finishLast(AsyncCommandUpdateState::stale); }, std::nullopt,
         std::nullopt, 2, 0},
        {"cancelled", [](ScriptedReleasePlanTransport& t) { t.finishLast(AsyncCommandUpdateState::cancelled); }, std::nullopt,
         std::nullopt, 2, 0},
        {"preparing", [](ScriptedReleasePlanTransport& t) { t.finishLast(AsyncCommandUpdateState::preparing); }, std::nullopt,
         std::nullopt, 1, 0},
        {"another update",
         [](ScriptedReleasePlanTransport& t) {
             t.setLastCommandUpdate(AsyncCommandUpdateReceipt{
                 .id = UUID::random(), .generation = generation, .fromFrame = 48000,
                 .state = AsyncCommandUpdateState::stale, .preparedThroughFrame = 48000, .detail = ""});
         },
         std::nullopt, std::nullopt, 1, 0},
        {"another generation",
         [](ScriptedReleasePlanTransport& t) {
             // The id is the real one, so the generation alone makes this receipt foreign. The row
             // before does the reverse, with a random id under the right generation.
             const UUID id = t.submissions().back().id;
             t.setLastCommandUpdate(AsyncCommandUpdateReceipt{
                 .id = id, .generation = generation + 1, .fromFrame = 48000,
                 .state = AsyncCommandUpdateState::applied, .preparedThroughFrame = 48000, .detail = ""});
         },
         std::nullopt, std::nullopt, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row over, so the counts below do not carry anything from the row before.
        restart();
        pass(0);
        ASSERT_EQ(transport_->submissionCount(), 1u);
        row.receipt(*transport_);
        pass(24000);
        EXPECT_EQ(controller_->chimeAttention(), row.attention);
        EXPECT_EQ(controller_->failure(), row.failure);
        EXPECT_EQ(controller_->installedPlans(), row.installedPlans);
        // A disabling sends the clear update at once; a forgotten receipt leads to a new plan.
        EXPECT_EQ(transport_->submissionCount(), row.submissionsAfterNextPass);
    }
}

// A busy rejection that names a frame postpones the retry until production is strictly beyond it.
// Production runs 48000 frames ahead of the pass: pass(96000) reaches 144000 and still waits,
// while pass(96001) reaches 144001 and submits again.
TEST_F(DailyChimePlanningTest, transitionBusyWaitsUntilProductionPassesItsFrame) {
    start();
    pass(0);  // produced 48000
    transport_->rejectLast("transitionBusy", 144000);
    pass(48000);
    pass(96000);  // produced 144000: not yet beyond
    EXPECT_EQ(transport_->submissionCount(), 1u);
    pass(96001);
    EXPECT_EQ(transport_->submissionCount(), 2u);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);

    transport_->rejectLast("transitionBusy");  // no frame: try again at once
    pass(96002);
    EXPECT_EQ(transport_->submissionCount(), 3u);
    EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
}

TEST_F(DailyChimePlanningTest, rejectedClearUpdates) {
    // A clear refused during a transition stays wanted; any other refusal fails the controller.
    start();
    run(0, 48000);
    controller_->tick(std::nullopt, generation);  // idle suspension: a clear is pumped
    ASSERT_EQ(transport_->submissionCount(), 2u);
    // The empty command list is what shows that this submission is a clear and not another plan.
    EXPECT_TRUE(buildLast(96000).commands.empty());
    transport_->rejectLast("transitionBusy");
    controller_->tick(std::nullopt, generation);
    ASSERT_EQ(transport_->submissionCount(), 3u);
    EXPECT_TRUE(buildLast(96000).commands.empty());
    EXPECT_EQ(controller_->failure(), std::nullopt);

    transport_->rejectLast("unavailable");
    controller_->tick(std::nullopt, generation);
    EXPECT_EQ(controller_->chimeAttention(), "calendarRejected:unavailable");
    EXPECT_EQ(controller_->failure(), "clearRejected");
}

TEST_F(DailyChimePlanningTest, renewsThePlanWhenProductionReachesTheRefreshLead) {
    start();
    pass(0);
    produceSubmissions(ahead);  // installed from 48000: horizon through 48000 + 5760000
    // The horizon ends at 48000 + 5760000 = 5808000, and renewal is due 20 s (960000 frames)
    // earlier, at 4848000. Production gets there in the pass at 4800000, so the pass at 4799999
    // must still submit nothing.
    const std::int64_t due = ahead + 120 * 48000 - 20 * 48000;
    pass(due - ahead - 1);
    EXPECT_EQ(transport_->submissionCount(), 1u);
    EXPECT_TRUE(controller_->planningReady());
    pass(due - ahead);
    EXPECT_EQ(transport_->submissionCount(), 2u);
    EXPECT_EQ(controller_->installedPlans(), 1);
}

TEST_F(DailyChimePlanningTest, chimePlansBehindThePlanningFrame) {
    start();
    untilChimeSubmitted();
    // Not yet installed: a build that starts beyond the chime fails as a whole.
    const auto missed = buildLast(61 * 48000);
    // 61 s is frame 2928000, past the chime's fade start at 2880000. Leaving out a chime that was
    // never installed would lose it unnoticed, so the build reports an error.
    ASSERT_FALSE(missed.succeeded());
    EXPECT_EQ(missed.detail, "missedBoundary");

    produceSubmissions(script_.produced());
    pass(script_.produced());
    // The earlier plan without the chime is one, the plan with the chime just produced is the
    // other.
    EXPECT_EQ(controller_->installedPlans(), 2);
    controller_->resumeReleasePlanning();  // forces a new plan with the installed chime
    pass(script_.produced());
    const auto beyond = buildLastFromSilence(61 * 48000);
    ASSERT_TRUE(beyond.succeeded());
    EXPECT_FALSE(beyond.commands.empty());
    EXPECT_FALSE(hasChime(beyond.commands));  // installed: silently left out
    // The same submission built from 50 s, before the fade start, still carries the chime: the
    // frame a build starts from decides, not the plan.
    EXPECT_TRUE(hasChime(buildLast(50 * 48000).commands));
}

TEST_F(DailyChimePlanningTest, afterDisablingPlansCarryMusicOnly) {
    start();
    untilChimeSubmitted();
    transport_->rejectLast("wrongDraft");
    // This pass reads the rejection and submits the clear. The music plan follows only in the next
    // pass, after the clear has been produced.
    pass(script_.produced());
    EXPECT_EQ(controller_->chimeAttention(), "calendarRejected:wrongDraft");
    EXPECT_TRUE(buildLast(script_.produced()).commands.empty());  // the clear
    produceSubmissions(script_.produced());
    pass(script_.produced());
    const auto music = buildLastFromSilence(script_.produced());
    ASSERT_TRUE(music.succeeded());
    EXPECT_FALSE(music.commands.empty());
    EXPECT_FALSE(hasChime(music.commands));
    EXPECT_EQ(controller_->failure(), std::nullopt);
}

TEST_F(DailyChimePlanningTest, finiteExtents) {
    // The chime ends (resume included) at frame 3072000: an output ending earlier never gets it.
    for (const std::int64_t end : {std::int64_t{3071999}, std::int64_t{3072000}}) {
        // The fade starts at 2880000; 96000 of fade-out, 48000 of clip and 48000 of resume fade-in
        // lead to 3072000. An extent ending exactly there still gets the chime, one frame less
        // does not, and neither case raises attention.
        SCOPED_TRACE(end);
        restart(PlaybackExtent::finite(end));
        run(0, 40 * 48000);
        EXPECT_EQ(chimeCommands_.size(), end == 3072000 ? 1u : 0u);
        EXPECT_EQ(controller_->chimeAttention(), std::nullopt);
    }

    // A finite plan needs no horizon from its receipt, and nothing is planned past the end.
    restart(PlaybackExtent::finite(480000));
    pass(0);
    // The same pair of unequal frames fails the controller in receiptTable, where no finite extent
    // is given.
    transport_->finishLast(AsyncCommandUpdateState::applied, 48000, 48001);
    pass(24000);
    EXPECT_EQ(controller_->failure(), std::nullopt);
    EXPECT_EQ(controller_->installedPlans(), 1);
    controller_->resumeReleasePlanning();  // dirty
    transport_->setFrames(480000, 480000);
    // Planning from this position would begin at 432000 + 48000 = 480000, exactly the end, so even
    // a forced replan submits nothing.
    controller_->tick(at(432000), generation);
    EXPECT_EQ(transport_->submissionCount(), 1u);
}

}  // namespace
}  // namespace sorvanti::chimetest

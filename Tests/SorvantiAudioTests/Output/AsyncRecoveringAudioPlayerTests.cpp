/*
 * Drives the player through start, tick and cancel with times chosen by the test, and checks its
 * state, event log, retry budget and the frames the device captured. A failed output puts the run
 * into waiting until its retry is due; one tick then rewinds to the last confirmed block and
 * prepares, and a later one starts the new output. Losing the output device leads to
 * waitingForOutput instead and spends no retry. Confirmed frames are whole blocks of 4096, so what
 * was heard beyond them is played again. Later tests cover scheduled starts, sessions that do not
 * fit, the bounded log and command updates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "RecoveryTestSupport.h"
#include "SorvantiPlatform/AudioHostTime.h"

// The recovering audio player's state machine on the stepped simulated device: the producer
// renders only when the test runs it, the device only when the test plays it, and `now` is
// the test's, so every transition happens at a time the test chose.
namespace sorvanti {
namespace {

using namespace testing;
using Player = AsyncRecoveringAudioPlayer;
using State = AsyncRecoveryState;

// Each row changes a single setting of an otherwise valid set, so a refusal can only come from
// that setting. The rows sit on both sides of a limit where they can, and show that the limits
// themselves are accepted.
TEST(AsyncRecoveringAudioPlayerTest, ConstructionRefusesSettingsOutOfRange) {
    struct Row {
        std::string name;
        std::function<void(Player::Settings&)> change;
        bool accepted;
    };
    // One day is 48000 * 86400 = 4147200000 frames, more than a 32-bit int holds, hence the LL in
    // the products. The NaN row matters because NaN compares false with both bounds: a check that
    // only asks whether a delay is too small or too large would let it through.
    const std::vector<Row> rows = {
        {"defaults", [](Player::Settings&) {}, true},
        {"rate 44100", [](Player::Settings& s) { s.sampleRate = 44100; }, true},
        {"rate 32000", [](Player::Settings& s) { s.sampleRate = 32000; }, false},
        {"one day", [](Player::Settings& s) { s.extent = PlaybackExtent::finite(48000LL * 86400); }, true},
        {"one day and a frame", [](Player::Settings& s) { s.extent = PlaybackExtent::finite(48000LL * 86400 + 1); }, false},
        {"empty extent", [](Player::Settings& s) { s.extent = PlaybackExtent::finite(0); }, false},
        {"capacity 3", [](Player::Settings& s) { s.readyCapacity = 3; }, false},
        {"capacity 4", [](Player::Settings& s) { s.readyCapacity = 4; }, true},
        {"capacity 64", [](Player::Settings& s) { s.readyCapacity = 64; }, true},
        {"capacity 65", [](Player::Settings& s) { s.readyCapacity = 65; }, false},
        {"delay 0.04", [](Player::Settings& s) { s.retryDelays = {0.04}; }, false},
        {"delay 0.05 and 300", [](Player::Settings& s) { s.retryDelays = {0.05, 300}; }, true},
        {"delay 300.5", [](Player::Settings& s) { s.retryDelays = {300.5}; }, false},
        {"delay NaN", [](Player::Settings& s) { s.retryDelays = {std::nan("")}; }, false},
        {"no delays", [](Player::Settings& s) { s.retryDelays = {}; }, false},
        {"ten delays", [](Player::Settings& s) { s.retryDelays = std::vector<double>(10, 1.0); }, true},
        {"eleven delays", [](Player::Settings& s) { s.retryDelays = std::vector<double>(11, 1.0); }, false},
        {"fade of ten seconds", [](Player::Settings& s) { s.recoveryFadeFrames = 480000; }, true},
        {"fade a frame longer", [](Player::Settings& s) { s.recoveryFadeFrames = 480001; }, false},
        {"negative fade", [](Player::Settings& s) { s.recoveryFadeFrames = -1; }, false},
        {"timeout 0.09", [](Player::Settings& s) { s.preparationTimeout = 0.09; }, false},
        {"timeout 0.1 ", [](Player::Settings& s) { s.preparationTimeout = 0.1; }, true},
        {"timeout 61", [](Player::Settings& s) { s.preparationTimeout = 61; }, false},
        {"reset 0.5", [](Player::Settings& s) { s.retryResetAfterSeconds = 0.5; }, false},
        {"reset 1", [](Player::Settings& s) { s.retryResetAfterSeconds = 1; }, true},
        {"reset 3600", [](Player::Settings& s) { s.retryResetAfterSeconds = 3600; }, true},
        {"reset 3601", [](Player::Settings& s) { s.retryResetAfterSeconds = 3601; }, false},
        {"reset infinite", [](Player::Settings& s) { s.retryResetAfterSeconds = INFINITY; }, false},
    };
    // One rig serves all the rows, since the players made here are never started.
    RecoveryRig rig;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto settings = playerSettings();
        row.change(settings);
        EXPECT_EQ(outcomeOf([&] { rig.make(settings); }),
                  row.accepted ? "ok" : "RecoveryPlayerFailure.invalidConfiguration");
    }
}

TEST(AsyncRecoveringAudioPlayerTest, TimeMayNotGoBackAndConfigurationOnlyWhileIdle) {
    RecoveryRig rig;
    auto player = rig.make();
    player->configureOutputAvailability([] { return true; });
    // The gate can be set only once, even while the player is still idle.
    EXPECT_EQ(outcomeOf([&] { player->configureOutputAvailability([] { return true; }); }),
              "RecoveryPlayerFailure.invalidState");
    // A refused start leaves the player idle and without a source, so the valid start further down
    // still works.
    EXPECT_EQ(outcomeOf([&] { player->start(-1); }), "RecoveryPlayerFailure.invalidTime");
    EXPECT_EQ(outcomeOf([&] { player->start(NAN); }), "RecoveryPlayerFailure.invalidTime");
    EXPECT_EQ(player->state(), State::idle);
    EXPECT_FALSE(player->sourceStatistics());

    player->start(5);
    EXPECT_EQ(outcomeOf([&] { player->start(6); }), "RecoveryPlayerFailure.invalidState");
    EXPECT_EQ(outcomeOf([&] { player->configureRecoveryScheduling(nullptr, [](std::int64_t) {
                  return AudioRecoveryPreparation{};
              }); }),
              "RecoveryPlayerFailure.invalidState");
    rig.step(*player, 5);
    ASSERT_EQ(player->state(), State::playing);
    // Taken before the refused ticks, to show that a bad time is rejected before anything is
    // touched: no state change, no event and no call to the sink.
    const auto calls = rig.sink->calls().size();
    const auto events = player->events();

    EXPECT_EQ(outcomeOf([&] { player->tick(4.999); }), "RecoveryPlayerFailure.invalidTime");
    EXPECT_EQ(outcomeOf([&] { player->tick(INFINITY); }), "RecoveryPlayerFailure.invalidTime");
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(player->events(), events);
    EXPECT_EQ(rig.sink->calls().size(), calls);  // not even a flush
    EXPECT_NO_THROW(player->tick(5));             // the same time again is fine
}

TEST(AsyncRecoveringAudioPlayerTest, OutputWaitsForTheBlocksItNeedsAndTheDeadline) {
    // A finite run of 10000 frames needs all of its 3 blocks; the producer has not run yet.
    RecoveryRig rig;
    // 10000 frames make two full blocks of 4096 and a last one of 1808. A run shorter than the
    // usual first fill waits for all of its blocks, not for a count it could never reach.
    auto player = rig.make(playerSettings(PlaybackExtent::finite(10000)));
    player->start(1);
    // A plain tick leaves the producer alone, whereas a step runs it first; that difference is
    // what keeps the player in preparing here.
    player->tick(2);
    EXPECT_EQ(player->state(), State::preparing);
    rig.step(*player, 2.5);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(player->sourceStatistics()->producedFrames, 10000);

    // A producer that never fills exhausts the run once the preparation timeout has passed.
    auto slow = rig.make();
    slow->start(10);
    // The preparation timeout is 5 s, so the deadline is 10 + 5 = 15. It is inclusive: 14.99 still
    // waits and 15 exhausts the run.
    slow->tick(14.99);
    EXPECT_EQ(slow->state(), State::preparing);
    slow->tick(15);
    EXPECT_EQ(slow->state(), State::exhausted);
    EXPECT_EQ(slow->events().back(), (RecoveryEvent{"exhausted", 15, 0, 0, "preparationTimedOut"}));
    EXPECT_EQ(slow->sourceStatistics()->state, AsyncPCMState::cancelled);

    // One held up with its owner past that time (the process stopped, say) has moved on by the
    // owner's next look: it is no failure, and its output starts.
    auto held = rig.make();
    held->start(20);
    held->tick(24);
    // The deadline passed at 25, but the step lets the producer render before the tick at 27. The
    // tick must look for ready blocks before it looks at the deadline, or a stopped process would
    // lose its run on waking.
    rig.step(*held, 27);
    EXPECT_EQ(held->state(), State::playing);
}

TEST(AsyncRecoveringAudioPlayerTest, RetriesFollowTheDelaysAndTheFourthFailureExhausts) {
    RecoveryRig rig;
    // The delays in force are 0.2, 0.5 and 1 s, one for each retry, which gives the due times
    // 10.2, 20.5 and 31 in the table.
    auto player = rig.playing(9);
    for (const auto& [failAt, retryAt] : std::vector<std::pair<double, double>>{{10, 10.2}, {20, 20.5}, {30, 31}}) {
        SCOPED_TRACE(failAt);
        rig.breakOutput();
        rig.step(*player, failAt);
        EXPECT_EQ(player->state(), State::waiting);
        EXPECT_EQ(player->nextAttemptAt(), retryAt);
        // The closest representable time before the due time must still wait; the due time itself
        // must not.
        rig.step(*player, std::nextafter(retryAt, 0.0));
        EXPECT_EQ(player->state(), State::waiting);
        rig.step(*player, retryAt);
        EXPECT_EQ(player->state(), State::preparing);
        rig.step(*player, retryAt + 0.01);
        EXPECT_EQ(player->state(), State::playing);
        // One block is played after each recovery, so each failure is confirmed 4096 frames
        // further on: 0, 4096, 8192 and finally 12288. That is too little playback to renew the
        // budget.
        rig.play(4096);
        rig.step(*player, retryAt + 0.02);
    }
    // All three delays are used up, so this failure goes straight to exhausted in the same tick.
    // The log still records the interruption first and then the exhaustion, both with the cause of
    // the failure.
    rig.breakOutput();
    rig.step(*player, 40);
    EXPECT_EQ(player->state(), State::exhausted);
    EXPECT_EQ(player->attempts(), 3);
    EXPECT_EQ(player->successfulRecoveries(), 3);
    EXPECT_EQ(eventWords(player->events()),
              (std::vector<std::string>{"started@0", "interrupted@0", "recovered@0", "interrupted@4096",
                                        "recovered@4096", "interrupted@8192", "recovered@8192",
                                        "interrupted@12288", "exhausted@12288"}));
    EXPECT_EQ(player->events()[7].detail, "configurationChanged");
    EXPECT_EQ(player->events()[8].detail, "configurationChanged");
    // An exhausted run keeps neither a due time nor a session, so nothing can start it again.
    EXPECT_FALSE(player->nextAttemptAt());
    EXPECT_FALSE(player->session());
}

TEST(AsyncRecoveringAudioPlayerTest, AnOutputWithoutProgressForThreeSecondsIsStalled) {
    RecoveryRig rig;
    auto player = rig.playing(1);
    rig.play(1000);
    rig.step(*player, 2);  // progress: the stall clock restarts here
    // Only 2.99 s have passed since progress was seen at 2; the limit is reached at 2 + 3 = 5.
    rig.step(*player, 4.99);
    EXPECT_EQ(player->state(), State::playing);
    rig.step(*player, 5);
    EXPECT_EQ(player->state(), State::waiting);
    // The 1000 frames heard do not fill a block, so the confirmed frame is still 0 and all 1000
    // are counted as replayed.
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 5, 0, 0, "stalled"}));
    EXPECT_EQ(player->replayedObservedFrames(), 1000);
}

TEST(AsyncRecoveringAudioPlayerTest, RenewalNeedsBothTheSecondsAndTheFrames) {
    struct Row {
        std::string name;
        double secondsPlayed;
        std::int64_t framesPlayed;
        bool renewed;
    };
    // A reset period of one second at 48000 Hz: one second and 48000 frames since the restart.
    const std::vector<Row> rows = {
        {"both", 1, 48000, true},
        {"the seconds without the frames", 1.5, 47999, false},
        {"the frames without the seconds", 0.99, 96000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        // The last two arguments are the fade, none here, and the reset period of one second that
        // the rows are measured against.
        auto player = rig.playing(1, playerSettings(PlaybackExtent::continuous(), {0.2, 0.5, 1.0}, 0, 1.0));
        rig.breakOutput();
        rig.step(*player, 2);
        rig.step(*player, 2.2);
        // Both measures count from this restart and not from the start of the run, so what
        // happened before the failure does not help towards a renewal.
        rig.step(*player, 3);  // restarted at 3, from frame 0
        ASSERT_EQ(player->state(), State::playing);
        EXPECT_EQ(player->retryWindow().usedRetries, 1);
        std::int64_t played = 0;
        // Plays in blocks with a step after each, so that the producer can refill and the player
        // sees steady progress. Time is spread in proportion to the frames: 48000 frames are 11
        // blocks and 2944 more, and the last step falls exactly at 3 + secondsPlayed.
        while (played < row.framesPlayed) {
            const std::int64_t frames = std::min<std::int64_t>(4096, row.framesPlayed - played);
            rig.play(frames);
            played += frames;
            rig.step(*player, 3 + row.secondsPlayed * static_cast<double>(played) / static_cast<double>(row.framesPlayed));
        }
        EXPECT_EQ(player->lastObservedFrame(), row.framesPlayed);
        EXPECT_EQ(player->retryBudgetResets(), row.renewed ? 1 : 0);
        EXPECT_EQ(player->retryWindow().usedRetries, row.renewed ? 0 : 1);
        EXPECT_EQ(player->events().back().kind, row.renewed ? "retryBudgetRenewed" : "recovered");
        // The next failure waits the first delay again only after a renewal.
        rig.breakOutput();
        // Without a renewal this is the second retry, due after 0.5 s. By 20 the third row has
        // both its frames and its seconds, yet 20.5 is still expected: a failed output is dealt
        // with before its playback could earn a renewal.
        rig.step(*player, 20);
        EXPECT_EQ(player->nextAttemptAt(), row.renewed ? 20.2 : 20.5);
    }
}

TEST(AsyncRecoveringAudioPlayerTest, FailureRewindsToTheConfirmedBlockAndFadesTheNextOutputIn) {
    constexpr std::int64_t fade = 4800;
    RecoveryRig rig;
    auto player = rig.playing(1, playerSettings(PlaybackExtent::continuous(), {0.2, 0.5, 1.0}, fade));
    // Kept as a copy, because the session it comes from is gone after the failure.
    const UUID firstEpoch = player->session()->outputEpoch();
    rig.play(10000);
    rig.step(*player, 1.1);
    EXPECT_EQ(player->lastObservedFrame(), 10000);
    // 10000 / 4096 is 2 whole blocks, so 8192 is confirmed and 1808 frames are heard twice.
    EXPECT_EQ(player->confirmedFrame(), 8192);

    rig.breakOutput();
    rig.step(*player, 1.2);
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 1.2, 8192, 0, "configurationChanged"}));
    EXPECT_EQ(player->replayedObservedFrames(), 1808);
    rig.step(*player, 1.4);
    EXPECT_EQ(player->state(), State::preparing);
    // The rewind happens when the retry begins to prepare, not at the failure. From then on the
    // observed frame falls back from 10000 to the new origin, so it is not monotonic across
    // outputs.
    EXPECT_EQ(player->generation(), 1u);
    EXPECT_EQ(player->originFrame(), 8192);
    EXPECT_EQ(player->lastObservedFrame(), 8192);
    rig.step(*player, 1.5);
    ASSERT_EQ(player->state(), State::playing);
    EXPECT_NE(player->session()->outputEpoch(), firstEpoch);
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"recovered", 1.5, 8192, 1, ""}));

    rig.play(8192);
    rig.step(*player, 1.6);
    EXPECT_EQ(player->lastObservedFrame(), 16384);
    // The device played 10000 frames of the first output, then the second from frame 8192 on.
    const auto played = framesOf(rig.captured(), 10000, 8192);
    auto expected = referenceFrames(8192 + 8192);
    expected.erase(expected.begin(), expected.begin() + 8192);
    // The fade covers the first 4800 of these 8192 frames; the other 3392 must match the reference
    // as they are. The first output, checked below, has no fade at all.
    EXPECT_EQ(played, fadedIn(std::move(expected), fade));
    EXPECT_EQ(framesOf(rig.captured(), 0, 10000), referenceFrames(10000));
}

TEST(AsyncRecoveringAudioPlayerTest, LostOutputKeepsAPendingRetryTime) {
    struct Row {
        double returnsAt;
        double retryDueAt;
    };
    // The failure at 47 with a delay of 3 s sets the retry for 50. An output back at 48 still
    // waits for 50; one back at 55 is overdue and is tried at once, not 3 s after its return.
    for (const auto& row : {Row{48, 50}, Row{55, 55}}) {
        SCOPED_TRACE(row.returnsAt);
        RecoveryRig rig;
        auto player = rig.make(playerSettings(PlaybackExtent::continuous(), {3.0}));
        bool available = true;
        player->configureOutputAvailability([&] { return available; });
        player->start(40);
        rig.step(*player, 40);
        rig.breakOutput();
        rig.step(*player, 47);
        ASSERT_EQ(player->nextAttemptAt(), 50);
        available = false;
        rig.step(*player, 47.5);
        EXPECT_EQ(player->state(), State::waitingForOutput);
        // While the output is missing no due time is shown, but the player remembers it and
        // restores it when the output returns.
        EXPECT_FALSE(player->nextAttemptAt());
        EXPECT_EQ(player->events().back().kind, "waitingForOutput");
        rig.step(*player, 47.6);  // still gone: nothing more happens
        // The three events are the start, the interruption and the wait; ticking on while the
        // output is still gone adds no more.
        EXPECT_EQ(player->events().size(), 3u);

        available = true;
        rig.step(*player, row.returnsAt);
        EXPECT_EQ(player->state(), State::waiting);
        EXPECT_EQ(player->nextAttemptAt(), row.retryDueAt);
        if (row.retryDueAt > row.returnsAt) {
            rig.step(*player, std::nextafter(row.retryDueAt, 0.0));
            EXPECT_EQ(player->state(), State::waiting);
        }
        // The return itself only leads back to waiting, so even an overdue retry needs one more
        // tick. The small addition gives the second row that later time, 55.01, while the first
        // uses 50.
        rig.step(*player, std::max(row.retryDueAt, row.returnsAt + 0.01));
        EXPECT_EQ(player->state(), State::preparing);
        // The loss during the wait neither spent a retry nor gave one back; the single attempt is
        // the one from the failure.
        EXPECT_EQ(player->attempts(), 1);
    }
}

TEST(AsyncRecoveringAudioPlayerTest, LostOutputWhilePlayingUsesNoRetry) {
    RecoveryRig rig;
    // Declared before the player, because the gate reads this variable through a pointer and it
    // has to outlive the player.
    bool available = true;
    auto player = rig.playing(1, playerSettings(), &available);
    rig.play(10000);
    rig.step(*player, 2);
    available = false;
    rig.step(*player, 3);
    EXPECT_EQ(player->state(), State::waitingForOutput);
    EXPECT_FALSE(player->session());
    EXPECT_EQ(player->replayedObservedFrames(), 1808);
    available = true;
    rig.step(*player, 4);
    EXPECT_EQ(player->state(), State::preparing);
    // Of the 10000 frames heard 8192 are confirmed, so the run resumes there and the 1808 beyond
    // are replayed.
    EXPECT_EQ(player->originFrame(), 8192);
    rig.step(*player, 5);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(player->attempts(), 0);
    EXPECT_EQ(player->retryWindow().usedRetries, 0);
    EXPECT_EQ(eventWords(player->events()),
              (std::vector<std::string>{"started@0", "waitingForOutput@8192", "started@8192"}));
    // Entries 0 to 2 are from the start and 3 and 4 from the step at 2, so the sixth is the first
    // thing the sink hears of the loss.
    EXPECT_EQ(rig.sink->sequence()[5], "ended(interrupted)");
}

// The session fails at once when its device goes away, before the gate's route sample can show
// it: the run waits for the output without spending a retry, however often that happens, and
// plays on where it was confirmed once the output is back.
TEST(AsyncRecoveringAudioPlayerTest, AnOutputWhoseDeviceWentAwayWaitsForItAndKeepsItsRetries) {
    // The change takes the device away or brings it back, depending on the flag, so the same loop
    // can repeat each kind of loss.
    struct Case {
        const char* name;
        std::function<void(SimulatedAudioHardware&, bool back)> change;
    };
    const Case cases[] = {
        {"jack pulled", [](SimulatedAudioHardware& h, bool back) { h.setJackConnected(headphonesUID, back); }},
        {"device not alive", [](SimulatedAudioHardware& h, bool back) { h.setDeviceAlive(headphonesUID, back); }},
        {"device removed",
         [](SimulatedAudioHardware& h, bool back) {
             if (back) {
                 h.restoreDevice(headphonesUID);
             } else {
                 h.removeDevice(headphonesUID);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRig rig;
        bool available = true;
        auto player = rig.playing(1, playerSettings(), &available);
        std::vector<std::string> expected{"started@0"};
        double now = 1;
        // More losses than the three retries the budget holds.
        for (int loss = 1; loss <= 5; ++loss) {
            SCOPED_TRACE(loss);
            rig.play(10000);
            rig.step(*player, now += 1);
            // Read before the device goes, since the run must resume from exactly this frame. Each
            // round plays 10000 frames from a block boundary and so confirms 8192 more: 8192,
            // 16384, and 40960 after the fifth.
            const std::int64_t confirmed = player->confirmedFrame();
            c.change(rig.audio.hardware(), false);
            // The gate still reports the output as available here, so only the session's own
            // failure can tell the player that the device is gone. Treating it as an ordinary
            // failure would spend a retry.
            rig.step(*player, now += 0.01);  // the gate has not seen it yet
            EXPECT_EQ(player->state(), State::waitingForOutput);
            EXPECT_FALSE(player->nextAttemptAt());
            available = false;
            rig.step(*player, now += 0.5);
            EXPECT_EQ(player->state(), State::waitingForOutput);
            c.change(rig.audio.hardware(), true);
            available = true;
            // The first step after the return rewinds and prepares; the next one starts the
            // output.
            rig.step(*player, now += 0.5);
            EXPECT_EQ(player->state(), State::preparing);
            EXPECT_EQ(player->originFrame(), confirmed);
            rig.step(*player, now += 0.01);
            ASSERT_EQ(player->state(), State::playing);
            expected.push_back("waitingForOutput@" + std::to_string(confirmed));
            expected.push_back("started@" + std::to_string(confirmed));
        }
        EXPECT_EQ(player->attempts(), 0);
        EXPECT_EQ(player->retryWindow().usedRetries, 0);
        EXPECT_EQ(player->successfulRecoveries(), 0);
        EXPECT_EQ(eventWords(player->events()), expected);
        // An output that fails on a device still there counts as before.
        rig.breakOutput();
        rig.step(*player, now += 1);
        EXPECT_EQ(player->state(), State::waiting);
        EXPECT_EQ(player->events().back().kind, "interrupted");
    }
}

// Without the gate, an output whose device went away starts again at once, also without a
// retry; a device still gone then fails that start, which counts.
TEST(AsyncRecoveringAudioPlayerTest, WithoutTheGateAnOutputWhoseDeviceWentAwayStartsAgainAtOnce) {
    RecoveryRig rig;
    auto player = rig.playing(1);
    rig.play(5000);
    // Lets the player see the 5000 frames, of which one block is confirmed, before the jack is
    // pulled.
    rig.step(*player, 1.5);
    rig.audio.hardware().setJackConnected(headphonesUID, false);
    rig.step(*player, 2);
    EXPECT_EQ(player->state(), State::waitingForOutput);
    // With no gate to ask, the next tick simply tries again, and still counts no attempt.
    rig.step(*player, 2.1);
    EXPECT_EQ(player->state(), State::preparing);
    EXPECT_EQ(player->attempts(), 0);
    rig.step(*player, 2.2);
    EXPECT_EQ(player->state(), State::waiting);
    EXPECT_EQ(eventWords(player->events()),
              (std::vector<std::string>{"started@0", "waitingForOutput@4096", "interrupted@4096"}));
    // The jack is still out, so starting the output fails. It is this failed start, not the loss
    // before it, that is logged as an interruption.
    EXPECT_EQ(player->events().back().detail, "unavailable");
}

TEST(AsyncRecoveringAudioPlayerTest, OutputMissingFromTheStartIsAwaitedBeforeTheProducerEverRan) {
    // The producer's worker has not made its mixer yet when the first rewind is asked for.
    RecoveryRig rig;
    auto player = rig.make();
    bool available = false;
    player->configureOutputAvailability([&] { return available; });
    player->start(1);
    // The gate is asked within start itself, so no tick is needed to get here.
    EXPECT_EQ(player->state(), State::waitingForOutput);
    available = true;
    // A plain tick, so the rewind is requested while the producer has still not run once; the step
    // after it lets the worker catch up and the output start.
    player->tick(2);
    EXPECT_EQ(player->state(), State::preparing);
    rig.step(*player, 3);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(eventWords(player->events()), (std::vector<std::string>{"waitingForOutput@0", "started@0"}));
}

TEST(AsyncRecoveringAudioPlayerTest, OnlyAnOutputThatHadStartedIsFadedInWhenItsDeviceReturns) {
    // Whether the device is there when the run starts is a race with its first inspection: a run
    // that had to wait for it must still begin as the programme was rendered.
    constexpr std::int64_t fade = 4800;
    // Frames heard before the output was lost; none: it was missing from the start.
    for (const std::int64_t heard : {std::int64_t{0}, std::int64_t{1000}}) {
        SCOPED_TRACE(heard);
        RecoveryRig rig;
        auto player = rig.make(playerSettings(PlaybackExtent::continuous(), {0.2, 0.5, 1.0}, fade));
        // With nothing heard, the output is missing when the run starts; otherwise it is there
        // first and is taken away after 1000 frames.
        bool available = heard > 0;
        player->configureOutputAvailability([&] { return available; });
        player->start(1);
        if (heard > 0) {
            rig.step(*player, 1);
            ASSERT_EQ(player->state(), State::playing);
            rig.play(heard);
            available = false;
            rig.step(*player, 2);
        }
        ASSERT_EQ(player->state(), State::waitingForOutput);
        // Both cases resume from frame 0, as 1000 frames do not complete a block. Only whether an
        // output had played before can decide about the fade.
        ASSERT_EQ(player->confirmedFrame(), 0);
        available = true;
        rig.step(*player, 3);
        rig.step(*player, 4);
        ASSERT_EQ(player->state(), State::playing);
        rig.play(8192);
        const auto expected = referenceFrames(8192);
        // The capture begins with the frames heard before the loss, so the output under test
        // starts at that offset.
        EXPECT_EQ(framesOf(rig.captured(), static_cast<std::size_t>(heard), 8192),
                  heard > 0 ? fadedIn(expected, fade) : expected);
    }
}

TEST(AsyncRecoveringAudioPlayerTest, WithTheGateAProducerFailureExhaustsAtOnce) {
    // The producer fails rendering ahead, past the 16 blocks of its first fill.
    for (const bool gated : {true, false}) {
        SCOPED_TRACE(gated);
        RecoveryRig rig;
        auto player = rig.make(playerSettings(), failingMixerFactory(16 * 4096 + 100));
        if (gated) player->configureOutputAvailability([] { return true; });
        player->start(1);
        rig.step(*player, 1);
        ASSERT_EQ(player->state(), State::playing) << player->events().back().detail;
        // Starting the output took blocks from the queue and made room, so the producer now
        // renders on into the 17th block and fails. The player does not know until its next tick.
        rig.executor->runUntilIdle();
        ASSERT_EQ(player->sourceStatistics()->state, AsyncPCMState::failed);
        rig.play(4096);
        rig.step(*player, 2);
        if (gated) {
            EXPECT_EQ(player->state(), State::exhausted);
            EXPECT_EQ(player->events().back(), (RecoveryEvent{"exhausted", 2, 0, 0, "preparationFailed"}));
        } else {
            // Blocks already made still play.
            EXPECT_EQ(player->state(), State::playing);
        }
    }
}

TEST(AsyncRecoveringAudioPlayerTest, ScheduledRecoveryStartsAtTheOwnersHostTimeOrIsRetried) {
    struct Row {
        std::string name;
        // Counted in host ticks, of which the test's clock has one per nanosecond: 20'000'000 are
        // 20 ms. The rows cover a start too close to be met, one that works and one too far ahead
        // to be accepted.
        std::uint64_t lead;
        std::string recoveryEvent;
    };
    const std::vector<Row> rows = {
        {"20 ms ahead is missed", 20'000'000, "interrupted:missedStartDeadline"},
        {"half a second ahead", 500'000'000, "recovered:scheduledHostStart=#; not observed playback"},
        {"31 s ahead", 31'000'000'000, "interrupted:invalidStartTime"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        auto player = rig.make();
        std::vector<std::int64_t> prepared;
        std::uint64_t startAt = 0;
        player->configureRecoveryScheduling([&] { return rig.audio.clock().hostTicks(); },
                                            [&](std::int64_t confirmed) {
                                                prepared.push_back(confirmed);
                                                // Kept so that the test can compare it with the
                                                // start named in the event.
                                                startAt = rig.audio.clock().hostTicks() + row.lead;
                                                return AudioRecoveryPreparation{.hostTime = startAt};
                                            });
        player->start(1);
        rig.step(*player, 1);
        rig.play(5000);
        rig.step(*player, 1.1);
        rig.breakOutput();
        rig.step(*player, 1.2);
        rig.step(*player, 1.4);
        // The preparation is called once, as the retry begins, and receives the confirmed frame:
        // 4096 of the 5000 heard.
        EXPECT_EQ(prepared, std::vector<std::int64_t>{4096});
        rig.step(*player, 1.5);
        const RecoveryEvent& last = player->events().back();
        std::string expected = row.recoveryEvent;
        // The start time is known only once the row has run, so the # in the expected text is
        // filled in here.
        if (const auto mark = expected.find('#'); mark != std::string::npos) {
            expected.replace(mark, 1, std::to_string(startAt));
        }
        EXPECT_EQ(last.kind + ":" + last.detail, expected);
        // Both bad leads leave the run waiting for another try; neither exhausts it.
        EXPECT_EQ(player->state(), last.kind == "recovered" ? State::playing : State::waiting);
    }
}

// A retry whose producer fills after the start its preparation scheduled misses that start. No
// output failed: the try is repeated, however often, after the delay of the retry it repeats, and
// spends no retry. The next preparation asks for a lead that covers a preparation as slow: the
// normal lead plus the time the late one took, at most 2.5 s (a recovered output still waiting
// for a later start would count as stalled). Once the retry budget is renewed the normal lead
// is back.
TEST(AsyncRecoveringAudioPlayerTest, AStartMissedBySlowPreparationLengthensTheNextLead) {
    struct Row {
        std::string name;
        std::vector<double> preparations;  // seconds each try's preparation takes, the last one for the rest
        std::vector<double> leads;
        std::vector<std::string> after;  // the events after the output's failure
    };
    const std::string missed = "interrupted:missedStartDeadline";
    // A preparation of 0.5 s misses the lead of 0.4, so the next lead is 0.4 + 0.5 = 0.9. One of 2
    // s gives 2.4. One of 2.6 s would give 3.0 and is held at 2.5, which is still too short, so
    // the run keeps missing until the sixth try takes only 1 s.
    const std::vector<Row> rows = {
        {"in time for the normal lead", {0.3}, {0.4}, {"recovered"}},
        {"late for it", {0.5}, {0.4, 0.9}, {missed, "recovered"}},
        {"late, within the longest lead", {2}, {0.4, 2.4}, {missed, "recovered"}},
        {"slower than the longest lead allows, five times", {2.6, 2.6, 2.6, 2.6, 2.6, 1},
         {0.4, 2.5, 2.5, 2.5, 2.5, 2.5},
         {missed, missed, missed, missed, missed, "recovered"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        ManualClock& clock = rig.audio.clock();
        // The scheduled start is on the host clock while ticks are given in seconds, so the two
        // have to move together. This advances the clock to the time that is then passed to the
        // player.
        const auto at = [&](double now) { clock.advance(now - clock.uptime()); };
        auto player = rig.make(playerSettings(PlaybackExtent::continuous(), {0.2, 0.5, 1.0}, 0, 1.0));
        std::vector<double> leads;
        player->configureRecoveryScheduling([&] { return clock.hostTicks(); }, [&](std::int64_t) {
            // Asks the player for its lead at each preparation, since a miss changes the answer,
            // and records it for comparison with the row.
            leads.push_back(player->recoveryStartLead(0.4));
            return AudioRecoveryPreparation{.hostTime = clock.hostTicks() + AudioHostTime::hostTimeForSeconds(leads.back())};
        });
        player->start(clock.uptime());
        rig.step(*player, clock.uptime());
        rig.breakOutput();
        rig.step(*player, clock.uptime());
        // Marks where the events after the failure begin, so the start and the first interruption
        // are left out of the comparison.
        const std::size_t failed = player->events().size();
        // The limit of 20 tries ends the loop for a player that never recovers; the longest row
        // needs 6.
        for (std::size_t attempt = 0; player->state() == State::waiting && attempt < 20; ++attempt) {
            const double retry = *player->nextAttemptAt();
            // The first retry after the failure, then each repeated try, half a second later.
            EXPECT_NEAR(retry - clock.uptime(), attempt == 0 ? 0.2 : 0.5, 1e-9) << attempt;
            // Once the list runs out its last value is used again, so a row with one entry is
            // equally slow on each try.
            const double preparation = row.preparations[std::min(attempt, row.preparations.size() - 1)];
            at(retry);
            player->tick(retry);  // prepares: the producer has not rendered yet
            at(retry + preparation);
            rig.step(*player, retry + preparation);
            // Only the first retry is spent.
            EXPECT_EQ(player->retryWindow().usedRetries, 1);
        }
        ASSERT_EQ(leads.size(), row.leads.size());
        for (std::size_t i = 0; i < leads.size(); ++i) EXPECT_NEAR(leads[i], row.leads[i], 1e-9) << i;
        std::vector<std::string> after;
        for (std::size_t i = failed; i < player->events().size(); ++i) {
            const RecoveryEvent& event = player->events()[i];
            // The detail of a recovery contains its host start time, which differs from row to
            // row, so only its kind is compared.
            after.push_back(event.kind == "recovered" ? event.kind : event.kind + ":" + event.detail);
        }
        EXPECT_EQ(after, row.after);

        // The first row never missed a start, so it has no longer lead that could go back to
        // normal.
        if (player->state() != State::playing || leads.size() < 2) continue;
        // A second of steady playback renews the budget, and with it the normal lead.
        EXPECT_NEAR(player->recoveryStartLead(0.4), row.leads.back(), 1e-9);
        const double started = clock.uptime();
        // Renewal needs 48000 frames and one second: at least 12 blocks, which at 0.1 s each take
        // 1.2 s. The limit of 30 leaves room and still ends the loop if no renewal comes.
        for (int block = 1; block <= 30 && player->retryBudgetResets() == 0; ++block) {
            rig.play(4096);
            rig.step(*player, started + 0.1 * block);
        }
        EXPECT_EQ(player->retryBudgetResets(), 1);
        EXPECT_EQ(player->recoveryStartLead(0.4), 0.4);
        // The remembered preparation time has to be cleared along with the budget, or the next
        // retry would still ask for the longer lead.
        EXPECT_FALSE(player->missedStartPreparationSeconds());
    }
}

// A preparation that fails exhausts the run with retries left; one whose host clock capture a
// busy machine held up (slowCapture) is no failure: it is made again after the retry's delay,
// however often, and spends none of the retries.
TEST(AsyncRecoveringAudioPlayerTest, AFailingPreparationExhaustsAndASlowCaptureIsMadeAgain) {
    {
        RecoveryRig rig;
        auto player = rig.make();
        player->configureRecoveryScheduling(nullptr, [](std::int64_t) -> AudioRecoveryPreparation {
            throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidStartTime);
        });
        player->start(1);
        rig.step(*player, 1);
        rig.breakOutput();
        rig.step(*player, 2);
        rig.step(*player, 2.2);
        EXPECT_EQ(player->state(), State::exhausted);
        // Only the first retry was used. The run ends in the tick that called the preparation,
        // with the clock failure's own name as the detail.
        EXPECT_EQ(player->events().back(), (RecoveryEvent{"exhausted", 2.2, 0, 1, "invalidStartTime"}));
    }
    RecoveryRig rig;
    auto player = rig.make();
    // More slow captures than the three retries, so the run could not get through them if each one
    // counted.
    int slowCaptures = 5;
    player->configureRecoveryScheduling([&] { return rig.audio.clock().hostTicks(); }, [&](std::int64_t) {
        if (slowCaptures > 0) {
            --slowCaptures;
            throw AudioHostClockFailure(AudioHostClockFailure::Case::slowCapture);
        }
        return AudioRecoveryPreparation{.hostTime = rig.audio.clock().hostTicks() + 400'000'000};
    });
    player->start(1);
    rig.step(*player, 1);
    rig.breakOutput();
    rig.step(*player, 2);
    // The first retry's capture at 2.2, the others each half a second later.
    double now = 2.2;
    // The captures fall at 2.2, 2.7, 3.2, 3.7 and 4.2, and the sixth try at 4.7 succeeds. The
    // number in the event rises with each try while the used retries stay at 1.
    for (int capture = 1; capture <= 5; ++capture) {
        SCOPED_TRACE(capture);
        rig.step(*player, now);
        ASSERT_EQ(player->state(), State::waiting);
        EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", now, 0, capture, "slowCapture"}));
        EXPECT_EQ(player->retryWindow().usedRetries, 1);
        EXPECT_EQ(player->nextAttemptAt(), now + 0.5);
        now += 0.5;
    }
    rig.step(*player, now);
    EXPECT_EQ(player->state(), State::preparing);
    rig.step(*player, now + 0.01);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(player->events().back().kind, "recovered");
    EXPECT_EQ(player->retryWindow().usedRetries, 1);
}

TEST(AsyncRecoveringAudioPlayerTest, SessionsThatDoNotFitTheRunAreFailedStarts) {
    struct Row {
        std::string name;
        std::int64_t sessionRate;
        // Left empty, the session takes the extent of the run, so that the row differs from it in
        // the rate alone.
        std::optional<std::int64_t> sessionFrames;
    };
    for (const auto& row : {Row{"another rate", 44100, std::nullopt}, Row{"another extent", rate, 20000}}) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        // Replaces the rig's own session with one the player did not ask for. The player has to
        // compare rate and extent itself before it starts the session.
        rig.sessionOverride = [&](const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer source) {
            return std::make_unique<BufferedAudioSession>(
                row.sessionRate, row.sessionFrames ? PlaybackExtent::finite(*row.sessionFrames) : extent,
                BufferedAudioSession::Mode::mutedDevice, std::nullopt, 1.0f, std::move(source), rig.audio.shared());
        };
        auto player = rig.make(playerSettings(PlaybackExtent::finite(30000)));
        player->start(1);
        rig.step(*player, 1);
        EXPECT_EQ(player->state(), State::waiting);
        // A mismatch is handled as a failed start, with a retry to follow, and does not end the
        // run at once.
        EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 1, 0, 0, "sessionContractMismatch"}));
        EXPECT_EQ(player->sourceStatistics()->deliveredFrames, 0);  // the session never started
        EXPECT_EQ(rig.sink->sequence(), std::vector<std::string>{"flush"});  // no output began
    }
}

TEST(AsyncRecoveringAudioPlayerTest, TheLogKeepsTheLatest512Events) {
    // Losing and regaining the output while preparing records one event per loss.
    RecoveryRig rig;
    auto player = rig.make();
    bool available = true;
    player->configureOutputAvailability([&] { return available; });
    player->start(0);
    double now = 0;
    // Losses fall at 0.001, 0.003, 0.005 and so on. The 513th pushes out the first, so the log now
    // begins at 0.003. The ticks never run the producer, so no output starts and adds events, and
    // the whole loop takes about a second, well within the preparation timeout.
    for (int i = 0; i < 513; ++i) {
        available = false;
        player->tick(now += 0.001);
        available = true;
        player->tick(now += 0.001);
    }
    EXPECT_EQ(player->events().size(), 512u);
    EXPECT_EQ(player->droppedEvents(), 1);
    // The time was summed from many small steps, so it is compared with a tolerance for rounding.
    EXPECT_DOUBLE_EQ(player->events().front().monotonicTime, 0.003);
    EXPECT_EQ(player->events().front().kind, "waitingForOutput");
}

TEST(AsyncRecoveringAudioPlayerTest, CommandUpdatesOnlyReachTheCurrentOutput) {
    RecoveryRig rig;
    auto player = rig.make();
    const PCMCommandBuilder build = [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>{}; };
    // Returns the name of the refusal. The same empty command list is used throughout, because the
    // checks here are about the generation and epoch and not about the commands.
    const auto refusal = [&](std::uint64_t generation, const UUID& epoch) {
        return outcomeOf([&] { player->reconcileUnpreparedCommands(generation, epoch, build); });
    };
    // Before the start there is no output to address, so any generation and epoch are stale.
    EXPECT_EQ(refusal(0, UUID::random()), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_NO_THROW(player->invalidatePendingCommandUpdate());
    EXPECT_FALSE(player->lastCommandUpdate());

    player->start(1);
    rig.step(*player, 1);
    const UUID first = player->session()->outputEpoch();
    // Both values have to match the current output: first the generation is wrong with the right
    // epoch, then the other way round.
    EXPECT_EQ(refusal(1, first), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_EQ(refusal(0, UUID::random()), "AsyncCommandUpdateFailure.staleOutputClock");
    // Accepted but only queued, as the worker has not run. A second request therefore finds the
    // producer busy.
    const UUID id = player->reconcileUnpreparedCommands(0, first, build);
    EXPECT_EQ(player->lastCommandUpdate()->id, id);
    EXPECT_EQ(refusal(0, first), "AsyncCommandUpdateFailure.busy");  // the producer's own refusal

    rig.breakOutput();
    // A step would run the worker first and apply the update. A plain tick lets the failure find
    // it still pending, and it has to become stale so that commands meant for the old output do
    // not reach the next one.
    player->tick(2);  // the worker has not taken the update up
    EXPECT_EQ(player->lastCommandUpdate()->state, AsyncCommandUpdateState::stale);
    EXPECT_EQ(refusal(0, first), "AsyncCommandUpdateFailure.staleOutputClock");  // not playing
    rig.step(*player, 2.2);
    rig.step(*player, 2.3);
    ASSERT_EQ(player->state(), State::playing);
    const UUID second = player->session()->outputEpoch();
    // After the recovery the generation is 1 and the epoch is new; a request that has only one of
    // the two right is still refused.
    EXPECT_EQ(refusal(0, second), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_EQ(refusal(1, first), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_EQ(outcomeOf([&] { player->replaceFutureCommands(200000, 1, first, [] { return std::vector<PCMPlaybackCommand>{}; }); }),
              "AsyncCommandUpdateFailure.staleOutputClock");
    const UUID replaced = player->replaceFutureCommands(200000, 1, second, [] { return std::vector<PCMPlaybackCommand>{}; });
    rig.executor->runUntilIdle();
    EXPECT_EQ(player->lastCommandUpdate()->id, replaced);
    EXPECT_EQ(player->lastCommandUpdate()->state, AsyncCommandUpdateState::applied);
    player->invalidatePendingCommandUpdate();
    // Invalidation affects only an update that is still pending; one already applied keeps its
    // state.
    EXPECT_EQ(player->lastCommandUpdate()->state, AsyncCommandUpdateState::applied);
}

TEST(AsyncRecoveringAudioPlayerTest, StateNamesReadBack) {
    for (const auto state : {State::idle, State::preparing, State::playing, State::waiting, State::waitingForOutput,
                             State::exhausted, State::finished, State::cancelled}) {
        // Each listed state must survive the trip to its name and back. The names are matched
        // exactly, so "Playing" with a capital letter gives no state.
        EXPECT_EQ(asyncRecoveryStateFromRawValue(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(State::waitingForOutput), "waitingForOutput");
    EXPECT_FALSE(asyncRecoveryStateFromRawValue("Playing"));
}

}  // namespace
}  // namespace sorvanti

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/SimulatedAudio.h"
#include "PCMProducerTestSupport.h"
#include "RecoveryTestSupport.h"
#include "SorvantiAudio/Output/RecoveringAudioPlayer.h"

// The synchronous recovering player: the mixer renders inside the session's block requests on
// the test's thread, the stepped device plays what the test says.
namespace sorvanti {
namespace {

using namespace testing;
using State = RecoveryPlayerState;

struct SyncRig {
    fixtures::SimulatedAudio audio{capturingTopology()};
    std::shared_ptr<PCMPlaybackMixer> mixer = playingMixer();
    // The block sources handed to sessions, kept to call after the player is gone.
    std::vector<BufferedAudioSession::Producer> blockSources;

    RecoveringAudioPlayer::SessionFactory factory() {
        return [this](std::int64_t frames, BufferedAudioSession::Producer source) {
            blockSources.push_back(source);
            return BufferedAudioSession::makeFiniteAlwaysReady(rate, frames, BufferedAudioSession::Mode::headphoneDevice,
                                                               headphonesUID, std::move(source), audio.shared());
        };
    }
    std::unique_ptr<RecoveringAudioPlayer> make(std::int64_t total = 100000, std::vector<double> delays = {0.2, 0.5},
                                                std::int64_t fade = 0) {
        return std::make_unique<RecoveringAudioPlayer>(mixer, total, std::move(delays), fade, factory());
    }
    void play(std::int64_t frames) { audio.play(headphonesUID, frames); }
    void breakOutput() { audio.hardware().postConfigurationChange(headphonesUID); }
};

TEST(RecoveringAudioPlayerTest, ConstructionRefusesBadTotalsMixersDelaysAndFades) {
    struct Row {
        std::string name;
        std::function<std::shared_ptr<PCMPlaybackMixer>()> mixer;
        std::int64_t total;
        std::vector<double> delays;
        std::int64_t fade;
        bool accepted;
    };
    const auto fresh = [] { return std::shared_ptr<PCMPlaybackMixer>(playingMixer()); };
    const auto fresh44 = [] { return std::shared_ptr<PCMPlaybackMixer>(playingMixer({}, 44100)); };
    const std::vector<Row> rows = {
        {"a frame", fresh, 1, {1}, 0, true},
        {"no frames", fresh, 0, {1}, 0, false},
        {"four days", fresh, 16'588'800'000, {1}, 0, true},
        {"four days at 44100", fresh44, 16'588'800'000, {1}, 0, true},
        {"four days and a frame", fresh, 16'588'800'001, {1}, 0, false},
        {"a mixer that has rendered",
         [] {
             std::shared_ptr<PCMPlaybackMixer> mixer = playingMixer();
             mixer->render(10);
             return mixer;
         },
         1000, {1}, 0, false},
        {"a stopped mixer",
         [] { return std::make_shared<PCMPlaybackMixer>(rampClip("a", 100), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5); },
         1000, {1}, 0, false},
        {"no mixer", [] { return std::shared_ptr<PCMPlaybackMixer>(); }, 1000, {1}, 0, false},
        {"no delays", fresh, 1000, {}, 0, false},
        {"eleven delays", fresh, 1000, std::vector<double>(11, 1), 0, false},
        {"a delay of 0.04", fresh, 1000, {0.04}, 0, false},
        {"a delay of 300.5", fresh, 1000, {300.5}, 0, false},
        {"ten seconds of fade", fresh, 1000, {1}, 480000, true},
        {"ten seconds of fade at 44100, and a frame", fresh44, 1000, {1}, 441001, false},
        {"a negative fade", fresh, 1000, {1}, -1, false},
    };
    SyncRig rig;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { RecoveringAudioPlayer(row.mixer(), row.total, row.delays, row.fade, rig.factory()); }),
                  row.accepted ? "ok" : "RecoveryPlayerFailure.invalidConfiguration");
    }
}

TEST(RecoveringAudioPlayerTest, RestartRewindsToTheConfirmedCheckpointAndFadesIn) {
    constexpr std::int64_t fade = 4800;
    SyncRig rig;
    auto player = rig.make(100000, {0.2, 0.5}, fade);
    EXPECT_EQ(outcomeOf([&] { player->tick(-1); }), "RecoveryPlayerFailure.invalidTime");
    player->start(1);
    EXPECT_EQ(outcomeOf([&] { player->start(2); }), "RecoveryPlayerFailure.invalidState");
    EXPECT_EQ(player->checkpointFrames(), (std::vector<std::int64_t>{0, 4096, 8192, 12288, 16384}));  // the prefill
    rig.play(10000);
    player->tick(1.1);
    EXPECT_EQ(player->lastObservedFrame(), 10000);
    EXPECT_EQ(player->confirmedFrame(), 8192);
    // Two more blocks were rendered to refill the session; those below 8192 are gone.
    EXPECT_EQ(player->checkpointFrames(), (std::vector<std::int64_t>{8192, 12288, 16384, 20480, 24576}));
    EXPECT_EQ(player->peakCheckpoints(), 7);

    rig.breakOutput();
    player->tick(1.2);
    EXPECT_EQ(player->state(), State::waiting);
    EXPECT_EQ(player->nextAttemptAt(), 1.4);
    EXPECT_EQ(player->replayedObservedFrames(), 1808);
    EXPECT_EQ(player->checkpointFrames(), std::vector<std::int64_t>{8192});
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 1.2, 8192, 0, "configurationChanged"}));
    EXPECT_EQ(outcomeOf([&] { player->tick(1.1); }), "RecoveryPlayerFailure.invalidTime");
    player->tick(1.4);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_EQ(player->originFrame(), 8192);
    EXPECT_EQ(player->successfulRecoveries(), 1);
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"recovered", 1.4, 8192, 1, ""}));

    rig.play(8192);
    player->tick(1.5);
    const auto captured = rig.audio.hardware().capturedSamples(headphonesUID);
    // The first output has no fade.
    EXPECT_EQ(framesOf(captured, 0, 10000), referenceFrames(10000));
    const auto reference = referenceFrames(8192 + 8192);
    const auto restarted = framesOf(captured, 10000, 8192);
    EXPECT_EQ(restarted[0].left, reference[8192].left * static_cast<float>(1.0 / fade));
    EXPECT_EQ(restarted[fade - 1], reference[8192 + fade - 1]);
    EXPECT_EQ(std::vector<StereoFrame>(restarted.begin() + fade, restarted.end()),
              std::vector<StereoFrame>(reference.begin() + 8192 + fade, reference.end()));
}

TEST(RecoveringAudioPlayerTest, RetriesCountOverTheWholeRunAndPlayToTheEnd) {
    // Two delays: the third failure ends the run, however long playback ran in between.
    SyncRig rig;
    auto player = rig.make(200000, {0.2, 0.5});
    player->start(0);
    double now = 0;
    for (int failure = 1; failure <= 3; ++failure) {
        for (int i = 0; i < 10; ++i) {
            rig.play(4096);
            player->tick(now += 1);
        }
        rig.breakOutput();
        player->tick(now += 1);
        if (failure < 3) {
            EXPECT_EQ(player->state(), State::waiting);
            player->tick(now += 1);
            EXPECT_EQ(player->state(), State::playing);
        }
    }
    EXPECT_EQ(player->state(), State::exhausted);
    EXPECT_FALSE(player->nextAttemptAt());
    EXPECT_EQ(eventWords(player->events()),
              (std::vector<std::string>{"started@0", "interrupted@40960", "recovered@40960", "interrupted@81920",
                                        "recovered@81920", "interrupted@122880", "retryBudgetExhausted@122880"}));

    // A run that ends with its last frame: "finished", the session kept but stopped.
    SyncRig short_;
    auto finite = short_.make(10000);
    finite->start(0);
    short_.play(10000);
    finite->tick(1);
    EXPECT_EQ(finite->state(), State::finished);
    EXPECT_EQ(finite->events().back(), (RecoveryEvent{"finished", 1, 10000, 0, ""}));
    ASSERT_TRUE(finite->session());
    EXPECT_EQ(finite->session()->state(), BufferedAudioSessionState::finished);
}

TEST(RecoveringAudioPlayerTest, AnOutputThatStallsIsRetried) {
    SyncRig rig;
    auto player = rig.make();
    player->start(0);
    rig.play(100);
    player->tick(1);
    player->tick(3.99);
    EXPECT_EQ(player->state(), State::playing);
    player->tick(4);
    EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 4, 0, 0, "stalled"}));
    EXPECT_EQ(player->state(), State::waiting);
}

TEST(RecoveringAudioPlayerTest, AFailedRewindEndsTheRunSilently) {
    SyncRig rig;
    auto player = rig.make();
    player->start(0);
    rig.play(5000);
    player->tick(1);
    // Compacting the mixer's history behind the player's back voids its checkpoints.
    rig.mixer->compactCommandHistory(rig.mixer->snapshot().renderedFrames, {});
    rig.breakOutput();
    player->tick(2);
    EXPECT_EQ(player->state(), State::exhausted);
    EXPECT_EQ(eventWords(player->events()), std::vector<std::string>{"started@0"});
    EXPECT_EQ(player->replayedObservedFrames(), 5000 - 4096);
}

TEST(RecoveringAudioPlayerTest, CancelStopsInAnyStateAndTheBlockSourceOutlivesNothing) {
    SyncRig rig;
    auto player = rig.make();
    player->start(0);
    rig.breakOutput();
    player->tick(1);
    ASSERT_EQ(player->state(), State::waiting);
    player->cancel();
    EXPECT_EQ(player->state(), State::cancelled);
    EXPECT_FALSE(player->nextAttemptAt());
    EXPECT_FALSE(player->session());
    player->tick(5);  // nothing happens any more
    EXPECT_EQ(player->state(), State::cancelled);
    EXPECT_EQ(player->events().size(), 2u);

    // A block source kept beyond the player's life refuses instead of rendering.
    ASSERT_FALSE(rig.blockSources.empty());
    const auto before = rig.mixer->snapshot().renderedFrames;
    player.reset();
    EXPECT_EQ(outcomeOf([&] { rig.blockSources.front()(4096); }), "RecoveryPlayerFailure.invalidState");
    EXPECT_EQ(rig.mixer->snapshot().renderedFrames, before);
}

TEST(RecoveringAudioPlayerTest, StateNamesReadBack) {
    for (const auto state :
         {State::idle, State::playing, State::waiting, State::exhausted, State::finished, State::cancelled}) {
        EXPECT_EQ(recoveryPlayerStateFromRawValue(rawValue(state)), state);
    }
    EXPECT_FALSE(recoveryPlayerStateFromRawValue("waitingForOutput"));
}

}  // namespace
}  // namespace sorvanti

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/FakeAlsaSystem.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SimulatedAudio.h"
#include "PCMProducerTestSupport.h"
#include "RecoveryTestSupport.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiAudio/Output/RecoveringAudioPlayer.h"
#include "SorvantiPlatform/AlsaAudioHardware.h"

// The synchronous recovering player: the mixer renders inside the session's block requests on
// the test's thread, the stepped device plays what the test says.
namespace sorvanti {
namespace {

using namespace testing;
using fixtures::FakeAlsaSystem;
using Mode = BufferedAudioSession::Mode;
using State = RecoveryPlayerState;

// Sessions in `mode` on `hardware`, bound to `uid` (none: the default output); the block sources
// handed out are kept in `kept` when given.
RecoveringAudioPlayer::SessionFactory sessionsOn(std::shared_ptr<AudioHardware> hardware, Mode mode,
                                                 std::optional<std::string> uid,
                                                 std::vector<BufferedAudioSession::Producer>* kept = nullptr) {
    return [hardware, mode, uid, kept](std::int64_t frames, BufferedAudioSession::Producer source) {
        if (kept != nullptr) kept->push_back(source);
        return BufferedAudioSession::makeFiniteAlwaysReady(rate, frames, mode, uid, std::move(source), hardware);
    };
}

struct SyncRig {
    // The headphones report an I/O buffer of `ioBufferDuration` seconds.
    explicit SyncRig(double ioBufferDuration = 0) : audio(topology(ioBufferDuration)) {}
    static AudioTopology topology(double ioBufferDuration) {
        AudioTopology topology = capturingTopology();
        topology.devices[1].ioBufferDuration = ioBufferDuration;
        return topology;
    }

    fixtures::SimulatedAudio audio;
    std::shared_ptr<PCMPlaybackMixer> mixer = playingMixer();
    // The block sources handed to sessions, kept to call after the player is gone.
    std::vector<BufferedAudioSession::Producer> blockSources;

    RecoveringAudioPlayer::SessionFactory factory() {
        return sessionsOn(audio.shared(), Mode::headphoneDevice, headphonesUID, &blockSources);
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

// Three seconds without progress, and one I/O buffer more on a device that reports one (it
// renders nothing for that long between its cycles).
TEST(RecoveringAudioPlayerTest, AnOutputThatStallsIsRetried) {
    for (const double ioBuffer : {0.0, 2.0}) {
        SCOPED_TRACE(ioBuffer);
        SyncRig rig(ioBuffer);
        auto player = rig.make();
        player->start(0);
        rig.play(100);
        player->tick(1);
        player->tick(3.99 + ioBuffer);
        EXPECT_EQ(player->state(), State::playing);
        player->tick(4 + ioBuffer);
        EXPECT_EQ(player->events().back(), (RecoveryEvent{"interrupted", 4 + ioBuffer, 0, 0, "stalled"}));
        EXPECT_EQ(player->state(), State::waiting);
    }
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

// The player on the ALSA hardware over the fake: a built-in card with a headphone jack and a USB
// DAC, whose PCMs write to files. The hardware's clock moves only with the player's time, and
// only a few tens of milliseconds of it while a session plays: the device, paced on that clock,
// cannot render past what the session has scheduled, however late the test's thread gets round
// to servicing it.
struct AlsaRig {
    ScratchDirectory directory;
    const std::string builtInPCM = "file:'" + (directory / "pch.raw").string() + "',raw";
    const std::string usbPCM = "file:'" + (directory / "dac.raw").string() + "',raw";
    std::shared_ptr<FakeAlsaSystem::State> alsa = std::make_shared<FakeAlsaSystem::State>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<AlsaAudioHardware> hardware;
    std::unique_ptr<RecoveringAudioPlayer> player;
    double now = 0;

    AlsaCardFacts builtIn(bool jack) const {
        return fixtures::alsaCard("PCH", "HDA-Intel", {builtInPCM}, std::optional<bool>(jack));
    }
    AlsaCardFacts usb() const { return fixtures::alsaCard("Dac", "USB-Audio", {usbPCM}); }

    // Retries after 0.2 s, then 0.5 s.
    void start(std::vector<AlsaCardFacts> cards, Mode mode, std::optional<std::string> uid) {
        alsa->cards = std::move(cards);
        hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), clock);
        player = std::make_unique<RecoveringAudioPlayer>(playingMixer(), rate * 600, std::vector<double>{0.2, 0.5}, 0,
                                                         sessionsOn(hardware, mode, std::move(uid)));
        player->start(now);
    }
    void tick(double time) {
        clock->advance(time - now);
        now = time;
        player->tick(now);
    }
    // The output goes on playing: the player sees it render past where it was.
    bool plays() {
        const std::int64_t before = player->lastObservedFrame();
        tick(now + 0.05);
        return eventually([&] {
            player->tick(now);
            return player->state() != State::playing || player->lastObservedFrame() > before;
        }) && player->state() == State::playing;
    }
    void changeCards(std::vector<AlsaCardFacts> cards) {
        FakeAlsaSystem::change(*alsa, std::move(cards));
        FakeAlsaSystem::awaitLook(*alsa);
    }
    std::string playingOn() const { return OutputDeviceInfo::actualOutput(player->session()->engine()).uid; }
    // The log as "kind detail" lines, the built-in card's PCM named "pch".
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        for (const auto& event : player->events()) {
            std::string line = event.kind + (event.detail.empty() ? "" : " " + event.detail);
            if (const auto at = line.find(builtInPCM); at != std::string::npos) line.replace(at, builtInPCM.size(), "pch");
            lines.push_back(std::move(line));
        }
        return lines;
    }
};

// Changes of the sound cards reach the player as failed outputs: it drops the output, retries on
// its own delays and plays on from the confirmed frame once the device is back, or ends the run
// when no retry is left.
TEST(RecoveringAudioPlayerTest, RidesOutSoundCardChanges) {
    using Cards = std::function<std::vector<AlsaCardFacts>(const AlsaRig&)>;
    using Action = std::function<void(AlsaRig&)>;
    struct Row {
        std::string name;
        Cards cards;
        Mode mode;
        std::optional<std::string> uid;  // none: the default output
        Action change;       // while playing; none: the PCM is busy at the start
        Action restore;      // before retry `failedRetries`; none: never
        int failedRetries;
        std::vector<std::string> log;
        State state;
        std::string playingOn;  // at the end, when playing
    };
    const Cards builtIn = [](const AlsaRig& rig) { return std::vector{rig.builtIn(true)}; };
    const Cards builtInAndUSB = [](const AlsaRig& rig) { return std::vector{rig.builtIn(true), rig.usb()}; };
    const Action pullJack = [](AlsaRig& rig) { rig.changeCards({rig.builtIn(false)}); };
    const Action putJackBack = [](AlsaRig& rig) { rig.changeCards({rig.builtIn(true)}); };
    const Action removeBuiltIn = [](AlsaRig& rig) { rig.changeCards({}); };
    const Action unplugBuiltIn = [](AlsaRig& rig) { rig.changeCards({rig.usb()}); };
    const Action freePCM = [](AlsaRig& rig) {
        FakeAlsaSystem::setBusy(*rig.alsa, rig.builtInPCM, false);
        FakeAlsaSystem::awaitLook(*rig.alsa);
    };
    const std::string busy =
        "interrupted deviceUnavailable(BuiltInSpeakerDevice (pch): busy, another program holds the sound device)";
    const std::vector<Row> rows = {
        {"jack pulled, put back before the retry", builtIn, Mode::headphoneDevice, headphonesUID, pullJack,
         putJackBack, 0, {"started", "interrupted configurationChanged", "recovered"}, State::playing, headphonesUID},
        {"jack pulled, put back after a retry without it", builtIn, Mode::headphoneDevice, headphonesUID,
         pullJack, putJackBack, 1,
         {"started", "interrupted configurationChanged", "interrupted unavailable", "recovered"}, State::playing,
         headphonesUID},
        {"card removed for good", builtIn, Mode::headphoneDevice, headphonesUID, removeBuiltIn, nullptr, 0,
         {"started", "interrupted configurationChanged", "interrupted unavailable", "interrupted unavailable",
          "retryBudgetExhausted"},
         State::exhausted, ""},
        {"card removed, the USB DAC becomes the default output", builtInAndUSB, Mode::mutedDevice, std::nullopt,
         unplugBuiltIn, nullptr, 0, {"started", "interrupted configurationChanged", "recovered"}, State::playing,
         "ALSA:Dac:0"},
        {"jack pulled under a session on the speaker", builtIn, Mode::mutedDevice, std::nullopt, pullJack,
         nullptr, 0, {"started"}, State::playing, speakerUID},
        {"PCM busy at start, let go after a retry", builtIn, Mode::mutedDevice, std::nullopt, nullptr, freePCM,
         1, {busy, busy, "recovered"}, State::playing, speakerUID},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AlsaRig rig;
        if (!row.change) FakeAlsaSystem::setBusy(*rig.alsa, rig.builtInPCM, true);
        rig.start(row.cards(rig), row.mode, row.uid);
        if (row.change) {
            ASSERT_TRUE(rig.plays());
            EXPECT_EQ(rig.playingOn(), row.uid.value_or(speakerUID));
            row.change(rig);
            rig.tick(rig.now + 0.01);
        }
        // The frame every restart begins at: nothing plays between the failures.
        const std::int64_t rewound = rig.player->confirmedFrame();
        for (int retry = 0; rig.player->state() == State::waiting; ++retry) {
            EXPECT_FALSE(rig.player->session());
            if (row.restore && retry == row.failedRetries) row.restore(rig);
            const double due = *rig.player->nextAttemptAt();
            const std::int64_t attempts = rig.player->attempts();
            rig.tick(due - 0.01);
            EXPECT_EQ(rig.player->attempts(), attempts) << "retried before its delay";
            rig.tick(due);
            EXPECT_EQ(rig.player->attempts(), attempts + 1);
        }
        EXPECT_EQ(rig.log(), row.log);
        for (const auto& event : rig.player->events()) {
            if (event.kind != "started") {
                EXPECT_EQ(event.frame, rewound) << event.kind;
            }
        }
        EXPECT_EQ(rawValue(rig.player->state()), rawValue(row.state));
        if (row.state == State::playing) {
            EXPECT_TRUE(rig.plays());
            EXPECT_EQ(rig.playingOn(), row.playingOn);
            EXPECT_EQ(rig.player->successfulRecoveries(), row.log.back() == "recovered" ? 1 : 0);
        } else {
            EXPECT_FALSE(rig.player->nextAttemptAt());
            EXPECT_FALSE(rig.player->session());
        }
    }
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

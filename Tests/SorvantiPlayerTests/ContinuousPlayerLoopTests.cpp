// The classic runtime's loop, observation and shutdown on stepped simulated audio: device
// faults, the states the status snapshot derives from them, and shutdowns that are not clean.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/HeldSqliteWrites.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ClassicSite;
using testing::codeOf;
using testing::SteppedAudio;

class LoopTest : public ::testing::Test {
public:
    using Each = std::function<void(ContinuousPlayer& player, double elapsed, double sleep)>;

    // Runs a fresh runtime; `each` is called at every sleep after the start-up with the runtime,
    // the stepped uptime since the first of them and the sleep's length. Returns "ok" or the failure's
    // code.
    std::string run(const PlayerConfiguration& configuration, std::optional<double> seconds,
                    const Each& each, ContinuousPlayerEnvironment environment) {
        return codeOf([&] {
            ContinuousPlayer player(configuration, signals, std::move(environment));
            // Counted from the first sleep after the start-up, however long the bootstrap took.
            std::optional<double> begin;
            audio.onSleep = [&](double sleep) {
                if (!player.controller()) return;
                if (!begin) begin = audio.audio.clock().uptime();
                each(player, audio.audio.clock().uptime() - *begin, sleep);
            };
            audio.settled = [&player] { return !player.headphone() || player.headphone()->monitor()->isIdle(); };
            player.run(seconds, false);
        });
    }
    std::string run(const PlayerConfiguration& configuration, std::optional<double> seconds, const Each& each) {
        return run(configuration, seconds, each, audio.environment());
    }

    ClassicSite site;
    SteppedAudio audio{AudioTopology::speakerAndHeadphones()};
    PlayerSignals signals{PlayerSignals::Watching::none};
};

TEST_F(LoopTest, TheSnapshotFollowsTheOutputThroughAStallAndItsRecovery) {
    std::vector<std::string> states;  // each state once, in the order first seen
    std::set<std::string> epochs;
    std::optional<PlayerHealth> starting;
    std::vector<std::string> unnamedOutputs;  // health that says playing, not on the output it plays
    const std::string code = run(site.configuration(), 20.0, [&](ContinuousPlayer& player, double elapsed, double) {
        if (!player.controller()) return;
        if (!starting) starting = player.health("running");
        const AsyncRecoveringAudioPlayer& output = player.controller()->audio();
        if (const PlayerHealth health = player.health("running");
            health.audioState == "playing" &&
            (!health.outputEpoch || health.outputEpoch != output.session()->outputEpoch() ||
             health.observedThroughFrame < output.originFrame())) {
            unnamedOutputs.push_back(std::to_string(elapsed) + " s: epoch " +
                                     (health.outputEpoch ? health.outputEpoch->uppercaseString() : "none") +
                                     ", frame " + std::to_string(health.observedThroughFrame));
        }
        const std::string state(deviceReportedStateName(player.snapshot(false).state));
        if (states.empty() || states.back() != state) states.push_back(state);
        if (player.output()) epochs.insert(player.output()->outputEpoch.uppercaseString());
        // The speaker renders nothing for a while: the output stalls and is rebuilt.
        audio.audio.hardware().setRenderStalled(audio.device, elapsed > 4 && elapsed < 9);
    });
    ASSERT_EQ(code, "ok");
    // Also at a new output's first pass, before it has played a frame past its origin.
    EXPECT_EQ(unnamedOutputs, std::vector<std::string>{});
    // The stalled output's clock readings are refused by the journal bridge; an issue stays
    // reported for the rest of the run, while the audio recovers on a new output.
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "needsAttention"}));
    EXPECT_EQ(epochs.size(), 2u);
    // After the first pass: preparing, nothing observed yet.
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->audioState, "preparing");
    EXPECT_EQ(starting->observedThroughFrame, 0);
    EXPECT_FALSE(starting->outputEpoch);
    EXPECT_FALSE(starting->snapshot.plan);
    EXPECT_FALSE(starting->snapshot.output);
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.recoveries, 1);
    EXPECT_EQ(last.journalIssues, (std::vector<std::string>{"invalidObservation"}));
    EXPECT_EQ(last.workersDrained, true);
    ASSERT_TRUE(last.snapshot.plan);
    ASSERT_TRUE(last.snapshot.output);
    EXPECT_EQ(last.snapshot.plan->outputEpoch, last.snapshot.output->outputEpoch);
}

TEST_F(LoopTest, WhileTheHeadphoneOutputIsAwayTheLoopWaitsLongerAndForgetsTheOutput) {
    audio.device = "BuiltInHeadphoneOutputDevice";
    std::set<double> waitingSleeps;  // lengths of the sleeps after passes that found the output away
    std::optional<PlayerHealth> away;
    std::string events;  // the audio player's, for a failure message
    bool jackPulled = false;
    bool routeLeftReady = false;
    const std::string code =
        run(site.configuration(PlayerOutputPolicy::headphoneJackMuted), 12.0,
            [&](ContinuousPlayer& player, double elapsed, double sleep) {
                if (player.controller()) {
                    events.clear();
                    for (const RecoveryEvent& event : player.controller()->audio().events()) {
                        events += event.kind + ":" + event.detail + " ";
                    }
                }
                const bool pulled = elapsed > 3 && elapsed < 7;
                if (pulled != jackPulled) audio.audio.hardware().setJackConnected(audio.device, !pulled);
                jackPulled = pulled;
                if (player.controller() && player.controller()->audio().state() == AsyncRecoveryState::waitingForOutput) {
                    waitingSleeps.insert(sleep);
                    if (elapsed > 6) away = player.health("running");
                    // The route monitor inspects on its own queue, in real time: on a busy machine
                    // its verdict can trail the stepped clock, so any pass of the pull counts.
                    const PlayerHealth now = player.health("running");
                    if (now.outputRoute && now.outputRoute->decision != "ready") routeLeftReady = true;
                }
            });
    ASSERT_EQ(code, "ok") << events;
    ASSERT_TRUE(away);
    EXPECT_EQ(away->audioState, "waitingForOutput");
    EXPECT_EQ(away->observedThroughFrame, 0);
    EXPECT_FALSE(away->snapshot.output);
    EXPECT_FALSE(away->snapshot.plan);
    ASSERT_TRUE(away->outputRoute);
    EXPECT_TRUE(routeLeftReady) << "the route monitor never saw the jack pulled";
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.audioState, "cancelled");
    EXPECT_GT(last.observedThroughFrame, 0);
    EXPECT_EQ(last.boundOutputUID, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_EQ(waitingSleeps, (std::set<double>{0.05}));
}

// A run whose output is taken away (`take` with `away` true) and given back a second later every
// 6 s, more often than the retries last: the audible trial on the headphones, or the muted run on
// the speaker (`policy` absent). The session fails the moment the output goes, before the gate
// can tell; each loss is a wait for the output, not a failed output, and the run plays on after
// every one.
void expectLossesWaitedFor(LoopTest& test, std::optional<PlayerOutputPolicy> policy,
                           const std::function<void(SimulatedAudioHardware&, bool away)>& take) {
    const bool headphones = policy.has_value();
    if (headphones) test.audio.device = "BuiltInHeadphoneOutputDevice";
    bool away = false;
    int losses = 0;
    std::string events;  // the audio player's, for a failure message
    std::int64_t attempts = -1;
    int waits = 0;
    const std::string code = test.run(headphones ? test.site.configuration(*policy) : test.site.configuration(), 40.0,
                                      [&](ContinuousPlayer& player, double elapsed, double) {
                                          const bool gone = elapsed >= 6 && std::fmod(elapsed, 6) < 1;
                                          if (gone != away) {
                                              take(test.audio.audio.hardware(), gone);
                                              if (gone) ++losses;
                                          }
                                          away = gone;
                                          if (!player.controller()) return;
                                          const AsyncRecoveringAudioPlayer& played = player.controller()->audio();
                                          attempts = played.attempts();
                                          events.clear();
                                          waits = 0;
                                          bool started = false;  // the gate's first look may trail the start
                                          for (const RecoveryEvent& event : played.events()) {
                                              events += event.kind + " ";
                                              started = started || event.kind == "started";
                                              if (started && event.kind == "waitingForOutput") ++waits;
                                          }
                                      });
    ASSERT_EQ(code, "ok") << events;
    EXPECT_EQ(losses, 6);
    EXPECT_EQ(attempts, 0) << events;
    EXPECT_EQ(events.find("interrupted"), std::string::npos) << events;
    // Once a loss: no start is tried on the route sample from before it.
    EXPECT_EQ(waits, 6) << events;
    const PlayerHealth last = test.site.health("last-run.json");
    EXPECT_EQ(last.recoveries, 0);
    EXPECT_EQ(last.reason, "duration");
    if (headphones) {
        EXPECT_EQ(last.boundOutputUID, "BuiltInHeadphoneOutputDevice");
    }
    // Six seconds away in all, and each return's preparation: the rest was played.
    EXPECT_GT(last.observedThroughFrame, 28 * 48000) << events;
}

TEST_F(LoopTest, HeadphonesPulledAgainAndAgainAreWaitedForAndCostNoRetry) {
    expectLossesWaitedFor(*this, PlayerOutputPolicy::headphoneJackTrial, [this](SimulatedAudioHardware& hardware, bool away) {
        hardware.setJackConnected(audio.device, !away);
    });
}

// The card removed and put back, under the headphones of the audible trial or under the muted
// run's speaker, which has no route to look at: once had each removal spent a retry.
void removeOrPutBack(SimulatedAudioHardware& hardware, const std::string& uid, bool away) {
    if (away) {
        hardware.removeDevice(uid);
    } else {
        hardware.restoreDevice(uid);
    }
}

TEST_F(LoopTest, AHeadphoneCardRemovedAgainAndAgainIsWaitedForAndCostsNoRetry) {
    expectLossesWaitedFor(*this, PlayerOutputPolicy::headphoneJackTrial, [this](SimulatedAudioHardware& hardware, bool away) {
        removeOrPutBack(hardware, audio.device, away);
    });
}

TEST_F(LoopTest, ASpeakerCardRemovedAgainAndAgainIsWaitedForAndCostsNoRetry) {
    expectLossesWaitedFor(*this, std::nullopt, [this](SimulatedAudioHardware& hardware, bool away) {
        removeOrPutBack(hardware, audio.device, away);
    });
}

TEST_F(LoopTest, AnExhaustedAudioPlayerFailsTheRun) {
    // Every output fails while its device stays there, more often than the retries last.
    const std::string code = run(site.configuration(), std::nullopt, [&](ContinuousPlayer&, double elapsed, double) {
        if (elapsed > 2 && elapsed < 20) audio.audio.hardware().postConfigurationChange(audio.device);
    });
    EXPECT_EQ(code, "audio_unavailable");
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "audio_unavailable");
    EXPECT_EQ(site.health("health.json").reason, "audio_unavailable");
}

TEST_F(LoopTest, AHealthWriterThatFailsMakesTheShutdownUnclean) {
    ContinuousPlayerEnvironment environment = audio.environment();
    environment.healthWrite = [](const PlayerHealth&, const fs::path&) -> fs::path { throw std::runtime_error("disk"); };
    EXPECT_EQ(run(site.configuration(), 1.0, [](ContinuousPlayer&, double, double) {}, environment), "duration");
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.workersDrained, false);
}

// A starved machine holds a health write up past the shutdown's wait for it. Every ending still
// writes its last-run document, and the record held up, however late it ends, never makes
// "health.json" say the stopped run is running.
TEST_F(LoopTest, AHealthWriteHeldUpPastTheShutdownNeverOutlastsTheStoppedRecord) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool open = false;
        bool returned = false;
    };
    struct Ending {
        std::string name;
        std::optional<double> seconds;
        Each each;
        std::string code;
    };
    const std::vector<Ending> endings{
        {"duration", 1.0, [](ContinuousPlayer&, double, double) {}, "duration"},
        // Every output fails while its device stays there, more often than the retries last.
        {"exhausted", std::nullopt,
         [this](ContinuousPlayer&, double elapsed, double) {
             if (elapsed > 2 && elapsed < 20) audio.audio.hardware().postConfigurationChange(audio.device);
         },
         "audio_unavailable"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        fs::remove(site.root / "last-run.json");
        // Shared with the writer's queue, which outlives the runtime. The first record of the
        // loop is held until the runtime has ended; the others go through.
        const auto gate = std::make_shared<Gate>();
        ContinuousPlayerEnvironment environment = audio.environment();
        environment.healthWrite = [gate](const PlayerHealth& record, const fs::path& path) {
            std::unique_lock lock(gate->mutex);
            const bool hold = record.phase == "running" && !gate->held;
            if (hold) {
                gate->held = true;
                gate->changed.wait(lock, [&] { return gate->open; });
            }
            lock.unlock();
            fs::path staged = stagePrivate(record, path);
            if (hold) {
                std::lock_guard done(gate->mutex);
                gate->returned = true;
            }
            return staged;
        };
        EXPECT_EQ(run(site.configuration(), ending.seconds, ending.each, environment), ending.code);
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, ending.code);
        EXPECT_EQ(last.workersDrained, false);
        EXPECT_EQ(site.health("health.json").phase, "stopped");

        {
            std::lock_guard lock(gate->mutex);
            EXPECT_TRUE(gate->held);
            gate->open = true;
        }
        gate->changed.notify_all();
        // The held record is dropped once its write ends: nothing of it is left in the root.
        const auto staging = [&] {
            for (const auto& entry : fs::directory_iterator(site.root)) {
                if (entry.path().filename().string().starts_with("health.json.tmp-")) return true;
            }
            return false;
        };
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard lock(gate->mutex);
            return gate->returned && !staging();
        }));
        const PlayerHealth health = site.health("health.json");
        EXPECT_EQ(health.phase, "stopped");
        EXPECT_EQ(health.reason, ending.code);
    }
}

// A starved machine holds the journal's write up past the shutdown's wait for it (SQLite
// rereading what reclaim dropped). The shutdown keeps to its deadlines, and the run ends unclean
// with its last-run document, leaving the journal to its worker instead of waiting for the held
// write: once that write ends, the journal closes on its own. Once did the runtime's end wait for
// the held write, however long it lasted.
TEST_F(LoopTest, AJournalWriteHeldUpPastTheShutdownIsLeftBehind) {
    testing::HeldSqliteWrites writes;
    const std::string code = run(site.configuration(), 1.0, [&](ContinuousPlayer&, double elapsed, double) {
        if (elapsed >= 0.5) writes.hold();
    });
    EXPECT_FALSE(writes.guardOpened()) << "the run's end waited for the held journal write";
    writes.open();
    EXPECT_EQ(code, "duration");
    EXPECT_TRUE(writes.held());
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.workersDrained, false);
    // The journal closes on its own once its write has ended: its lock is free again.
    EXPECT_TRUE(testing::eventually([&] { return FileLock::tryAcquire(site.root / "journal" / "journal.lock").has_value(); }));
}

TEST_F(LoopTest, AStopRequestEndsTheRunCleanlyWithReasonSignal) {
    const std::string code = run(site.configuration(), 30.0, [&](ContinuousPlayer& player, double, double) {
        if (player.output()) signals.request();
    });
    EXPECT_EQ(code, "ok");
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "signal");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_LT(last.uptimeSeconds, 30);
}

}  // namespace
}  // namespace sorvanti

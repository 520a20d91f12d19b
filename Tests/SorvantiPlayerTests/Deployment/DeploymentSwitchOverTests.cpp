// The deployment runtime's switch-over to a newer deployment and its rollback, run in process on
// simulated hardware whose clock the loop's sleep moves: every pass advances the manual clock by
// the pass's sleep, so a test can also jump it (the 30 s probation of a silent new output).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DeploymentPlayerSite.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/HeldSqliteWrites.h"
#include "Fixtures/SimulatedAudio.h"
#include "SorvantiPlayer/CompactDeploymentRuntime.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

const std::string headphones = "BuiltInHeadphoneOutputDevice";

struct DeploymentSwitchOverTest : ::testing::Test {
    testing::DeploymentPlayerSite site;
    fixtures::SimulatedAudio audio{AudioTopology::speakerAndHeadphones(true, AudioTopology::Rendering::realTime)};
    std::shared_ptr<ManualClock> clock{&audio.clock(), [](ManualClock*) {}};
    PlayerSignals signals{PlayerSignals::Watching::none};
    CompactDeploymentRecord first = site.recordOf(4);
    std::unique_ptr<CompactDeploymentRuntime> runtime;
    // Called after every pass's sleep with the runtime's current health; the test's script.
    std::function<void(const DeploymentHealth&)> step;
    double jump = 0;

    DeploymentSwitchOverTest() {
        clock->setWall(1'797'500'000);  // 18:33 in Tokyo, clear of the chimes and the schedule's changes
        site.install(first);
        CompactDeploymentRuntime::Seams seams;
        seams.polling.clock = clock;
        seams.polling.sleep = [this](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            clock->advance(seconds + jump);
            jump = 0;
            if (step && runtime) step(runtime->health("running", std::nullopt));
        };
        seams.session.clock = clock;
        seams.session.hardware = audio.shared();
        seams.session.calendar.audio.hostClock = clock;
        seams.session.calendar.wallClock = wallClockReader(*clock);
        runtime = std::make_unique<CompactDeploymentRuntime>(site.configuration(false), signals, false, seams);
    }

    // Publishes a second package and installs it as generation 5.
    CompactDeploymentRecord publishNext() {
        site.builder.hotelRevision = 8;
        site.publish();
        const CompactDeploymentRecord next = site.recordOf(5);
        site.install(next);
        return next;
    }

    std::string runUntilStopped() {
        try {
            runtime->run(600, false);
        } catch (const PlayerFailure& failure) {
            return failure.code;
        }
        return "ok";
    }
};

TEST_F(DeploymentSwitchOverTest, aNewerDeploymentTakesOverAfterAnObservedFade) {
    bool published = false;
    std::optional<DeploymentHealth> switched;
    std::optional<DeploymentHealth> activated;
    step = [&](const DeploymentHealth& health) {
        if (!published && health.durableGeneration == 4) {
            publishNext();
            published = true;
        }
        if (!switched && health.switches == 1) switched = health;
        if (switched && health.durableGeneration == 5) {
            activated = health;
            signals.request();
        }
    };
    EXPECT_EQ(runUntilStopped(), "ok");
    ASSERT_TRUE(switched.has_value());
    ASSERT_TRUE(switched->lastHandoff.has_value());
    EXPECT_EQ(switched->lastHandoff->fromGeneration, 4);
    EXPECT_EQ(switched->lastHandoff->toGeneration, 5);
    EXPECT_EQ(switched->lastHandoff->reason, "fadeObserved");
    EXPECT_TRUE(switched->lastHandoff->observedFadeThroughFrame.has_value());
    EXPECT_TRUE(switched->lastHandoff->oldOutputEpoch.has_value());
    EXPECT_TRUE(switched->lastHandoff->oldWorkersDrained);
    EXPECT_EQ(switched->playingGeneration, 5);
    EXPECT_FALSE(switched->pendingGeneration.has_value());
    EXPECT_FALSE(switched->handoffState.has_value());
    EXPECT_EQ(switched->durableGeneration, 4);  // the rollback is kept until the new one is heard
    ASSERT_TRUE(activated.has_value());
    EXPECT_EQ(activated->rollbackCount, 0);
    const auto saved = readPrivate<CompactDeploymentActivation>(site.playerRoot / "activation.json");
    EXPECT_EQ(saved.record.assignment.generation, 5);
}

TEST_F(DeploymentSwitchOverTest, aSilentNewOutputIsRolledBackAfterThirtySeconds) {
    bool published = false;
    bool silenced = false;
    std::optional<DeploymentHealth> restored;
    step = [&](const DeploymentHealth& health) {
        if (!published && health.durableGeneration == 4) {
            publishNext();
            published = true;
        }
        if (!silenced && health.switches == 1) {
            // The new output never delivers a clock: the device is frozen, then 31 s pass.
            audio.hardware().setRenderStalled(headphones, true);
            jump = 31;
            silenced = true;
        }
        if (silenced && !restored && health.rollbackCount == 1) {
            restored = health;
            audio.hardware().setRenderStalled(headphones, false);
            signals.request();
        }
    };
    EXPECT_EQ(runUntilStopped(), "ok");
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->playingGeneration, 4);
    EXPECT_EQ(restored->rejectedGeneration, 5);
    EXPECT_EQ(restored->updateAttention, "newOutputFailedPreviousReleaseRestored");
    EXPECT_EQ(restored->switches, 1);
    EXPECT_EQ(restored->durableGeneration, 4);
}

// A starved machine holds the journals' writes up past the stop's wait for them (SQLite
// rereading what reclaim dropped). The run still ends within its deadlines with its last-run
// record, and the runtime's end leaves the song journal to its worker instead of waiting for the
// held write: once that write ends, the journal closes on its own.
TEST_F(DeploymentSwitchOverTest, aJournalWriteHeldUpPastTheStopIsLeftBehind) {
    testing::HeldSqliteWrites writes;
    step = [&](const DeploymentHealth& health) {
        // Once the song journal has saved a batch, its next write is held; the stop comes then.
        if (!writes.holding() && health.journalSavedBatches > 0) writes.hold();
        if (writes.held() && !signals.requested()) signals.request();
        if (signals.requested()) jump = 5;  // through the stop's waits
    };
    const std::string code = runUntilStopped();
    EXPECT_TRUE(code == "signal" || code == "ok") << code;
    step = nullptr;
    runtime.reset();
    EXPECT_FALSE(writes.guardOpened()) << "the runtime's end waited for the held journal write";
    EXPECT_TRUE(writes.held());
    writes.open();
    const auto last = DeploymentHealth::fromJson(
        JsonObjectReader::parse(testing::readTestFile(site.playerRoot / "last-run.json")));
    EXPECT_EQ(last.phase, "stopped:signal");
    EXPECT_TRUE(testing::eventually(
        [&] { return FileLock::tryAcquire(site.playerRoot / "journal" / "journal.lock").has_value(); }));
}

}  // namespace
}  // namespace sorvanti

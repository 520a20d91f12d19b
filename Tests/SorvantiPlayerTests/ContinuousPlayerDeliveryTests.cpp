// The classic runtime with its delivery side: the automatic release updater and the status
// reporter against the fake management server, on stepped simulated audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "Fixtures/FakeStatusEndpoint.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"
#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;
using testing::ReceiverSite;
using testing::SteppedAudio;

// Holds started status workers until released: a sender that ignores cancellation.
class HeldWorkers {
public:
    ~HeldWorkers() { release(); }

    AsyncDeviceStatusReporter::TaskStarter starter() {
        return [this](std::function<void()> body) {
            {
                std::lock_guard lock(mutex_);
                ++running_;
            }
            std::thread([this, body = std::move(body)] {
                {
                    std::unique_lock lock(mutex_);
                    released_.wait(lock, [this] { return open_; });
                }
                body();
                std::lock_guard lock(mutex_);
                --running_;
                ended_.notify_all();
            }).detach();
        };
    }
    // Lets every held worker run and waits until they all ended.
    void release() {
        std::unique_lock lock(mutex_);
        open_ = true;
        released_.notify_all();
        ended_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable ended_;
    bool open_ = false;
    int running_ = 0;
};

// A device paired with the fake server: its inbox holds the release of asset 0 at generation 1,
// received through a real receive cycle; the player's root is "runtime" beside it.
class DeliveryTest : public ::testing::Test {
protected:
    DeliveryTest() {
        first = site.assign({0}, 1);
        EXPECT_EQ(site.cycle().state, "installed");
    }

    PlayerConfiguration configuration(std::optional<PlayerOutputPolicy> policy = std::nullopt) const {
        return PlayerConfiguration{.schemaVersion = 1,
                                   .hotelID = site.credential.hotelID,
                                   .deviceID = site.credential.deviceID,
                                   .serverURL = site.credential.serverURL,
                                   .root = (fs::canonical(site.scratch.path()) / "runtime").string(),
                                   .inbox = fs::weakly_canonical(site.layout.root).string(),
                                   .credentialPath = fs::canonical(site.credentialFile).string(),
                                   .outputPolicy = policy};
    }

    PlayerHealth lastRun() const {
        return PlayerHealth::fromJson(
            JsonObjectReader::parse(testing::readTestFile(fs::path(configuration().root) / "last-run.json")));
    }

    // Waits (in real time, bounded) until the delivery workers have nothing in flight, so that
    // the stepped clock never runs ahead of a network exchange.
    static void settle(const ContinuousPlayer& player) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool sending = player.reporter() && player.reporter()->workerActive();
            // A finished pass is collected by the next tick: wait for the worker only.
            const bool updating = player.updater() && player.updater()->workerActive();
            const bool inspecting = player.headphone() && !player.headphone()->monitor()->isIdle();
            if (!sending && !updating && !inspecting) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::string> reportedStates() const {
        std::vector<std::string> states;
        for (const testing::ReceivedStatus& status : endpoint.received()) {
            states.push_back(JsonObjectReader::parse(status.request.body).object("report").object("snapshot").string("state"));
        }
        return states;
    }

    ReceiverSite site;
    testing::FakeStatusEndpoint endpoint{*site.pinned.server};
    testing::PublishedRelease first;
    PlayerSignals signals{PlayerSignals::Watching::none};
};

TEST_F(DeliveryTest, StatusGoesOutEveryFifteenSecondsAndTheStoppedReportIsAcknowledged) {
    SteppedAudio audio;
    ContinuousPlayer player(configuration(), signals, audio.environment());
    std::vector<double> arrivals;  // stepped seconds since the first sleep at which reports had arrived
    std::optional<double> start;
    audio.onSleep = [&](double) {
        if (!player.controller()) return;  // still bootstrapping
        settle(player);
        const double now = audio.audio.clock().uptime();
        if (!start) start = now;
        while (arrivals.size() < endpoint.received().size()) arrivals.push_back(now - *start);
    };
    ASSERT_EQ(codeOf([&] { player.run(16, false); }), "ok");

    ASSERT_TRUE(player.updater());
    ASSERT_TRUE(player.reporter());
    EXPECT_FALSE(player.networkIssue());
    // Reports taken at 0 and 15 s, then the stopped one at once, a second after the last.
    EXPECT_EQ(reportedStates(), (std::vector<std::string>{"starting", "running", "stopped"}));
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_LT(arrivals[0], 0.1);
    EXPECT_NEAR(arrivals[1], 15, 0.1);
    // Each report's age is read on the clock that stamped it: no exchange outlasts a step.
    for (const testing::ReceivedStatus& status : endpoint.received()) {
        ASSERT_TRUE(status.ageSeconds);
        EXPECT_GE(*status.ageSeconds, 0);
        EXPECT_LT(*status.ageSeconds, 0.1);
    }

    const PlayerHealth last = lastRun();
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_EQ(last.stoppedReportAcknowledged, true);
    EXPECT_EQ(last.reportingState, "stopped");
    EXPECT_EQ(last.updateState, "stopped");
    EXPECT_EQ(last.updateFailures, 0);
    ASSERT_TRUE(last.snapshot.stored);
    EXPECT_EQ(last.snapshot.stored->generation, 1);
    EXPECT_EQ(last.snapshot.stored->releaseID, first.releaseID);
}

TEST_F(DeliveryTest, ANewerReleaseIsTakenIntoPlaybackWithoutRestartingTheOutput) {
    // The server already assigns a longer programme when the player starts with the first.
    const testing::PublishedRelease second = site.assign({0, 1, 2}, 2);
    AudioTopology topology = AudioTopology::speakerAndHeadphones();
    topology.devices[1].captureInMemory = true;
    SteppedAudio audio(topology, "BuiltInHeadphoneOutputDevice");
    ContinuousPlayer player(configuration(PlayerOutputPolicy::headphoneJackTrial), signals, audio.environment());
    std::set<std::string> epochs;
    audio.onSleep = [&](double) {
        settle(player);
        if (player.output()) epochs.insert(player.output()->outputEpoch.uppercaseString());
    };
    ASSERT_EQ(codeOf([&] { player.run(8, false); }), "ok");

    const PlayerHealth last = lastRun();
    EXPECT_EQ(last.workersDrained, true) << last.journalState;
    EXPECT_EQ(last.updateState, "stopped");
    ASSERT_TRUE(last.snapshot.stored);
    EXPECT_EQ(last.snapshot.stored->generation, 2);
    EXPECT_EQ(last.snapshot.stored->releaseID, second.releaseID);
    ASSERT_TRUE(last.snapshot.plan);
    EXPECT_EQ(last.snapshot.plan->releaseID, second.releaseID);
    EXPECT_GT(last.snapshot.plan->fromFrame, 0);
    // One output all along: no recovery and no second epoch.
    EXPECT_EQ(last.recoveries, 0);
    EXPECT_EQ(epochs.size(), 1u);
    // From the first sound to the last, no stretch of silence longer than a track's edge fades:
    // the device rendered the programme without a gap across the update.
    const std::vector<float> heard = audio.audio.hardware().capturedSamples(audio.device);
    const auto silentAt = [&](std::size_t frame) { return heard[2 * frame] == 0 && heard[2 * frame + 1] == 0; };
    std::size_t first = 0;
    std::size_t end = heard.size() / 2;
    while (first < end && silentAt(first)) ++first;
    while (end > first && silentAt(end - 1)) --end;
    ASSERT_GT(end - first, std::size_t{48000} * 6);
    std::int64_t silent = 0;
    std::int64_t longest = 0;
    for (std::size_t frame = first; frame < end; ++frame) {
        silent = silentAt(frame) ? silent + 1 : 0;
        longest = std::max(longest, silent);
    }
    EXPECT_LT(longest, 4800);
}

TEST_F(DeliveryTest, AStatusSenderThatIgnoresCancellationMakesTheShutdownUnclean) {
    SteppedAudio audio;
    HeldWorkers held;
    ContinuousPlayerEnvironment environment = audio.environment();
    environment.reporter.startTask = held.starter();
    ContinuousPlayer player(configuration(), signals, environment);
    std::optional<double> begin;
    audio.onSleep = [&](double) {
        if (!player.controller()) return;
        if (!begin) begin = audio.audio.clock().uptime();
        if (audio.audio.clock().uptime() > *begin + 3) signals.request();
    };
    EXPECT_EQ(codeOf([&] { player.run(std::nullopt, false); }), "signal");
    held.release();
    const PlayerHealth last = lastRun();
    EXPECT_EQ(last.reason, "signal");
    EXPECT_EQ(last.workersDrained, false);
    EXPECT_EQ(last.stoppedReportAcknowledged, false);
    EXPECT_TRUE(endpoint.received().empty());
}

TEST_F(DeliveryTest, WithoutAReceiptTheRunPlaysWithoutUpdaterAndReporter) {
    SteppedAudio audio;
    const PlayerConfiguration plain = configuration();
    {
        ContinuousPlayer seed(plain, signals, audio.environment());
        ASSERT_EQ(codeOf([&] { seed.run(1, false); }), "ok");
    }
    // The store's selection stays; its download receipt is gone.
    fs::remove(fs::path(plain.root) / "player/downloaded-publication.json");
    ContinuousPlayer player(plain, signals, audio.environment());
    std::optional<DeviceStatusSnapshot> playing;
    audio.onSleep = [&](double) {
        if (player.output()) playing = player.snapshot(false);
    };
    ASSERT_EQ(codeOf([&] { player.run(2, false); }), "ok");
    EXPECT_FALSE(player.receipt());
    EXPECT_TRUE(player.networkIssue());
    EXPECT_FALSE(player.updater());
    EXPECT_FALSE(player.reporter());
    ASSERT_TRUE(playing);
    EXPECT_EQ(playing->state, DeviceReportedState::needsAttention);
    const PlayerHealth last = lastRun();
    EXPECT_EQ(last.updateState, "needsAttention");
    EXPECT_EQ(last.reportingState, "disabled");
    EXPECT_FALSE(last.stoppedReportAcknowledged);
}

}  // namespace
}  // namespace sorvanti

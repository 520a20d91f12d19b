#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/ManualExecutor.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/SimulatedAudio.h"
#include "PlayerTestSupport.h"
#include "SorvantiPlayer/ContinuousPlayer.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti::testing {

// A site for the classic runtime: a release fixture, a download inbox holding one release of
// its three assets (generation 1; tracks of `assetFrames` frames, 0.1 s unless said) and a
// configuration of the inbox's hotel, device and server.
class ClassicSite : public PlayerSite {
public:
    explicit ClassicSite(std::int64_t assetFrames = fixtures::ReleaseFixture::assetFrames)
        : releases(3, assetFrames), inboxFixture(releases, inbox) {
        first = inboxFixture.install(inboxFixture.definition({0, 1, 2}), 1);
    }

    PlayerConfiguration configuration(std::optional<PlayerOutputPolicy> policy = std::nullopt,
                                      std::optional<std::string> credentialPath = std::nullopt) const {
        return PlayerConfiguration{.schemaVersion = 1,
                                   .hotelID = fixtures::ReleaseFixture::hotelID,
                                   .deviceID = fixtures::DownloadInboxFixture::deviceID,
                                   .serverURL = fixtures::DownloadInboxFixture::serverURL,
                                   .root = root.string(),
                                   .inbox = inbox.string(),
                                   .credentialPath = std::move(credentialPath),
                                   .outputPolicy = policy};
    }

    // Writes `configuration` as the configuration file and returns its path.
    std::string writeConfiguration(const PlayerConfiguration& configuration) const {
        return PlayerSite::writeConfiguration(configuration.toJson());
    }

    JsonObjectReader document(const std::string& name) const {
        return JsonObjectReader::parse(readTestFile(root / name));
    }
    PlayerHealth health(const std::string& name) const { return PlayerHealth::fromJson(document(name)); }
    // The assets the release's playlist plays in turn.
    std::vector<std::string> playlist() const { return {releases.hash(0), releases.hash(1), releases.hash(2)}; }

    fixtures::ReleaseFixture releases;
    fixtures::DownloadInboxFixture inboxFixture;
    fixtures::InboxRelease first;
};

// Simulated audio stepped by the runtime's own sleeps: every sleep moves the manual clock, lets
// the device render that much and runs the producer's queued work, so a run of minutes takes
// milliseconds and never depends on the machine's speed. The components that keep real threads
// (journal writer, route inspection, status sender) get a moment of real time at every sleep;
// a health record being written holds the clock until it is on disk, since the runtime gives
// its writer 5 s of that clock at the stop, and a busy disk can take longer than the few real
// tenths of a second those stepped seconds last.
class SteppedAudio {
public:
    explicit SteppedAudio(AudioTopology topology = AudioTopology::defaultTopology(),
                          std::string device = "BuiltInSpeakerDevice")
        : audio(std::move(topology)), device(std::move(device)) {}

    ContinuousPlayerEnvironment environment() {
        ContinuousPlayerEnvironment environment;
        environment.clock = clock();
        environment.sleep = [this](double seconds) { step(seconds); };
        environment.audio = {.producerExecutor = executor, .hostClock = clock()};
        environment.freeSpace = [](const std::filesystem::path&) { return std::optional<std::int64_t>(1LL << 40); };
        // The tests' releases are tiny; the store need not keep a gibibyte free around them.
        environment.storeLimits = fixtures::ReleaseFixture::roomyLimits();
        environment.healthWrite = heldWrite(LatestHealthWriter<PlayerHealth>::defaultWrite());
        return environment;
    }

    // `write`, holding the clock while it runs. A write that is to outlast the runtime's wait
    // (one that hangs or is slow on purpose) is given to the runtime without this.
    LatestHealthWriter<PlayerHealth>::Write heldWrite(LatestHealthWriter<PlayerHealth>::Write write) const {
        // Shared: the writer's queue may outlive this object.
        return [writes = writes_, write = std::move(write)](const PlayerHealth& record, const std::filesystem::path& path) {
            ++*writes;
            struct Done {
                std::atomic<int>& writes;
                ~Done() { --writes; }
            } done{*writes};
            return write(record, path);
        };
    }

    std::shared_ptr<const Clock> clock() { return {std::shared_ptr<void>(), &audio.clock()}; }

    void step(double seconds) {
        ++sleeps;
        if (onSleep) onSleep(seconds);
        const auto caughtUp = [this] { return *writes_ == 0 && (!settled || settled()); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!caughtUp() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        audio.clock().advance(seconds);
        if (rendering) audio.render(device, std::llround(seconds * 48000));
        runProducer();
        std::this_thread::sleep_for(std::chrono::microseconds(seconds >= 0.01 ? 1000 : 100));
    }

    // The runtime's thread held back for `seconds`, as a loaded machine holds it, while the
    // device plays on and the producer works: the clock and the device move in 5 ms cycles and
    // the runtime's next pass comes after. For onSleep.
    void holdRuntime(double seconds) {
        for (auto cycles = std::llround(seconds / 0.005); cycles > 0; --cycles) {
            audio.clock().advance(0.005);
            if (rendering) audio.render(device, 240);
            executor->runUntilIdle();
        }
    }

    fixtures::SimulatedAudio audio;
    std::string device;
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    bool rendering = true;
    // How long the producer's queued work waits before it runs, as on a machine too busy to give
    // its thread the processor at once: a preparation of the output's ready blocks then takes
    // that long.
    double producerLag = 0;
    std::int64_t sleeps = 0;
    // Called first in every sleep, on the runtime's thread: the place to look at the runtime
    // between passes or to change the hardware.
    std::function<void(double seconds)> onSleep;
    // Before the clock moves, waited for (in real time, at most 30 s): lets workers that run on
    // their own threads catch up with the stepped clock.
    std::function<bool()> settled;

private:
    // Runs the producer's queued work, once it has waited out the lag.
    void runProducer() {
        if (producerLag <= 0 || executor->pendingCount() == 0) {
            producerWaitingSince_.reset();
            executor->runUntilIdle();
            return;
        }
        const double now = audio.clock().uptime();
        if (!producerWaitingSince_) producerWaitingSince_ = now;
        if (now - *producerWaitingSince_ < producerLag) return;
        producerWaitingSince_.reset();
        executor->runUntilIdle();
    }

    std::optional<double> producerWaitingSince_;
    std::shared_ptr<std::atomic<int>> writes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace sorvanti::testing

// The whole compact deployment device as a site runs it, against the fake management server:
// the real SorvantiDeviceSync pairs and syncs each deployment the server assigns into the
// deployment root; the real launcher supervises (`--service`, production timing) the real
// SorvantiPlayer in its compact deployment runtime, muted on the simulated headphone jack in
// real time. The jack can be frozen through a file, which silences whatever output plays on it.
//
// Generation 5 carries a 20 s change fade-out, so that the switch away from it lasts long enough
// to freeze the jack while it fades: the old output stops in its fade and the new output
// (generation 6) starts on a frozen jack.
//
// Pass criteria:
// 1. Pairing writes the credential; the sync stores generation 4, acknowledged by the server.
// 2. The supervised player plays generation 4 and records its activation once heard.
// 3. Generation 5, synced while it plays, takes over at a release boundary after the fade of
//    generation 4 was observed; generation 5 is then recorded as activated (durable).
// 4. Generation 6, synced next, starts on a frozen jack and never gives a clock: the player goes
//    back to generation 5 (rejected generation 6, attention
//    "newOutputFailedPreviousReleaseRestored", one rollback, generation 5 still durable), and once
//    the jack renders again generation 5 plays on, its output frames advancing.
// 5. The server received the player's activation report; the supervisor never restarted the
//    player and ends it cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiStartupTests/ServiceSite.h"
#include "SystemDevice.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;

const std::string deviceID = testing::SystemDevice::deviceID;

// A compact deployment device beside its server, with the site of its service.
struct CompactDevice : testing::SystemDevice {
    FakePreparationEndpoints deployments{*site.pinned.server, deviceID, site.credential.hotelID};
    testing::ServiceSite service{SORVANTI_PROGRAM, SORVANTI_PLAYER_PROGRAM};
    fs::path root = base / "deployment";
    fs::path topology = base / "audio.json";
    fs::path freeze = base / "freeze";
    fixtures::CompactCompletePackage builder;
    std::unique_ptr<ProcessRun> supervisor;
    std::optional<ProcessOutput> stopped;

    CompactDevice() {
        deployments.acknowledgeInstallations();
        deployments.acknowledgeActivations();
        // The chime policy compact playback accepts.
        builder.settings["interruptedEvent"] = "skip";
        testing::writeTestFile(topology, R"({"devices": [
            {"id": 41, "uid": "BuiltInSpeakerDevice"},
            {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true, "freeze": ")" + freeze.string() + R"("}]})");
    }

    // Publishes what `builder` writes as generation `generation` and makes the server assign it.
    void assign(std::int64_t generation) {
        const fs::path package = base / ("package-" + std::to_string(generation));
        const std::string releaseID = builder.write(package);
        deployments.serveTree(package, FakePreparationEndpoints::deploymentPrefix(generation));
        const JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package / "manifest.json"));
        deployments.assign({deployments.envelope(deployments.assignment(
            releaseID, static_cast<std::int64_t>(fs::file_size(package / "manifest.json")), generation,
            manifest.string("bgmReleaseID"), manifest.string("chimePlanSHA256")))});
    }

    // Syncs the assigned deployment into the root, retrying while the player's own server pass
    // holds the root (it syncs at start and every 60 s). Returns the printed state.
    std::string syncDeployment() const {
        std::string state;
        EXPECT_TRUE(testing::eventually(
            [&] {
                const ProcessOutput output = sync({"--sync-compact-deployment", credential.string(), root.string()});
                if (output.exitStatus == 0) state = JsonObjectReader::parse(output.out).string("state");
                return output.exitStatus == 0;
            },
            std::chrono::seconds(120)));
        return state;
    }

    void writeService() {
        service.configuration.set("hotelID", J::string(site.credential.hotelID));
        service.configuration.set("deviceID", J::string(deviceID));
        service.configuration.set("serverURL", J::string(site.credential.serverURL));
        service.configuration.set("inbox", J::string(root.string()));
        service.configuration.set("credentialPath", J::string(credential.string()));
        // Production timing: a stall is only seen after 60 s, longer than the player's own 30 s
        // probation of a new output.
        service.plan.set("qualification", J::null());
        service.writeConfiguration();
    }

    void startService() {
        ProcessOptions options;
        options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
        supervisor = std::make_unique<ProcessRun>(base, SORVANTI_PROGRAM,
                                                  std::vector<std::string>{"--service", service.planPath}, options);
    }

    // Ends the supervisor as a service manager would (SIGTERM: it stops the player before it
    // exits) and collects it. One that has not ended after 90 s is killed, and so is the player
    // it leaves, so that no player of a failed test goes on holding this user's lease.
    ProcessOutput stopService() {
        if (!stopped) {
            supervisor->signal(SIGTERM);
            if (testing::eventually([&] { return !supervisor->running(); }, std::chrono::seconds(90))) {
                stopped = supervisor->wait();
            } else {
                const std::optional<DeploymentHealth> last = health();
                stopped = supervisor->killAndWait();
                if (last && last->pid > 0) ::kill(last->pid, SIGKILL);
            }
        }
        return *stopped;
    }

    ~CompactDevice() {
        if (supervisor) stopService();
    }

    std::optional<DeploymentHealth> health() const {
        try {
            return DeploymentHealth::fromJson(
                JsonObjectReader::parse(testing::readTestFile(fs::path(service.runtime) / "health.json")));
        } catch (...) {
            return std::nullopt;
        }
    }

    // What the supervisor and the player last wrote, for a failure message.
    std::string state() const {
        std::string text;
        for (const fs::path& path : {fs::path(service.statePath), fs::path(service.runtime) / "health.json"}) {
            text += "\n" + path.filename().string() + ": " + (fs::exists(path) ? testing::readTestFile(path) : "none");
        }
        return text;
    }

    // Waits (bounded by a wide real-time margin) for a health record that satisfies `condition`.
    std::optional<DeploymentHealth> healthWhere(const std::function<bool(const DeploymentHealth&)>& condition) const {
        std::optional<DeploymentHealth> found;
        testing::eventually(
            [&] {
                const std::optional<DeploymentHealth> now = health();
                if (now && condition(*now)) found = now;
                return found.has_value();
            },
            std::chrono::seconds(180));
        return found;
    }
};

TEST(CompactDeploymentSystem, SyncsPlaysActivatesSwitchesWithItsFadeAndRollsBackASilentOutput) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "a player or service lease of this user stays taken";
    CompactDevice device;

    // 1. Pairing and the first deployment.
    const ProcessOutput paired = device.pair();
    ASSERT_EQ(paired.exitStatus, 0) << paired.err;
    device.assign(4);
    ASSERT_EQ(device.syncDeployment(), "compactVerifiedStored");
    device.root = fs::canonical(device.root);
    device.writeService();

    // 2. The supervised player plays and activates generation 4.
    device.startService();
    const std::optional<DeploymentHealth> activated = device.healthWhere([](const DeploymentHealth& health) {
        return health.audioState == "playing" && health.durableGeneration == 4;
    });
    ASSERT_TRUE(activated.has_value()) << device.state();
    EXPECT_EQ(activated->playingGeneration, 4);
    EXPECT_EQ(activated->outputMode, "muted");

    // 3. Generation 5 (with a long change fade-out of its own) takes over after the observed fade
    // of generation 4.
    device.builder.hotelRevision = 8;
    device.builder.bgm.program.changeFadeOutFrames = 20 * 48000;
    device.assign(5);
    ASSERT_EQ(device.syncDeployment(), "compactVerifiedStored");
    const std::optional<DeploymentHealth> switched = device.healthWhere(
        [](const DeploymentHealth& health) { return health.switches == 1 && health.durableGeneration == 5; });
    ASSERT_TRUE(switched.has_value()) << device.state();
    EXPECT_EQ(switched->playingGeneration, 5);
    ASSERT_TRUE(switched->lastHandoff.has_value());
    EXPECT_EQ(switched->lastHandoff->fromGeneration, 4);
    EXPECT_EQ(switched->lastHandoff->toGeneration, 5);
    EXPECT_EQ(switched->lastHandoff->reason, "fadeObserved");
    EXPECT_TRUE(switched->lastHandoff->observedFadeThroughFrame.has_value());
    EXPECT_EQ(switched->rollbackCount, 0);

    // 4. Generation 6: the jack freezes while generation 5 fades out, so the new output is silent.
    device.builder.hotelRevision = 9;
    device.builder.bgm.program.changeFadeOutFrames = 9600;
    device.assign(6);
    ASSERT_EQ(device.syncDeployment(), "compactVerifiedStored");
    const std::optional<DeploymentHealth> fading = device.healthWhere(
        [](const DeploymentHealth& health) { return health.handoffState == "fading"; });
    ASSERT_TRUE(fading.has_value()) << device.state();
    EXPECT_EQ(fading->pendingGeneration, 6);
    testing::writeTestFile(device.freeze, "");
    const std::optional<DeploymentHealth> restored =
        device.healthWhere([](const DeploymentHealth& health) { return health.rollbackCount == 1; });
    fs::remove(device.freeze);
    ASSERT_TRUE(restored.has_value()) << device.state();
    EXPECT_EQ(restored->switches, 2);
    EXPECT_EQ(restored->playingGeneration, 5);
    EXPECT_EQ(restored->rejectedGeneration, 6);
    EXPECT_EQ(restored->updateAttention, "newOutputFailedPreviousReleaseRestored");
    EXPECT_EQ(restored->durableGeneration, 5);
    ASSERT_TRUE(restored->lastHandoff.has_value());
    EXPECT_EQ(restored->lastHandoff->toGeneration, 6);
    std::vector<DeploymentHealth> playing;
    EXPECT_TRUE(testing::eventually(
        [&] {
            const std::optional<DeploymentHealth> now = device.health();
            if (now && now->audioState == "playing" && now->playingGeneration == 5 &&
                (playing.empty() || now->observedThroughFrame > playing.back().observedThroughFrame)) {
                playing.push_back(*now);
            }
            return playing.size() >= 2;
        },
        std::chrono::seconds(120)))
        << "generation 5 did not play on";

    // 5. The activation report, one supervised attempt, a clean stop.
    EXPECT_TRUE(testing::eventually(
        [&] { return !device.site.pinned.server->requests(FakePreparationEndpoints::activatedPath).empty(); },
        std::chrono::seconds(120)));
    EXPECT_EQ(playing.back().pid, activated->pid) << "the supervisor restarted the player";
    const ProcessOutput stopped = device.stopService();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

}  // namespace
}  // namespace sorvanti

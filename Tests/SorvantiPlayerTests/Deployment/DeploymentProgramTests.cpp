// The compact deployment runtime as a real process: the real player entry and runtime, the
// simulated headphone jack rendering in real time, and the fake management server.
#include <gtest/gtest.h>

#include <csignal>

#include "DeploymentPlayerSite.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiPlayer/ActivationJob.h"
#include "SorvantiPlayer/DeploymentHealth.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::ProcessOptions;
using testing::ProcessRun;

const std::string program = SORVANTI_HELPER_SITEPLAYER;

// The paths are built from site.base, so site must stay the first member. The constructor finishes
// the inbox, the server's script and both input files before a test starts the process.
struct DeploymentProgramTest : ::testing::Test {
    testing::DeploymentPlayerSite site;
    fs::path configPath = site.base / "config.json";
    fs::path lockPath = site.base / "player.lock";
    fs::path topology = site.base / "audio.json";

    DeploymentProgramTest() {
        site.install(site.recordOf(4));
        // The server assigns the same generation 4 that is already installed, so the networked
        // poll has no newer deployment to switch to and the run stays on 4.
        site.endpoints.assign({site.endpoints.envelope(site.endpoints.assignment(
            site.releaseID, site.manifestBytes, 4, site.bgmReleaseID, site.chimePlanSHA256))});
        // Both kinds of acknowledgement are scripted; the test later waits for the file that
        // records the answer to the activation report.
        site.endpoints.acknowledgeInstallations();
        site.endpoints.acknowledgeActivations();
        // The default site configuration includes the credential path, which the networked poll
        // needs, and the muted policy that matches the mode given on the command line.
        testing::writeTestFile(configPath, writeJson(site.configuration().toJson()));
        testing::writeTestFile(topology, R"({"devices": [
            {"id": 41, "uid": "BuiltInSpeakerDevice"},
            {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true}]})");
    }

    ProcessOptions options() const {
        ProcessOptions options;
        options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
        return options;
    }

    // The lock path comes first, then the configuration, then the mode's own words. For the run
    // below that gives the lock path, "--config", the configuration path,
    // "--compact-deployment-muted", "--run-seconds" and "600".
    std::vector<std::string> words(const std::vector<std::string>& mode) const {
        std::vector<std::string> result{lockPath.string(), "--config", configPath.string()};
        result.insert(result.end(), mode.begin(), mode.end());
        return result;
    }

    // A file that is missing or cannot be parsed gives an empty optional, so a polling caller
    // simply tries again. A record that never parses therefore shows up as a wait that runs out,
    // not as a parse error.
    std::optional<DeploymentHealth> health() const {
        try {
            return DeploymentHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(site.playerRoot / "health.json")));
        } catch (...) {
            return std::nullopt;
        }
    }
};

TEST_F(DeploymentProgramTest, mutedRunPlaysActivatesReportsAndKeepsHealthFresh) {
    // The run ends by the signal below; its duration only bounds a run the test lost. It spans
    // a start-up stretched by a busy machine and the minute to the networked poll after the
    // activation.
    ProcessRun run(site.base, program, words({"--compact-deployment-muted", "--run-seconds", "600"}), options());
    const fs::path activation = site.playerRoot / "activation.json";
    // The streamed part is evaluated only when the assertion fails, so the process is killed for
    // its error output in that case alone.
    ASSERT_TRUE(testing::waitForPathWhileRunning(run, activation))
        << run.killAndWait().err << testing::readTestFile(site.playerRoot / "health.json");
    const auto saved = CompactDeploymentActivation::fromJson(JsonObjectReader::parse(testing::readTestFile(activation)));
    EXPECT_EQ(saved.record, site.recordOf(4));
    EXPECT_EQ(saved.outputMode, "muted");
    EXPECT_GT(saved.observedThroughFrame, 4800);  // past the start-up fade
    EXPECT_NO_THROW(saved.validateObservation());

    // The next networked poll reports the saved activation.
    ASSERT_TRUE(testing::waitWhileRunning(run, [&] {
        return !site.server().requests(FakePreparationEndpoints::activatedPath).empty();
    })) << run.killAndWait().err;
    // The request seen above proves that the report was sent; this file proves that the player
    // also took in the answer.
    EXPECT_TRUE(
        testing::waitForPathWhileRunning(run, site.root / deployment::activationAcknowledgedName));

    // health.json is rewritten about every 2 s while the observed frame grows.
    std::vector<DeploymentHealth> records;
    ASSERT_TRUE(testing::waitWhileRunning(run, [&] {
        const std::optional<DeploymentHealth> now = health();
        // Polling is faster than the writing, so the same record is read many times. The capture
        // time tells a new record from a repeated one, and the wait ends with three different
        // ones.
        if (now && (records.empty() || now->capturedAtUnix != records.back().capturedAtUnix)) records.push_back(*now);
        return records.size() >= 3;
    })) << run.killAndWait().err;
    for (const DeploymentHealth& record : records) {
        EXPECT_EQ(record.phase, "running");
        EXPECT_EQ(record.pid, run.pid());
        EXPECT_EQ(record.audioState, "playing");
        // Empty while the run goes on; the value appears only in the stop records checked at the
        // end.
        EXPECT_FALSE(record.workersDrained.has_value());
        EXPECT_EQ(record.playingGeneration, 4);
    }
    EXPECT_GT(records[2].observedThroughFrame, records[1].observedThroughFrame);
    EXPECT_GT(records[1].observedThroughFrame, records[0].observedThroughFrame);
    // The bound lies 0.1 s under the 2 s period to allow for jitter. There is no upper bound, so a
    // slow machine does not fail the test.
    EXPECT_GE(records[2].capturedAtUnix - records[1].capturedAtUnix, 1.9);
    EXPECT_EQ(records.back().durableGeneration, 4);

    run.signal(SIGTERM);
    const testing::ProcessOutput output = run.wait();
    // A process ended by the signal's default action would not exit with 0, so this shows that
    // SIGTERM led to an orderly stop.
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(output.err, "");
    // Read after the process has ended, so this is the final record and no later write can replace
    // it.
    const std::optional<DeploymentHealth> stopped = health();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->phase, "stopped:signal");
    EXPECT_EQ(stopped->workersDrained, true);
    // The stop is recorded twice: in the health file, and in last-run.json, which uses the same
    // format and must agree on phase and drained workers.
    const auto lastRun =
        DeploymentHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(site.playerRoot / "last-run.json")));
    EXPECT_EQ(lastRun.phase, "stopped:signal");
    EXPECT_EQ(lastRun.workersDrained, true) << testing::readTestFile(site.playerRoot / "last-run.json");
}

}  // namespace
}  // namespace sorvanti

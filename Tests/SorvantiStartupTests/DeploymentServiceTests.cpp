// The launcher's service supervisor over the real player running the compact deployment
// runtime, under the qualification timing: a frozen output is seen as stalled and the player
// is restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "Fixtures/Eventually.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScopedEnvironmentVariable.h"
#include "ProgramRun.h"
#include "ServiceSite.h"
#include "SorvantiPlayerTests/Deployment/DeploymentPlayerSite.h"
#include "SorvantiStartup/AttemptWatch.h"

namespace sorvanti {
namespace {

using testing::ProgramOutput;
using testing::ProgramRun;

// The members are built in declaration order: topology and freeze take their paths from site.dir,
// so site must stay above them. turn comes first and is therefore destroyed last, after the
// simulation variable, the site and the deployment have gone.
struct DeploymentServiceTest : ::testing::Test {
    testing::UserLeaseTurn turn;
    testing::DeploymentPlayerSite deployment;
    testing::ServiceSite site{SORVANTI_PROGRAM, SORVANTI_PLAYER_PROGRAM};
    std::string topology = site.dir / "audio.json";
    testing::ScopedEnvironmentVariable simulation{"SORVANTI_SIMULATED_AUDIO"};
    // Just a path at this point. The output freezes when a test creates the file, and device 42
    // alone is given the path in SetUp.
    std::string freeze = site.dir / "freeze";

    void SetUp() override {
        ASSERT_TRUE(turn.leasesFree()) << "a service or player lease of this user stays taken";
        deployment.install(deployment.recordOf(4));
        // The launcher's configuration repeats the identity and server address of the installed
        // deployment's credential, so both sides describe the same device.
        site.configuration.set("hotelID", J::string(deployment.credential.hotelID));
        site.configuration.set("deviceID", J::string(deployment.credential.deviceID));
        site.configuration.set("serverURL", J::string(deployment.credential.serverURL));
        // canonical throws if the directory does not exist, so the deployment root must be in
        // place by now.
        site.configuration.set("inbox", J::string(std::filesystem::canonical(deployment.root).string()));
        site.writeConfiguration();
        site.dir.write("audio.json", R"({"devices": [
            {"id": 41, "uid": "BuiltInSpeakerDevice"},
            {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true, "freeze": ")" + freeze + R"("}]})");
        simulation.set(topology);
    }

    // The player's health now: its pid and audio state, when readable.
    std::optional<std::pair<std::int64_t, std::string>> health() const {
        // An absent record, text that does not parse or a pid that is not a canonical integer all
        // become nullopt, which a polling caller treats as "not yet".
        const std::optional<std::string> bytes = readHealth(site.runtime);
        if (!bytes) return std::nullopt;
        try {
            const J document = J::parse(*bytes);
            return std::pair(document.find("pid")->integer(), *document.find("audioState")->asString());
        } catch (...) {
            return std::nullopt;
        }
    }

    // Collects the reason strings from the supervisor's state history, skipping entries without
    // one. If reading or parsing throws, whatever was gathered so far is returned, often nothing,
    // and the caller polls again.
    std::vector<std::string> reasons() const {
        std::vector<std::string> found;
        try {
            const J state = J::parse(testing::contentOf(site.statePath));
            for (const J& entry : *state.find("history")->asArray()) {
                if (entry.find("reason")->isString()) found.push_back(*entry.find("reason")->asString());
            }
        } catch (...) {
        }
        return found;
    }
};

TEST_F(DeploymentServiceTest, aFrozenOutputIsStalledAndThePlayerRestarted) {
    ProgramRun supervisor(site.dir, {"--service", site.planPath});
    // Each step waits for the supervisor's and the players' own events: a start-up or restart
    // that a busy machine stretches is no failure; the guard only ends a hung run.
    const std::chrono::duration<double> guard(testing::processGuardSeconds);
    std::int64_t first = 0;
    ASSERT_TRUE(testing::eventually([&] {
        const auto now = health();
        // Zero means no playing player has been seen. The pid is kept for comparison with the
        // restarted player.
        if (now && now->second == "playing") first = now->first;
        return first != 0;
    }, guard)) << "the player never played";
    site.dir.write("freeze", "");
    // The result is stored rather than asserted at once, so the freeze file is removed even after
    // a timeout.
    const bool stalled = testing::eventually([&] {
        const std::vector<std::string> found = reasons();
        return std::find(found.begin(), found.end(), "outputStalled") != found.end();
    }, guard);
    // Must go before the next wait, or the replacement player would meet the same frozen output.
    std::filesystem::remove(freeze);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(testing::eventually([&] {
        // A leftover record of the first player may still say "playing", so the pid has to differ
        // as well.
        const auto now = health();
        return now && now->first != first && now->second == "playing";
    }, guard)) << "no restarted player played";
    ::kill(supervisor.pid(), SIGTERM);
    const std::optional<ProgramOutput> output = supervisor.waitFor(90);
    ASSERT_TRUE(output.has_value());
    // The supervisor has to handle SIGTERM and exit with 0 by itself.
    EXPECT_EQ(output->exitStatus, 0) << output->err;
}

}  // namespace
}  // namespace sorvanti

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Fixtures/ProcessRun.h"
#include "PlayerTestSupport.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiPlatform/SimulatedAudioHardware.h"
#include "SorvantiPlayer/PlayerCommandLine.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::PlayerSite;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;
using testing::runProcess;

const std::string player = SORVANTI_PROGRAM;
const std::string scriptedPlayer = SORVANTI_HELPER_SCRIPTEDPLAYER;
const std::string abandoningPlayer = SORVANTI_HELPER_ABANDONINGPLAYER;

// No inherited lease variable unless a test sets one.
ProcessOptions withoutLeaseVariable() {
    ProcessOptions options;
    options.environment[startupLockVariable] = std::nullopt;
    return options;
}

TEST(PlayerProgram, ProbesAnswerWithoutConfigurationOrLock) {
    PlayerSite site;
    ProcessOptions options;
    // The probe neither reads nor judges the variable.
    options.environment[startupLockVariable] = "junk";
    const ProcessOutput probe = runProcess(site.base, player, {"--startup-lock-protocol"}, options);
    EXPECT_EQ(probe.exitStatus, 0);
    EXPECT_EQ(probe.out, "sorvanti-startup-lock-v1\n");
    EXPECT_EQ(probe.err, "");

    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--startup-lock-protocol", "--muted"}, {"--inspect-headphone-output", "--startup-lock-protocol"}, {}}) {
        const ProcessOutput refused = runProcess(site.base, player, words, options);
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, std::string(playerUsageText) + "\n");
    }

    const fs::path topology = site.base / "audio.json";
    testing::writeTestFile(topology, R"({"devices": [
        {"id": 41, "uid": "BuiltInSpeakerDevice"},
        {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true}]})");
    options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
    const ProcessOutput inspection = runProcess(site.base, player, {"--inspect-headphone-output"}, options);
    EXPECT_EQ(inspection.exitStatus, 0);
    EXPECT_EQ(inspection.err, "");
    const std::shared_ptr<const Clock> clock = SystemClock::sharedPointer();
    const HeadphoneOutputInspection expected =
        HeadphoneOutputInspection::capture(*SimulatedAudioHardware::make(AudioTopology::load(topology), clock));
    ASSERT_EQ(expected.selectedUID, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(inspection.out, writeJson(expected.toJson(), JsonStyle::pretty, JsonSlashes::escaped) + "\n");
}

// These runs fail before any lock is taken, so they can use the real per-user lock path.
TEST(PlayerProgram, ArgumentsComeFirstAndAMalformedLeaseVariableIsRefused) {
    PlayerSite site;
    site.writeConfiguration(site.configuration());
    const ProcessOutput arguments = runProcess(
        site.base, player, {"--config", (site.base / "missing.json").string(), "--inspect", "--run-seconds", "10"},
        withoutLeaseVariable());
    EXPECT_EQ(arguments.exitStatus, 1);
    EXPECT_EQ(arguments.err, "invalid_arguments\n");

    const int otherFile = ::open((site.base / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    for (const std::string value : {"2", "-3", "3a", "", "5"}) {
        ProcessOptions options;
        options.environment[startupLockVariable] = value;
        options.inheritedDescriptors[5] = otherFile;  // another inode than the lock file's
        const ProcessOutput refused =
            runProcess(site.base, player, {"--config", site.configPath.string(), "--muted"}, options);
        EXPECT_EQ(refused.exitStatus, 1) << value;
        EXPECT_EQ(refused.err, "invalid_startup_lock\n") << "'" << value << "'";
    }
    ::close(otherFile);
}

class ScriptedPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        JsonValue document = site.configuration();
        document["outputPolicy"] = "headphoneJackMuted";
        site.writeConfiguration(document);
    }

    std::vector<std::string> words(std::vector<std::string> mode) const {
        std::vector<std::string> result{site.lockPath.string(), "--config", site.configPath.string()};
        result.insert(result.end(), mode.begin(), mode.end());
        return result;
    }

    JsonObjectReader document(const std::string& name) const {
        return JsonObjectReader::parse(testing::readTestFile(site.root / name));
    }

    void clearRecords() const {
        fs::remove(site.root / "started.json");
        fs::remove(site.root / "stopped.json");
    }

    PlayerSite site;
};

TEST_F(ScriptedPlayerTest, SignalsStopTheRuntimeAndASecondPlayerIsRefusedMeanwhile) {
    for (int number : {SIGTERM, SIGINT}) {
        clearRecords();
        ProcessRun first(site.base, scriptedPlayer, words({"--compact-deployment-service-muted"}),
                         withoutLeaseVariable());
        ASSERT_TRUE(testing::waitForPath(site.root / "started.json")) << first.killAndWait().err;
        const JsonObjectReader started = document("started.json");
        EXPECT_EQ(started.int64("pid"), first.pid());
        EXPECT_EQ(started.int64("createdFileMode"), 0600);  // the process's mask is 077
        EXPECT_TRUE(started.boolean("collectJournals"));

        const ProcessOutput second = runProcess(site.base, scriptedPlayer, words({"--muted"}), withoutLeaseVariable());
        EXPECT_EQ(second.exitStatus, 1);
        EXPECT_EQ(second.err, "player_already_running_or_unsafe_lock\n");

        // Neither the first signal nor a second one ends the process by itself.
        first.signal(number);
        first.signal(number);
        const ProcessOutput ended = first.wait();
        EXPECT_EQ(ended.signal, 0) << number;
        EXPECT_EQ(ended.exitStatus, 0) << number;
        EXPECT_EQ(ended.out + ended.err, "");
        EXPECT_TRUE(document("stopped.json").boolean("stopRequested"));
    }
    // Once the first is gone a new start runs, here until its duration ends it.
    clearRecords();
    const ProcessOutput bounded =
        runProcess(site.base, scriptedPlayer, words({"--muted", "--run-seconds", "1"}), withoutLeaseVariable());
    EXPECT_EQ(bounded.exitStatus, 0) << bounded.err;
    EXPECT_FALSE(document("stopped.json").boolean("stopRequested"));
}

// As after the launcher's exec: the locked descriptor is inherited and named in the variable.
TEST_F(ScriptedPlayerTest, InheritedLockedDescriptorIsAdoptedAndTheVariableRemoved) {
    const int lease = ::open(site.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lease, LOCK_EX | LOCK_NB), 0);
    ProcessOptions options;
    options.environment[startupLockVariable] = "7";
    options.inheritedDescriptors[7] = lease;
    ProcessRun adopted(site.base, scriptedPlayer, words({"--muted"}), options);
    ASSERT_TRUE(testing::waitForPath(site.root / "started.json")) << adopted.killAndWait().err;
    EXPECT_FALSE(document("started.json").boolean("lockVariablePresent"));

    // With the launcher's copy closed, the player alone holds the lock.
    ::close(lease);
    const ProcessOutput second = runProcess(site.base, scriptedPlayer, words({"--muted"}), withoutLeaseVariable());
    EXPECT_EQ(second.err, "player_already_running_or_unsafe_lock\n");

    adopted.signal(SIGTERM);
    EXPECT_EQ(adopted.wait().exitStatus, 0);
}

// A worker abandoned at a shutdown deadline still holds OpenSSL's per-thread state and ends,
// if at all, while the process goes away (the helper makes it end right after OpenSSL's exit
// handler would have run). The process still ends with the status its runtime decided, and
// without a sanitizer report: standard error holds the failure line alone.
TEST_F(ScriptedPlayerTest, AnAbandonedWorkerLeavesTheDecidedExitStatusAlone) {
    struct Case {
        std::vector<std::string> mode;
        int status;
        std::string err;
    };
    for (const Case& each : {Case{{"--inspect"}, 0, ""}, Case{{"--muted", "--run-seconds", "1"}, 1, "duration\n"}}) {
        const ProcessOutput output =
            runProcess(site.base, abandoningPlayer, words(each.mode), withoutLeaseVariable());
        EXPECT_EQ(output.exitStatus, each.status) << each.mode.front() << ": " << output.err;
        EXPECT_EQ(output.err, each.err) << each.mode.front();
        EXPECT_EQ(output.out, "");
    }
}

}  // namespace
}  // namespace sorvanti

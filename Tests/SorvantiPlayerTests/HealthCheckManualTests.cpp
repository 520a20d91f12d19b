// The manual's health check, run as written on the runtime roots of real players (the player
// program with a lock file of its own, muted, on simulated audio that renders in real time): it
// tells a playing device of each runtime from one whose player was killed or stopped, from one
// whose output stalled, from one whose journal is full and from one whose journal waits for a
// reader, from one pair of readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "ClassicPlayerSupport.h"
#include "CompactRuntimeSite.h"
#include "Deployment/DeploymentPlayerSite.h"
#include "Fixtures/JournalDatabaseGenerator.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "JournalRunCheck.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// Runs shell text in a directory where ROOT names `root`.
testing::ProcessOutput runWithRoot(const fs::path& root, const std::string& script) {
    const testing::ScratchDirectory scratch("health-check");
    fs::create_directory(scratch / "work");
    fs::create_symlink(root, scratch / "work" / "ROOT");
    return testing::startShellScript(script, "sh", scratch / "work", scratch / "block.sh")->wait();
}

// Runs the manual's block "health: <name>" there.
testing::ProcessOutput runBlock(const fs::path& root, const std::string& name) {
    const testing::ManualBlock block = testing::manualBlock("operating.md", "health", name);
    EXPECT_EQ(block.language, "sh");
    return runWithRoot(root, block.body);
}

// The check's exit status and its one line, which must match `line` (a regular expression).
void expectVerdict(const fs::path& root, int status, const std::string& line) {
    const testing::ProcessOutput output = runBlock(root, "check");
    EXPECT_EQ(output.exitStatus, status) << output.out << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(std::regex_match(output.out, std::regex(line + "\n"))) << output.out;
}

JsonValue healthRecord(const fs::path& root) { return parseJson(testing::readTestFile(root / "health.json")); }

// A player of one runtime on its site, muted on the simulated built-in speaker or headphone jack;
// the output renders nothing while the file `freeze` exists. The site's files live as long as
// the device.
struct Device {
    std::shared_ptr<const void> site;
    fs::path root;
    fs::path freeze;
    std::unique_ptr<testing::ProcessRun> player;

    // Starts the player with `mode` and the configuration at `base`/"config.json"; `jack` puts
    // the output on the headphone jack the compact modes need.
    Device(std::shared_ptr<const void> keep, const fs::path& base, fs::path runtimeRoot, bool jack,
           std::vector<std::string> mode)
        : site(std::move(keep)), root(std::move(runtimeRoot)), freeze(base / "freeze") {
        const std::string frozen = R"(, "freeze": ")" + freeze.string() + "\"}";
        const std::string devices =
            jack ? R"({"id": 41, "uid": "BuiltInSpeakerDevice"}, {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true)" + frozen
                 : R"({"id": 41, "uid": "BuiltInSpeakerDevice")" + frozen;
        testing::writeTestFile(base / "audio.json", R"({"devices": [)" + devices + "]}");
        testing::ProcessOptions options;
        options.environment[startupLockVariable] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = (base / "audio.json").string();
        std::vector<std::string> words{(base / "player.lock").string(), "--config", (base / "config.json").string()};
        words.insert(words.end(), mode.begin(), mode.end());
        // The duration only bounds a run the test lost.
        words.insert(words.end(), {"--run-seconds", "600"});
        player = std::make_unique<testing::ProcessRun>(base, SORVANTI_HELPER_SITEPLAYER, words, options);
    }

    // Waits until the record says the output plays and `also` holds of it.
    void waitUntilPlaying(const std::function<bool(const JsonValue&)>& also = [](const JsonValue&) { return true; }) {
        ASSERT_TRUE(testing::waitWhileRunning(*player, [&] {
            try {
                const JsonValue health = healthRecord(root);
                return health["phase"] == "running" && health["audioState"] == "playing" &&
                       health["observedThroughFrame"].get<std::int64_t>() > 0 && also(health);
            } catch (...) {
                return false;
            }
        })) << player->killAndWait().err;
    }

    std::string pid() const { return std::to_string(player->pid()); }
};

// The classic runtime plays the site's release, of tracks of `trackFrames`; `prepare` may change
// the site first.
Device classicDevice(const std::function<void(const testing::ClassicSite&)>& prepare = {},
                     std::int64_t trackFrames = fixtures::ReleaseFixture::assetFrames) {
    auto site = std::make_shared<testing::ClassicSite>(trackFrames);
    site->writeConfiguration(site->configuration());
    if (prepare) prepare(*site);
    return Device(site, site->base, site->root, false, {"--muted"});
}

Device compactDevice() {
    auto site = std::make_shared<testing::CompactRuntimeSite>();
    site->writeInbox();
    site->site.writeConfiguration(site->document());
    return Device(site, site->site.base, site->site.root, true, {"--compact-muted"});
}

// The deployment runtime plays generation 4 of the deployment root, offline (no credential).
Device deploymentDevice() {
    auto site = std::make_shared<testing::DeploymentPlayerSite>();
    site->install(site->recordOf(4));
    testing::writeTestFile(site->base / "config.json", writeJson(site->configuration(false).toJson()));
    return Device(site, site->base, site->playerRoot, true, {"--compact-deployment-muted"});
}

std::string healthyLine(const std::string& runtime, const std::string& pid) {
    return "healthy: the " + runtime + " runtime \\(pid " + pid +
           "\\) played [0-9.]+ s of output in the [0-9.]+ s between two records; \"journalState\" is \"[A-Za-z]+\"";
}

std::string killedLine(const std::string& pid) {
    return "not healthy: the player \\(pid " + pid +
           "\\) is not running, though its record of [-0-9T:]+Z says \"running\": it was killed or ended without "
           "stopping";
}

struct Runtime {
    std::string name;
    std::function<Device()> start;
    int ending;
    // The check's line once the signal has ended the player, given its pid.
    std::function<std::string(const std::string&)> ended;
};

void PrintTo(const Runtime& runtime, std::ostream* out) { *out << runtime.name; }

class PlayingDevice : public ::testing::TestWithParam<Runtime> {};

// Healthy while it plays; a killed player leaves its "running" record behind, and the check
// still tells; a stopped one says so in its last record.
TEST_P(PlayingDevice, isHealthyUntilItsPlayerEnds) {
    const Runtime& runtime = GetParam();
    Device device = runtime.start();
    device.waitUntilPlaying();
    expectVerdict(device.root, 0, healthyLine(runtime.name, device.pid()));

    device.player->signal(runtime.ending);
    const std::string pid = device.pid();
    device.player->wait();
    if (runtime.ending == SIGKILL) {
        EXPECT_EQ(healthRecord(device.root)["phase"], "running");
    }
    expectVerdict(device.root, 1, runtime.ended(pid));
}

INSTANTIATE_TEST_SUITE_P(
    HealthCheckManual, PlayingDevice,
    ::testing::Values(Runtime{"classic", [] { return classicDevice(); }, SIGKILL, killedLine},
                      Runtime{"compact", compactDevice, SIGTERM,
                              [](const std::string&) {
                                  return R"(not healthy: the player does not play: "phase" is "stopped", "reason" is "signal")";
                              }},
                      Runtime{"deployment", deploymentDevice, SIGKILL, killedLine}),
    [](const ::testing::TestParamInfo<Runtime>& info) { return info.param.name; });

// The output stalls while the player runs: not healthy, for the output; the keys shown whole
// then include the journal's issues, an array, as written.
TEST(HealthCheckManual, aClassicDeviceWhoseOutputStallsIsNotHealthy) {
    Device device = classicDevice();
    device.waitUntilPlaying();
    testing::writeTestFile(device.freeze, "");
    expectVerdict(device.root, 1,
                  "not healthy: (\"audioState\" is \"[A-Za-z]+\", not \"playing\"|the output was lost and started again "
                  "between the readings .*|the output played [0-9.]+ s in the [0-9.]+ s between the two records: "
                  "output lost)(; \"journalIssues\" is .*)?");

    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        return !healthRecord(device.root)["journalIssues"].empty();
    })) << device.player->killAndWait().err;
    const testing::ProcessOutput keys = runBlock(device.root, "keys");
    EXPECT_EQ(keys.exitStatus, 0) << keys.err;
    const std::size_t at = keys.out.find("\njournalIssues: ");
    ASSERT_NE(at, std::string::npos) << keys.out;
    const std::size_t value = at + std::string("\njournalIssues: ").size();
    EXPECT_EQ(parseJson(keys.out.substr(value, keys.out.find('\n', value) - value)),
              healthRecord(device.root)["journalIssues"])
        << keys.out;
}

// A journal already at the classic runtime's limit of 64 MiB of bodies: the music plays on, and
// the check names the journal alone.
TEST(HealthCheckManual, aClassicDeviceWhoseJournalIsFullIsNotHealthy) {
    Device device = classicDevice([](const testing::ClassicSite& site) {
        privateDirectory(site.root);
        testing::GeneratedJournal journal(site.root / "journal", {.hotelID = fixtures::ReleaseFixture::hotelID,
                                                                  .deviceID = fixtures::DownloadInboxFixture::deviceID});
        journal.append(8192, 8192);
    });
    device.waitUntilPlaying([](const JsonValue& health) { return health["journalState"] == "failed"; });
    expectVerdict(device.root, 1, R"(not healthy: "journalState" is "failed": the journal saves nothing more)");
}

// A reader holds the journal while the device plays: the music plays on, but what is heard stays
// in the player's memory. The check says so ("waiting", exit status 2) and gives the command that
// finds the reader, which does; once the reader ends, the player saves what it held.
TEST(HealthCheckManual, aClassicDeviceWhoseJournalWaitsForAReaderIsWaiting) {
    // One-second tracks: a write every half second, and the held events far below the player's
    // 1024 for as long as the check and a loaded machine take.
    Device device = classicDevice({}, 48000);
    const fs::path journal = device.root / "journal/events.sqlite";
    device.waitUntilPlaying([&](const JsonValue&) { return testing::storedRows(journal) > 0; });
    testing::HeldRead read(journal);
    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        return healthRecord(device.root)["journalState"] == "waitingForReader";
    })) << device.player->killAndWait().err;

    const testing::ProcessOutput output = runBlock(device.root, "check");
    EXPECT_EQ(output.exitStatus, 2) << output.out << output.err;
    EXPECT_EQ(output.err, "");
    std::smatch line;
    ASSERT_TRUE(std::regex_match(
        output.out, line,
        std::regex("waiting: the classic runtime \\(pid " + device.pid() +
                   "\\) played [0-9.]+ s of output in the [0-9.]+ s between two records, but \"journalState\" is "
                   "\"waitingForReader\": what it plays is held in memory, not yet saved, until the reader ends "
                   "\\(\"(fuser -v ROOT/journal/events.sqlite)\" names it beside the player, unless it ended in "
                   "the up to 5 s since the record\\)\n")))
        << output.out;
    // The command names the processes that have the journal open, the reader (this test) and the
    // player, by their IDs on its standard output.
    const testing::ProcessOutput readers = runWithRoot(device.root, line[1].str() + "\n");
    EXPECT_EQ(readers.exitStatus, 0) << readers.err;
    std::vector<std::string> pids;
    const std::regex number("[0-9]+");
    for (std::sregex_iterator at(readers.out.begin(), readers.out.end(), number), end; at != end; ++at) {
        pids.push_back(at->str());
    }
    EXPECT_NE(std::find(pids.begin(), pids.end(), std::to_string(::getpid())), pids.end()) << readers.out;
    EXPECT_NE(std::find(pids.begin(), pids.end(), device.pid()), pids.end()) << readers.out;
    EXPECT_EQ(testing::storedRows(journal), read.rows());

    read.end();
    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        return testing::storedRows(journal) > read.rows() &&
               healthRecord(device.root)["journalState"] != "waitingForReader";
    })) << device.player->killAndWait().err;
}

// Without a player: no record at all, and a record of a live process that nobody rewrites, as
// a hung player leaves it.
TEST(HealthCheckManual, aMissingOrUnchangingRecordIsNotHealthy) {
    const testing::ScratchDirectory scratch("health-record");
    const fs::path root = fs::canonical(scratch.path());
    expectVerdict(root, 1,
                  "not healthy: ROOT/health.json cannot be read as a health record \\(FileNotFoundError: .*\\)");

    DeploymentHealth health;
    health.pid = static_cast<std::int32_t>(::getpid());
    health.phase = "running";
    health.outputMode = "muted";
    health.capturedAtUnix = SystemClock::shared().wallNow();
    health.audioState = "playing";
    health.journalState = "idle";
    health.observedThroughFrame = 480000;
    savePrivate(health, root / "health.json");
    expectVerdict(root, 1,
                  "not healthy: health.json was not rewritten in the [0-9]+ s between the readings: the player hangs");
}

}  // namespace
}  // namespace sorvanti

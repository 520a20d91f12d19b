// The manual's health check, the program health-check run as the manual's block runs it: on the
// runtime roots of real players (the player program with a lock file of its own, muted, on
// simulated audio that renders in real time), it tells a playing device of each runtime from one
// whose player was killed or stopped, from one whose output stalled, from one whose journal is
// full and from one whose journal waits for a reader, from one pair of readings; on records laid
// out for each reading, it tells an issue of the past from one of now, and a bad record from a
// record, with one line whatever the file is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "ClassicPlayerSupport.h"
#include "CompactRuntimeSite.h"
#include "Deployment/DeploymentPlayerSite.h"
#include "Fixtures/JournalDatabaseGenerator.h"
#include "Fixtures/ProcessRun.h"
#include "HealthCheckRun.h"
#include "JournalRunCheck.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Iso8601.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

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

    // Waits, while the player runs and at most the guard's time, until the record says the
    // output plays and `also` holds of it. A failure ends the player and carries what it wrote on
    // standard error; assert on it, so that the test stops there.
    [[nodiscard]] ::testing::AssertionResult waitUntilPlaying(
        const std::function<bool(const JsonValue&)>& also = [](const JsonValue&) { return true; }) {
        const bool playing = testing::waitWhileRunning(*player, [&] {
            try {
                const JsonValue health = healthRecord(root);
                return health["phase"] == "running" && health["audioState"] == "playing" &&
                       health["observedThroughFrame"].get<std::int64_t>() > 0 && also(health);
            } catch (...) {
                return false;
            }
        });
        if (playing) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the player did not come to play: " << player->killAndWait().err;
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
    ASSERT_TRUE(device.waitUntilPlaying());
    testing::expectHealthVerdict(device.root, 0, testing::healthyLine(runtime.name, device.pid()));
    // What the check compares once the journal lists an issue: both sides' counters.
    const JsonValue diagnostics = healthRecord(device.root)["observationDiagnostics"];
    EXPECT_TRUE(diagnostics.contains("acquisition") && diagnostics.contains("journal")) << diagnostics;

    device.player->signal(runtime.ending);
    const std::string pid = device.pid();
    device.player->wait();
    if (runtime.ending == SIGKILL) {
        EXPECT_EQ(healthRecord(device.root)["phase"], "running");
    }
    testing::expectHealthVerdict(device.root, 1, runtime.ended(pid));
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
    ASSERT_TRUE(device.waitUntilPlaying());
    testing::writeTestFile(device.freeze, "");
    testing::expectHealthVerdict(
        device.root, 1,
        "not healthy: (\"audioState\" is \"[A-Za-z]+\", not \"playing\"|the output was lost and started again "
        "between the readings .*|the output played [0-9.]+ s in the [0-9.]+ s between the two records: "
        "output lost)(; \"journalIssues\" is .*)?");

    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        return !healthRecord(device.root)["journalIssues"].empty();
    })) << device.player->killAndWait().err;
    const testing::ProcessOutput keys = testing::runHealthBlock(device.root, "keys");
    EXPECT_EQ(keys.exitStatus, 0) << keys.err;
    const std::size_t at = keys.out.find("\njournalIssues: ");
    ASSERT_NE(at, std::string::npos) << keys.out;
    const std::size_t value = at + std::string("\njournalIssues: ").size();
    EXPECT_EQ(parseJson(keys.out.substr(value, keys.out.find('\n', value) - value)),
              healthRecord(device.root)["journalIssues"])
        << keys.out;
}

// The output stalls, is started again and plays on: the journal lists the readings refused
// meanwhile for the rest of the run, yet once both readings come after the new start, the check
// says healthy and names that earlier issue. Its "recoveries" is then above 0, but the same at
// both readings.
TEST(HealthCheckManual, aClassicDeviceThatPlaysAgainAfterAStallIsHealthyAndNamesTheEarlierIssue) {
    Device device = classicDevice();
    ASSERT_TRUE(device.waitUntilPlaying());
    testing::writeTestFile(device.freeze, "");
    // Given back as soon as the player found the output lost, long before a fourth failure in a
    // row would end the run.
    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        const JsonValue health = healthRecord(device.root);
        return health["recoveries"] != 0 || health["audioState"] != "playing";
    })) << device.player->killAndWait().err;
    fs::remove(device.freeze);

    // Two records of one output playing on, after the new start.
    JsonValue started;
    ASSERT_TRUE(device.waitUntilPlaying([&](const JsonValue& health) {
        if (health["recoveries"] == 0 || health["journalIssues"].empty()) return false;
        if (started.is_null() || health["outputEpoch"] != started["outputEpoch"] ||
            health["recoveries"] != started["recoveries"]) {
            started = health;
            return false;
        }
        return health["observedThroughFrame"] > started["observedThroughFrame"];
    }));
    testing::expectHealthVerdict(
        device.root, 0,
        testing::healthyLine("classic", device.pid()) + testing::earlierIssues(R"(\["invalidObservation"\])"));
}

// How long a check may take before the test gives up on it: its wait of 12 s for a classic
// record and a wide margin.
constexpr double checkEndsWithin = 120;

// The manual's check on a runtime root of its own, with what ROOT/health.json is at each of the
// check's readings laid out beforehand, so that each reading sees what the test chose whatever
// the machine's load. The "health-check" on the PATH is a stand-in that runs the repository's
// program: just before the program opens health.json for its Nth reading, it moves `staged(N)`
// there with one rename when that exists (a record, a FIFO, anything); just after the first
// read of the Nth reading, it rewrites health.json in place with the content of `rewrite(N)`
// when that exists. Once `hideProc` was called, it cannot open anything in /proc. It leaves the
// program's process ID in "pid", so that a check that does not end is killed together with the
// block's shell.
class StagedCheck {
public:
    StagedCheck() {
        fs::create_directory(root());
        fs::create_directory(stage());
        fs::create_directory(scratch_ / "bin");
        testing::writeTestFile(scratch_ / "bin" / "health-check", standIn(), 0700);
    }

    fs::path root() const { return scratch_ / "root"; }
    fs::path record() const { return root() / "health.json"; }
    fs::path staged(int reading) const { return stage() / std::to_string(reading); }
    fs::path rewrite(int reading) const { return stage() / (std::to_string(reading) + ".rewrite"); }

    void hideProc() const { testing::writeTestFile(stage() / "proc-unreadable", ""); }

    void start() {
        started_ = std::chrono::steady_clock::now();
        check_ = std::make_unique<testing::RootScript>(root(), testing::healthBlock("check"), scratch_ / "bin");
    }

    // Starts the check on `first` as health.json, with `second` there at its second reading.
    template <typename Record>
    void start(const Record& first, const Record& second) {
        savePrivate(first, record());
        savePrivate(second, staged(2));
        start();
    }

    // The output once the check ended, waiting at most `seconds` from its start; a failure, and
    // the check killed, when it had not ended by then.
    testing::ProcessOutput finish(double seconds) {
        const auto deadline = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds));
        testing::eventually([&] { return !check_->run->running(); },
                            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
        if (!check_->run->running()) return check_->run->wait();
        ADD_FAILURE() << "the check did not end within " << seconds << " s";
        if (fs::exists(stage() / "pid")) ::kill(std::stoi(testing::readTestFile(stage() / "pid")), SIGKILL);
        return check_->run->killAndWait();
    }

    // Waits for the end, as `finish` does, and expects the status and the one line.
    void expectVerdict(int status, const std::string& line) {
        const testing::ProcessOutput output = finish(checkEndsWithin);
        EXPECT_EQ(output.exitStatus, status) << output.err;
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(output.out, line + "\n");
    }

private:
    fs::path stage() const { return scratch_ / "stage"; }

    std::string standIn() const {
        const std::string stageText = "'" + stage().string() + "'";
        return "#!/usr/bin/env python3\n"
               "import os, runpy, sys\n"
               "stage = " + stageText + "\n"
               "with open(os.path.join(stage, 'pid'), 'w') as file:\n"
               "    file.write(str(os.getpid()))\n"
               "reading, opened, rewriting = 0, None, False\n"
               "def watch(event, arguments):\n"
               "    global reading, opened\n"
               "    if event == 'open' and str(arguments[0]).startswith('/proc/') and \\\n"
               "            os.path.lexists(os.path.join(stage, 'proc-unreadable')):\n"
               "        raise PermissionError(13, 'Permission denied', str(arguments[0]))\n"
               "    if event == 'open' and not rewriting and os.path.basename(str(arguments[0])) == 'health.json':\n"
               "        reading, opened = reading + 1, arguments[0]\n"
               "        if os.path.lexists(os.path.join(stage, str(reading))):\n"
               "            os.replace(os.path.join(stage, str(reading)), opened)\n"
               "read = os.read\n"
               "def reading_then_rewriting(descriptor, size):\n"
               "    global rewriting\n"
               "    data = read(descriptor, size)\n"
               "    rewrite = os.path.join(stage, f'{reading}.rewrite')\n"
               "    if os.path.lexists(rewrite):\n"
               "        rewriting = True\n"
               "        with open(rewrite, 'rb') as source, open(opened, 'r+b') as target:\n"
               "            target.write(source.read())\n"
               "            target.truncate()\n"
               "        os.remove(rewrite)\n"
               "        rewriting = False\n"
               "    return data\n"
               "os.read = reading_then_rewriting\n"
               "sys.addaudithook(watch)\n"
               "runpy.run_path('" + testing::healthCheckProgram().string() + "', run_name='__main__')\n";
    }

    testing::ScratchDirectory scratch_{"health-staged"};
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<testing::RootScript> check_;
};

// The counters of refused readings and lost evidence as a classic record has them after an
// output's clock readings were refused a while.
ObservationDiagnosticsReport refusedWhile() {
    AudioEvidenceObservationDiagnostics acquisition;
    acquisition.captureAttempts = 3498;
    acquisition.observedCaptures = 1882;
    acquisition.acquisitionRejections = 970;
    acquisition.supersededRejections = 485;
    acquisition.notifications = 1750;
    acquisition.rejectedNotifications = 485;
    JournalObservationDiagnostics journal;
    journal.notifications = 1750;
    journal.rejectedStatusNotifications = 485;
    journal.rejectedInputs = 485;
    journal.discardedUnobservedEvents = 34;
    return ObservationDiagnosticsReport(acquisition, journal);
}

// The player of the records laid out for the check, started once for the test program.
const testing::StandInPlayer& livePlayer() {
    static const testing::StandInPlayer player;
    return player;
}

// A record as the classic runtime writes it while it plays, `seconds` into the run of `pid` that
// began at `began` (Unix seconds), the journal listing "invalidObservation" and the counters of
// `refusedWhile`.
PlayerHealth playingRecord(double seconds, pid_t pid = livePlayer().run->pid(),
                           WallInstant began = livePlayer().started) {
    PlayerHealth health;
    health.pid = static_cast<std::int32_t>(pid);
    health.runID = UUID::derived("run");
    health.capturedAtUTC = iso8601::formatWall(began + seconds);
    health.uptimeSeconds = seconds;
    health.phase = "running";
    health.audioState = "playing";
    health.observedThroughFrame = static_cast<std::int64_t>(seconds * 48000);
    health.outputEpoch = UUID::derived("output");
    health.journalState = "idle";
    health.journalIssues = {"invalidObservation"};
    health.observationDiagnostics = refusedWhile();
    return health;
}

// A rejection log as large as a run makes it: every reason counted, and its first and last
// snapshots kept with every value there, each at its longest.
ObservationRejectionLog fullestLog() {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr double longest = -1.2345678901234567e-300;
    ObservationRejectionLog log;
    for (const ObservationRejectReason reason : observation::allReasons()) {
        ObservationRejectionSnapshot snapshot(observation::stage(reason), reason);
        snapshot.captureID = snapshot.notificationSequence = snapshot.captureInNotification = most;
        snapshot.repeatedNotification = snapshot.epochMatches = snapshot.candidateNonFinite = false;
        snapshot.upstreamReason = ObservationRejectReason::configurationChangedDuringConversion;
        snapshot.acquisitionStep = NativeEvidenceReadProbe::Step::configurationAfterConversion;
        snapshot.outputGeneration = snapshot.observedGeneration = most;
        snapshot.originFrame = snapshot.deliveredFrames = snapshot.submittedFrames = least;
        snapshot.producedThroughFrame = snapshot.candidateFrame = snapshot.previousValidFrame = least;
        snapshot.previousValidPlayerSampleTime = snapshot.playerSampleTime = least;
        snapshot.candidateUptime = snapshot.candidateWallMilliseconds = snapshot.previousValidUptime = longest;
        snapshot.playerSampleRate = snapshot.formatSampleRate = longest;
        snapshot.captureSpanSeconds = snapshot.renderToCaptureSeconds = longest;
        snapshot.previousValidCaptureID = snapshot.previousValidRenderHostTime = most;
        snapshot.previousValidCaptureHostTime = snapshot.renderHostTime = snapshot.captureHostTime = most;
        snapshot.discardedUnobservedEvents = snapshot.incompleteSourceEpochs = most;
        snapshot.discardedFeedBatches = snapshot.rejectedInputs = most;
        log.append(snapshot);
    }
    log.recorded = most;
    return log;
}

// Both sides' counters at their largest, with the fullest logs.
ObservationDiagnosticsReport fullestDiagnostics() {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    AudioEvidenceObservationDiagnostics acquisition{most, most, most, most, most, most, most, fullestLog()};
    JournalObservationDiagnostics journal{most, most, most, most, most, most, most, most, fullestLog()};
    return ObservationDiagnosticsReport(acquisition, journal);
}

using Change = std::function<void(PlayerHealth& first, PlayerHealth& second)>;

// The check started on two records of one run 12 s apart, as the classic runtime writes them,
// with `change` made to them; without /proc where `procHidden`.
std::unique_ptr<StagedCheck> changedCheck(const Change& change, bool procHidden = false) {
    PlayerHealth first = playingRecord(100);
    PlayerHealth second = playingRecord(112);
    change(first, second);
    auto check = std::make_unique<StagedCheck>();
    if (procHidden) check->hideProc();
    check->start(first, second);
    return check;
}

// What ends a value a line cut short.
const std::string ellipsis = "\u2026";

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Two records of one run 12 s apart, as the classic runtime writes them, handed to the check: an
// issue the journal listed at both readings, with nothing refused or lost in between, is one of
// the past and does not make the device not healthy; one recorded between them, counters of
// refused readings or lost evidence that grew, an issue that names lost evidence, or records
// that cannot show what was refused, do. The cases run side by side.
TEST(HealthCheckManual, anIssueListedAtBothReadingsWithNothingRefusedSinceIsOfThePast) {
    const std::string pid = std::to_string(livePlayer().run->pid());
    const std::string played =
        "the classic runtime (pid " + pid + ") played 12.0 s of output in the 12.0 s between two records";
    const std::string earlier =
        R"(; "journalIssues" is ["invalidObservation"], listed at the first reading already, with nothing refused or lost between the readings)";
    const std::string cannotShow =
        R"(not healthy: "journalIssues" is ["invalidObservation"], and the records' "observationDiagnostics" cannot show that nothing was refused or lost between the readings)";
    const std::string refused =
        R"(not healthy: "journalIssues" is ["invalidObservation"], and readings of the output's clock were refused or evidence lost between the readings )";
    struct Case {
        std::string name;
        Change change;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"an issue of the past", [](PlayerHealth&, PlayerHealth&) {}, 0,
         "healthy: " + played + R"(; "journalState" is "idle")" + earlier},
        {"an issue of the past while a reader holds the journal",
         [](PlayerHealth&, PlayerHealth& second) { second.journalState = "waitingForReader"; }, 2,
         "waiting: " + played +
             R"(, but "journalState" is "waitingForReader": what it plays is held in memory, not yet saved, until the reader ends ("fuser -v ROOT/journal/events.sqlite" names it beside the player, unless it ended in the up to 5 s since the record))" +
             earlier},
        {"an issue of the past while the jack is pulled",
         [](PlayerHealth& first, PlayerHealth& second) {
             for (PlayerHealth* health : {&first, &second}) {
                 health->audioState = "waitingForOutput";
                 health->outputEpoch.reset();
                 health->observedThroughFrame = 0;
             }
         },
         1, R"(not healthy: "audioState" is "waitingForOutput", not "playing")" + earlier},
        {"the output started again after a wait",
         [](PlayerHealth&, PlayerHealth& second) { second.outputEpoch = UUID::derived("after the wait"); }, 1,
         R"(not healthy: the output was lost and started again between the readings (a new output ("outputEpoch")))" +
             earlier},
        {"the output started again after a failure, from an earlier frame",
         [](PlayerHealth& first, PlayerHealth& second) {
             second.outputEpoch = UUID::derived("after the failure");
             second.observedThroughFrame = first.observedThroughFrame - 9600;
             second.recoveries = 1;
         },
         1,
         R"(not healthy: the output was lost and started again between the readings (a new output ("outputEpoch"), "observedThroughFrame" went back from 4800000 to 4790400 and "recoveries" 0, then 1))" +
             earlier},
        {"an issue recorded between the readings",
         [](PlayerHealth& first, PlayerHealth&) {
             first.journalIssues.clear();
             first.observationDiagnostics =
                 ObservationDiagnosticsReport(AudioEvidenceObservationDiagnostics{}, JournalObservationDiagnostics{});
         },
         1,
         R"(not healthy: "journalIssues" is ["invalidObservation"]: "invalidObservation" was recorded between the readings)"},
        {"two issues recorded between the readings",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.journalIssues.clear();
             second.journalIssues = {"invalidObservation", "staleObservation"};
         },
         1,
         R"(not healthy: "journalIssues" is ["invalidObservation", "staleObservation"]: "invalidObservation" and "staleObservation" were recorded between the readings)"},
        {"lost evidence recorded between the readings",
         [](PlayerHealth&, PlayerHealth& second) {
             second.journalIssues = {"invalidObservation", "sourceLoss"};
         },
         1,
         R"(not healthy: "journalIssues" is ["invalidObservation", "sourceLoss"]: "sourceLoss" was recorded between the readings)"},
        {"the journal's refusals grew",
         [](PlayerHealth&, PlayerHealth& second) {
             JournalObservationDiagnostics journal = *second.observationDiagnostics->journal();
             journal.rejectedStatusNotifications = 490;
             journal.rejectedInputs = 490;
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(second.observationDiagnostics->acquisition(), journal);
         },
         1, refused + R"(("rejectedStatusNotifications" 485 to 490, "rejectedInputs" 485 to 490))"},
        {"the output's own refusals grew",
         [](PlayerHealth&, PlayerHealth& second) {
             AudioEvidenceObservationDiagnostics acquisition = *second.observationDiagnostics->acquisition();
             acquisition.validationRejections = 1;
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(acquisition, second.observationDiagnostics->journal());
         },
         1, refused + R"(("validationRejections" 0 to 1))"},
        {"events were discarded",
         [](PlayerHealth&, PlayerHealth& second) {
             JournalObservationDiagnostics journal = *second.observationDiagnostics->journal();
             journal.discardedUnobservedEvents = 40;
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(second.observationDiagnostics->acquisition(), journal);
         },
         1, refused + R"(("discardedUnobservedEvents" 34 to 40))"},
        {"lost evidence listed at both readings",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.journalIssues = second.journalIssues = {"invalidObservation", "sourceLoss"};
         },
         1,
         R"(not healthy: "journalIssues" is ["invalidObservation", "sourceLoss"]: evidence of what played was lost ("sourceLoss"))"},
        {"a full evidence buffer listed at both readings",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.journalIssues = second.journalIssues = {"evidenceCapacity"};
         },
         1,
         R"(not healthy: "journalIssues" is ["evidenceCapacity"]: evidence of what played was lost ("evidenceCapacity"))"},
        {"records without the diagnostics",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.observationDiagnostics.reset();
             second.observationDiagnostics.reset();
         },
         1, cannotShow},
        {"the journal's counters missing from the second record",
         [](PlayerHealth&, PlayerHealth& second) {
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(second.observationDiagnostics->acquisition(), std::nullopt);
         },
         1, cannotShow},
        {"the output's own counters in the first record only",
         [](PlayerHealth&, PlayerHealth& second) {
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(std::nullopt, second.observationDiagnostics->journal());
         },
         1, cannotShow},
        {"the output's own counters in neither record",
         [](PlayerHealth& first, PlayerHealth& second) {
             for (PlayerHealth* health : {&first, &second}) {
                 health->observationDiagnostics =
                     ObservationDiagnosticsReport(std::nullopt, health->observationDiagnostics->journal());
             }
         },
         0, "healthy: " + played + R"(; "journalState" is "idle")" + earlier},
        {"refusals that reached no journal issue",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.journalIssues.clear();
             second.journalIssues.clear();
             AudioEvidenceObservationDiagnostics acquisition = *second.observationDiagnostics->acquisition();
             acquisition.acquisitionRejections += 1;
             acquisition.supersededRejections += 1;
             second.observationDiagnostics =
                 ObservationDiagnosticsReport(acquisition, second.observationDiagnostics->journal());
         },
         0, "healthy: " + played + R"(; "journalState" is "idle")"},
        {"the largest records a runtime writes",
         [](PlayerHealth& first, PlayerHealth& second) {
             first.observationDiagnostics = second.observationDiagnostics = fullestDiagnostics();
         },
         0, "healthy: " + played + R"(; "journalState" is "idle")" + earlier},
    };

    std::vector<std::unique_ptr<StagedCheck>> checks;
    for (const Case& row : cases) checks.push_back(changedCheck(row.change));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        checks[i]->expectVerdict(cases[i].status, cases[i].line);
    }
}

// When the machine started, as /proc's clock has it (CLOCK_BOOTTIME), in wall time.
WallInstant machineStarted() {
    timespec since{};
    EXPECT_EQ(::clock_gettime(CLOCK_BOOTTIME, &since), 0) << std::strerror(errno);
    return SystemClock::shared().wallNow() - static_cast<double>(since.tv_sec) - since.tv_nsec / 1e9;
}

// A record whose "pid" is no longer its player's: where /proc shows it, the check tells a player
// that ended, collected or a zombie its parent has not collected yet, from a pid that now belongs
// to another process (started later than the record allows, of another program, or of a run
// before the machine started again), and says neither is a player that hangs; where /proc cannot
// be read, kill -0 decides, as it takes a zombie for alive. A classic record made since the
// machine started whose run's start is before that, or later than now, cannot be compared with
// the player's start: the check says that of the record, and nothing of the process. The cases
// run side by side.
TEST(HealthCheckManual, aRecordWhosePlayerEndedSaysSoWhateverHasItsPidNow) {
    testing::StandInPlayer collected("/bin/true", {});
    collected.run->wait();
    // Not collected until the test ends.
    testing::StandInPlayer zombie("/bin/true", {});
    ASSERT_TRUE(testing::eventually([&] { return testing::processState(zombie.run->pid()) == 'Z'; }));
    const testing::StandInPlayer& player = livePlayer();
    const testing::ScratchDirectory scratch("health-other");
    testing::ProcessRun other(scratch.path(), "/bin/sleep", {"600"});
    const WallInstant otherStarted = SystemClock::shared().wallNow();
    const WallInstant booted = machineStarted();
    // An hour before `started`, or, on a machine up for less, soon after it started: a run of
    // this boot either way.
    const auto longBefore = [&](WallInstant started) { return std::max(started - 3600, booted + 10); };

    const std::string notRunning = " is not running, though its record of ";
    const auto ended = [&](pid_t pid, WallInstant began) {
        return "not healthy: the player (pid " + std::to_string(pid) + ")" + notRunning +
               iso8601::formatWall(began + 100) + " says \"running\": it was killed or ended without stopping";
    };
    const auto givenOut = [&](pid_t pid, WallInstant began) {
        return "not healthy: the player (pid " + std::to_string(pid) + ")" + notRunning +
               iso8601::formatWall(began + 100) + " says \"running\": it ended, and its pid now belongs to another process";
    };
    const auto untrue = [&](pid_t pid, WallInstant captured, const std::string& uptime, const std::string& wrong) {
        return "not healthy: the record of the player (pid " + std::to_string(pid) +
               ") cannot be true: its start, \"capturedAtUTC\" less \"uptimeSeconds\" (\"" +
               iso8601::formatWall(captured) + "\" less " + uptime + " s), is " + wrong +
               ", so the check cannot tell whether process " + std::to_string(pid) + " is the player";
    };
    const auto healthy = [](pid_t pid) {
        return "healthy: the classic runtime (pid " + std::to_string(pid) +
               ") played 12.0 s of output in the 12.0 s between two records; \"journalState\" is \"idle\"; "
               "\"journalIssues\" is [\"invalidObservation\"], listed at the first reading already, with nothing "
               "refused or lost between the readings";
    };
    struct Case {
        std::string name;
        pid_t pid;
        // When the run of the classic records began: their first was made 100 s later.
        WallInstant began;
        bool procHidden;
        int status;
        std::string line;
        Change change = [](PlayerHealth&, PlayerHealth&) {};
    };
    const pid_t zombiePID = zombie.run->pid();
    const std::vector<Case> cases = {
        {"the player", player.run->pid(), player.started, false, 0, healthy(player.run->pid())},
        {"a player that ended and was collected", collected.run->pid(), collected.started, false, 1,
         ended(collected.run->pid(), collected.started)},
        {"a player that ended and was not collected", zombiePID, zombie.started, false, 1,
         ended(zombiePID, zombie.started)},
        {"a player started long after the run of its record", player.run->pid(), longBefore(player.started), false, 1,
         givenOut(player.run->pid(), longBefore(player.started))},
        // Made 10 s after the process started, 100 s into a run that began before it.
        {"a player started after the run of its record began", player.run->pid(), player.started - 90, false, 1,
         givenOut(player.run->pid(), player.started - 90)},
        {"another program started before the record", other.pid(), otherStarted, false, 1,
         givenOut(other.pid(), otherStarted)},
        {"another program started after the record", other.pid(), longBefore(otherStarted), false, 1,
         givenOut(other.pid(), longBefore(otherStarted))},
        {"a player, its record made before the machine started", player.run->pid(), booted - 3600, false, 1,
         givenOut(player.run->pid(), booted - 3600)},
        // Made as the player started, then 1e308 s into its run: its start is long before the machine's.
        {"a player, its second record 1e308 s into its run", player.run->pid(), player.started - 100, false, 1,
         untrue(player.run->pid(), player.started + 12, "1e+308", "before the machine started"),
         [](PlayerHealth& first, PlayerHealth& second) {
             first.uptimeSeconds = 0;
             second.uptimeSeconds = 1e308;
         }},
        {"a player, its run begun 1e9 s before its record", player.run->pid(), player.started - 100, false,
         1, untrue(player.run->pid(), player.started, "1000000000", "before the machine started"),
         [](PlayerHealth& first, PlayerHealth&) { first.uptimeSeconds = 1e9; }},
        {"a player, its run beginning in an hour", player.run->pid(), otherStarted + 3600, false, 1,
         untrue(player.run->pid(), otherStarted + 3700, "100", "later than now")},
        {"another program, its record 1e308 s into its run", other.pid(), otherStarted, false, 1,
         givenOut(other.pid(), otherStarted),
         [](PlayerHealth& first, PlayerHealth&) { first.uptimeSeconds = 1e308; }},
        {"a player that ended and was collected, without /proc", collected.run->pid(), collected.started, true, 1,
         ended(collected.run->pid(), collected.started)},
        {"a player that ended and was not collected, without /proc", zombiePID, zombie.started, true, 0,
         healthy(zombiePID)},
    };

    std::vector<std::unique_ptr<StagedCheck>> checks;
    for (const Case& row : cases) {
        checks.push_back(std::make_unique<StagedCheck>());
        if (row.procHidden) checks.back()->hideProc();
        PlayerHealth first = playingRecord(100, row.pid, row.began);
        PlayerHealth second = playingRecord(112, row.pid, row.began);
        row.change(first, second);
        checks.back()->start(first, second);
    }
    // A deployment record names only when it was made: a process started after that is another.
    DeploymentHealth deployment;
    deployment.pid = static_cast<std::int32_t>(player.run->pid());
    deployment.phase = "running";
    deployment.outputMode = "muted";
    deployment.capturedAtUnix = player.started - 3600;
    deployment.audioState = "playing";
    deployment.journalState = "idle";
    deployment.observedThroughFrame = 480000;
    checks.push_back(std::make_unique<StagedCheck>());
    checks.back()->start(deployment, deployment);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        checks[i]->expectVerdict(cases[i].status, cases[i].line);
    }
    SCOPED_TRACE("a player started after its deployment record");
    checks.back()->expectVerdict(1, "not healthy: the player (pid " + std::to_string(player.run->pid()) + ")" +
                                        notRunning + iso8601::formatWall(player.started - 3600) +
                                        " says \"running\": it ended, and its pid now belongs to another process");
}

// Whatever a value of the record holds, a line quotes at most 160 characters of it, cut only
// between characters and escapes and marked by an ellipsis, and shows escaped what would end the
// line or reorder it on a terminal: line and paragraph separators, bidi controls, other format
// characters. The cases run side by side.
TEST(HealthCheckManual, whatALineQuotesOfTheRecordIsShortAndEscaped) {
    struct Case {
        std::string name;
        Change change;
        std::string line;
        bool procHidden = false;
    };
    const std::string earlier =
        R"("journalIssues" is ["invalidObservation"], listed at the first reading already, with nothing refused or lost between the readings)";
    const auto newly = [](const std::vector<std::string>& issues) {
        return [issues](PlayerHealth& first, PlayerHealth& second) {
            first.journalIssues.clear();
            second.journalIssues = issues;
        };
    };
    char interval[400];
    std::snprintf(interval, sizeof interval, "%.1f", 1e308 - 100);
    const std::vector<Case> cases = {
        // Where /proc can tell, a record whose run began before the machine started cannot be true
        // (aRecordWhosePlayerEndedSaysSoWhateverHasItsPidNow); without it, kill -0 decides.
        {"an interval of 1e308 s", [](PlayerHealth&, PlayerHealth& second) { second.uptimeSeconds = 1e308; },
         "the output played 12.0 s in the " + std::string(interval).substr(0, 159) + ellipsis +
             " s between the two records: output lost; " + earlier,
         true},
        {"a reason with a line separator and a bidi override",
         [](PlayerHealth& first, PlayerHealth&) {
             first.phase = "stopped";
             first.reason = "signal\u2028healthy: it plays\u202e";
         },
         R"(the player does not play: "phase" is "stopped", "reason" is "signal\u2028healthy: it plays\u202e")"},
        {"a phase in a bidi isolate", [](PlayerHealth& first, PlayerHealth&) { first.phase = "\u2067running\u2069"; },
         R"(the player does not play: "phase" is "\u2067running\u2069")"},
        {"an audio state with a zero-width space and a language tag",
         [](PlayerHealth&, PlayerHealth& second) { second.audioState = "play\u200bing\U000E0001"; },
         R"("audioState" is "play\u200bing\udb40\udc01", not "playing"; )" + earlier},
        {"an issue with a paragraph separator recorded between the readings", newly({"invalid\u2029Observation"}),
         R"("journalIssues" is ["invalid\u2029Observation"]: "invalid\u2029Observation" was recorded between the readings)"},
        {"an issue of 1000 letters", newly({std::string(1000, 'x')}),
         "\"journalIssues\" is [\"" + std::string(157, 'x') + ellipsis + ": \"" + std::string(158, 'x') + ellipsis +
             " was recorded between the readings"},
        {"50000 issues recorded between the readings", newly(std::vector<std::string>(50000, "a")),
         R"("journalIssues" is ["a")" + repeated(R"(, "a")", 31) + ellipsis + R"(: "a")" + repeated(R"(, "a")", 31) +
             ellipsis + " were recorded between the readings"},
    };

    std::vector<std::unique_ptr<StagedCheck>> checks;
    for (const Case& row : cases) checks.push_back(changedCheck(row.change, row.procHidden));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        checks[i]->expectVerdict(1, "not healthy: " + cases[i].line);
    }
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
    ASSERT_TRUE(device.waitUntilPlaying([](const JsonValue& health) { return health["journalState"] == "failed"; }));
    testing::expectHealthVerdict(device.root, 1,
                                 R"(not healthy: "journalState" is "failed": the journal saves nothing more)");
}

// A reader holds the journal while the device plays: the music plays on, but what is heard stays
// in the player's memory. The check says so ("waiting", exit status 2) and gives the command that
// finds the reader, which does; once the reader ends, the player saves what it held.
TEST(HealthCheckManual, aClassicDeviceWhoseJournalWaitsForAReaderIsWaiting) {
    // One-second tracks: a write every half second, and the held events far below the player's
    // 1024 for as long as the check and a loaded machine take.
    Device device = classicDevice({}, 48000);
    const fs::path journal = device.root / "journal/events.sqlite";
    ASSERT_TRUE(device.waitUntilPlaying([&](const JsonValue&) { return testing::storedRows(journal) > 0; }));
    testing::HeldRead read(journal);
    ASSERT_TRUE(testing::waitWhileRunning(*device.player, [&] {
        return healthRecord(device.root)["journalState"] == "waitingForReader";
    })) << device.player->killAndWait().err;

    const testing::ProcessOutput output = testing::runHealthBlock(device.root, "check");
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
    const testing::ProcessOutput readers = testing::RootScript(device.root, line[1].str() + "\n").run->wait();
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

// Without ROOT, with more than one argument, or with one that looks like an option, the check
// prints its usage, as the manual shows it, on standard error and exits with 64.
TEST(HealthCheckManual, aWrongCommandLineGetsTheUsage) {
    const testing::ManualBlock block = testing::manualBlock("operating.md", "health", "usage");
    EXPECT_EQ(block.language, "sh");
    // The block's comment lines: what it prints, then its status.
    std::string shown;
    std::istringstream lines(block.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) shown += line.substr(std::min<std::size_t>(line.size(), 2)) + "\n";
    }
    const std::string status = "(exit status 64)\n";
    ASSERT_TRUE(shown.ends_with(status)) << shown;
    const std::string usage = shown.substr(0, shown.size() - status.size());

    const testing::ScratchDirectory root("health-usage");
    for (const std::string& script : {block.body, std::string("health-check ROOT ROOT\n"),
                                      std::string("health-check --help\n"), std::string("health-check ''\n"),
                                      std::string("health-check -- ROOT\n")}) {
        SCOPED_TRACE(script);
        const testing::ProcessOutput output = testing::RootScript(root.path(), script).run->wait();
        EXPECT_EQ(output.exitStatus, 64);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, usage);
    }
}

// A classic record of this process as the runtime writes it, as JSON text, with the value at
// `pointer` replaced by the JSON text `raw` (nothing replaced for an empty pointer).
std::string classicText(const std::string& pointer = "", const std::string& raw = "") {
    JsonValue record = playingRecord(100).toJson();
    if (pointer.empty()) return writeJson(record, JsonStyle::pretty, JsonSlashes::raw);
    record[JsonValue::json_pointer(pointer)] = "@@";
    std::string text = writeJson(record, JsonStyle::pretty, JsonSlashes::raw);
    text.replace(text.find("\"@@\""), 4, raw);
    return text;
}

// The classic record with `change` made to it, as JSON text.
std::string changedText(const std::function<void(JsonValue&)>& change) {
    JsonValue record = playingRecord(100).toJson();
    change(record);
    return writeJson(record, JsonStyle::pretty, JsonSlashes::raw);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Whatever ROOT/health.json is, at the first reading or at the second, the check ends, within
// its wait, with one "cannot be read" line that says what is wrong, and exit status 1: it never
// waits on a FIFO, never follows a link to a device, reads no more than a record can hold, takes
// only the JSON types and finite numbers a record has, and lets no error escape. The checks run
// side by side.
TEST(HealthCheckManual, aBadRecordIsNotHealthyAndSaysWhy) {
    using Lay = std::function<void(const StagedCheck&)>;
    struct Case {
        std::string name;
        Lay lay;
        std::string why;
    };
    const auto writing = [](const std::string& text) -> Lay {
        return [text](const StagedCheck& check) { testing::writeTestFile(check.record(), text); };
    };
    // A live record first; `make` lays out what the second reading opens.
    const auto atTheSecondReading = [](const std::function<void(const StagedCheck&)>& make) -> Lay {
        return [make](const StagedCheck& check) {
            savePrivate(playingRecord(100), check.record());
            make(check);
        };
    };
    const auto fifo = [](const fs::path& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << errno;
    };
    // A socket, which open() refuses (ENXIO) rather than opens.
    const auto socketAt = [](const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "no socket address that long: " << path;
            return;
        }
        std::memcpy(address.sun_path, path.c_str(), path.string().size());
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind: " << errno;
        }
        ::close(descriptor);
    };
    // A key that the record holds twice: first of all, then where the record has it.
    const auto twice = [&](const std::string& key) {
        const std::string quoted = writeJson(JsonValue(key));
        return writing("{" + quoted + ": 1, " + classicText("/" + key, "2").substr(1));
    };
    // Longer than one read of the check, so that it reads on after the rewrite.
    const std::string padded = classicText("/padding", "\"" + std::string(200000, 'x') + "\"");
    const std::string plain = classicText();
    const std::string notAnInteger = " is not an integer";

    std::vector<Case> cases = {
        {"no file", [](const StagedCheck&) {}, "there is no such file"},
        {"an empty file", writing(""), "it is empty"},
        {"cut between two values", writing(plain.substr(0, plain.find("\"phase\""))), "it is cut short"},
        {"cut inside a string", writing(plain.substr(0, plain.find("\"phase\"") + 4)), "it is cut short"},
        {"an array", writing("[" + plain + "]"), "it is not a JSON object"},
        {"invalid JSON", writing(R"({"pid" 1})"), "it is not valid JSON: Expecting ':' delimiter at line 1, column 8"},
        {"not UTF-8", writing(replaced(plain, "running", "run\xffning")), "it is not UTF-8 text"},
        {"a key twice", writing("{\"pid\": 1, " + plain.substr(1)), "it holds the key \"pid\" twice"},
        {"nested 200,000 deep", writing(classicText("/padding", std::string(200000, '[') + std::string(200000, ']'))),
         "it is nested deeper than 32 levels"},
        {"an integer of 5000 digits", writing(classicText("/padding", std::string(5000, '9'))),
         "it holds an integer of more than 20 digits"},
        // What the line quotes of the file is at most 160 characters, cut only between
        // characters and escapes, and strings show what a terminal would hide escaped.
        {"a number of 1,040,000 digits", writing(classicText("/padding", "1" + std::string(1040000, '0') + ".5")),
         "it holds 1" + std::string(158, '0') + ellipsis + ", not a finite number"},
        {"a key of two lines and a bidi override twice", twice("pid\n\u202e"),
         R"(it holds the key "pid\n\u202e" twice)"},
        {"a long key of accented letters twice", twice(repeated("e\u0301", 1000)),
         "it holds the key \"" + repeated("e\u0301", 79) + ellipsis + " twice"},
        {"a long key of line separators twice", twice(repeated("\u2028", 1000)),
         "it holds the key \"" + repeated("\\u2028", 26) + ellipsis + " twice"},
        {"300 MiB",
         [](const StagedCheck& check) {
             testing::writeTestFile(check.record(), "");
             fs::resize_file(check.record(), 300 << 20);
         },
         "it holds 314572800 bytes, more than the 1048576 a record may have"},
        {"a symbolic link to /dev/zero",
         [](const StagedCheck& check) { fs::create_symlink("/dev/zero", check.record()); }, "it is a symbolic link"},
        {"a directory", [](const StagedCheck& check) { fs::create_directory(check.record()); },
         "it is a directory, not a regular file"},
        {"a FIFO", [fifo](const StagedCheck& check) { fifo(check.record()); }, "it is a FIFO, not a regular file"},
        {"a socket", [socketAt](const StagedCheck& check) { socketAt(check.record()); },
         "it is a socket, not a regular file"},
        {"a FIFO at the second reading", atTheSecondReading([fifo](const StagedCheck& check) { fifo(check.staged(2)); }),
         "it is a FIFO, not a regular file"},
        {"rewritten while it is read",
         [&](const StagedCheck& check) {
             testing::writeTestFile(check.record(), padded);
             testing::writeTestFile(check.rewrite(1), plain);
         },
         "it changed while it was read"},
        {"rewritten while it is read at the second reading",
         atTheSecondReading([&](const StagedCheck& check) {
             testing::writeTestFile(check.staged(2), padded);
             testing::writeTestFile(check.rewrite(2), plain);
         }),
         "it changed while it was read"},
        {"a number as a string", writing(classicText("/pid", "\"" + std::to_string(livePlayer().run->pid()) + "\"")),
         "\"pid\"" + notAnInteger},
        {"frames as a string", writing(classicText("/observedThroughFrame", "\"4800000\"")),
         "\"observedThroughFrame\"" + notAnInteger},
        {"the uptime as a string", writing(classicText("/uptimeSeconds", "\"100.5\"")),
         "\"uptimeSeconds\" is not a number"},
        {"frames with a fraction", writing(classicText("/observedThroughFrame", "4800000.0")),
         "\"observedThroughFrame\"" + notAnInteger},
        {"a Boolean for an integer", writing(classicText("/recoveries", "false")), "\"recoveries\"" + notAnInteger},
        {"pid 0", writing(classicText("/pid", "0")), "\"pid\" is 0, outside 1 to 2147483647"},
        {"a pid beyond any process", writing(classicText("/pid", "1099511627776")),
         "\"pid\" is 1099511627776, outside 1 to 2147483647"},
        {"negative frames", writing(classicText("/observedThroughFrame", "-1")),
         "\"observedThroughFrame\" is -1, outside 0 to 9223372036854775807"},
        {"a negative uptime", writing(classicText("/uptimeSeconds", "-1.5")), "\"uptimeSeconds\" is -1.5, below 0"},
        {"a capture time beyond the year 9999", writing(classicText("/capturedAtUnix", "1e300")),
         "\"capturedAtUnix\" is 1e+300, not a time of the years 1970 to 9999"},
        {"a number too large for a double", writing(classicText("/uptimeSeconds", "1e400")),
         "it holds 1e400, not a finite number"},
        {"journal issues of objects", writing(classicText("/journalIssues", R"([{"issue": "invalidObservation"}])")),
         "\"journalIssues\" is not an array of strings"},
        {"journal issues as a string", writing(classicText("/journalIssues", R"("invalidObservation")")),
         "\"journalIssues\" is not an array of strings"},
        {"a journal issue of two lines", writing(classicText("/journalIssues", R"(["sourceLoss", "a\nb"])")),
         "\"journalIssues\" holds a control character"},
        {"a journal issue of half a character", writing(classicText("/journalIssues", R"(["\ud800"])")),
         "\"journalIssues\" is not valid Unicode text"},
        {"a phase that is no string", writing(classicText("/phase", "1")), "\"phase\" is not a string"},
        {"a phase of two lines", writing(classicText("/phase", R"("stopped\nhealthy: it plays")")),
         "\"phase\" holds a control character"},
        {"a key missing", writing(changedText([](JsonValue& record) { record.erase("journalState"); })),
         "\"journalState\" is missing"},
        {"no capture time", writing(changedText([](JsonValue& record) { record.erase("capturedAtUTC"); })),
         "\"capturedAtUTC\" is missing"},
        {"a capture time of another form", writing(classicText("/capturedAtUTC", R"("2026-12-19 09:29:32")")),
         "\"capturedAtUTC\" is not a time such as 2026-12-19T09:29:32Z"},
        {"a capture time in month 13", writing(classicText("/capturedAtUTC", R"("2026-13-19T09:29:32Z")")),
         "\"capturedAtUTC\" is not a time such as 2026-12-19T09:29:32Z"},
        {"diagnostics that are no object", writing(classicText("/observationDiagnostics", R"("none")")),
         "\"observationDiagnostics\" is not an object"},
        {"a counter as a string", writing(classicText("/observationDiagnostics/journal/rejectedInputs", "\"485\"")),
         "\"observationDiagnostics\" has a \"journal\" part whose \"rejectedInputs\" is not an integer from 0 to "
         "18446744073709551615"},
    };
    for (const std::string pointer : {"/pid", "/observedThroughFrame", "/recoveries", "/uptimeSeconds",
                                      "/capturedAtUnix", "/observationDiagnostics/journal/rejectedInputs"}) {
        for (const std::string constant : {"NaN", "Infinity", "-Infinity"}) {
            cases.push_back({constant + " at " + pointer, writing(classicText(pointer, constant)),
                             "it holds " + constant + ", not a finite number"});
        }
    }

    std::vector<std::unique_ptr<StagedCheck>> checks;
    for (const Case& row : cases) {
        checks.push_back(std::make_unique<StagedCheck>());
        row.lay(*checks.back());
        checks.back()->start();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        checks[i]->expectVerdict(1, "not healthy: ROOT/health.json cannot be read as a health record (" + cases[i].why + ")");
    }
}

// A record of a live process that nobody rewrites, as a hung player leaves it.
TEST(HealthCheckManual, aRecordThatIsNotRewrittenIsNotHealthy) {
    const testing::ScratchDirectory scratch("health-record");
    const fs::path root = fs::canonical(scratch.path());

    DeploymentHealth health;
    health.pid = static_cast<std::int32_t>(livePlayer().run->pid());
    health.phase = "running";
    health.outputMode = "muted";
    health.capturedAtUnix = SystemClock::shared().wallNow();
    health.audioState = "playing";
    health.journalState = "idle";
    health.observedThroughFrame = 480000;
    savePrivate(health, root / "health.json");
    testing::expectHealthVerdict(
        root, 1, "not healthy: health.json was not rewritten in the [0-9]+ s between the readings: the player hangs");
}

}  // namespace
}  // namespace sorvanti

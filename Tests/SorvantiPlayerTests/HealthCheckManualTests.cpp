// The manual's health check, run as written on the runtime roots of real players (the player
// program with a lock file of its own, muted, on simulated audio that renders in real time): it
// tells a playing device of each runtime from one whose player was killed or stopped, from one
// whose output stalled, from one whose journal is full and from one whose journal waits for a
// reader, from one pair of readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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
    device.waitUntilPlaying();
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
    device.waitUntilPlaying();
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
    device.waitUntilPlaying([&](const JsonValue& health) {
        if (health["recoveries"] == 0 || health["journalIssues"].empty()) return false;
        if (started.is_null() || health["outputEpoch"] != started["outputEpoch"] ||
            health["recoveries"] != started["recoveries"]) {
            started = health;
            return false;
        }
        return health["observedThroughFrame"] > started["observedThroughFrame"];
    });
    testing::expectHealthVerdict(
        device.root, 0,
        testing::healthyLine("classic", device.pid()) + testing::earlierIssues(R"(\["invalidObservation"\])"));
}

// The manual's check with two records handed to it, one at each of its opens of
// ROOT/health.json, whatever the machine's load: the path is a FIFO, on whose open the check's
// first reading waits; before the first record is written, the path is given to a second FIFO,
// on which its second reading then waits. Every wait is bounded, and a check left waiting for a
// record is handed an empty one, so that nothing hangs when a test fails.
class FedCheck {
public:
    explicit FedCheck(const PlayerHealth& first, const PlayerHealth& second)
        : first_(writeJson(first.toJson())), second_(writeJson(second.toJson())) {
        for (const char* name : {"health.json", "second"}) {
            if (::mkfifo((root_.path() / name).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << errno;
        }
        check_ = std::make_unique<testing::RootScript>(root_.path(), testing::healthBlock("check"));
    }

    ~FedCheck() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (check_->run->running() && std::chrono::steady_clock::now() < until) {
            openForWriting();  // an empty record, closed at once
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Hands the first record to the check's first reading, then the second to its second
    // reading; false (a failure added) when the check does not read in time.
    bool feedFirst() {
        posix::FileDescriptor fifo = waitForReader();
        if (!fifo) return false;
        fs::rename(root_.path() / "second", root_.path() / "health.json");
        return write(std::move(fifo), first_);
    }
    bool feedSecond() {
        posix::FileDescriptor fifo = waitForReader();
        return fifo && write(std::move(fifo), second_);
    }

    testing::ProcessOutput wait() { return check_->run->wait(); }

private:
    // The FIFO at ROOT/health.json opened for writing, without waiting: none (ENXIO) while the
    // check has it not open for reading.
    posix::FileDescriptor openForWriting() const {
        return posix::FileDescriptor(::open((root_.path() / "health.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // The FIFO opened for writing once the check opens it for reading.
    posix::FileDescriptor waitForReader() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            posix::FileDescriptor fifo = openForWriting();
            if (fifo) return fifo;
            if (errno != ENXIO || !check_->run->running() || std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the check did not open health.json (errno " << errno << ")";
                return fifo;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Writes the whole record, blocking, and closes the FIFO: the check reads it to its end.
    static bool write(posix::FileDescriptor fifo, const std::string& text) {
        ::fcntl(fifo.get(), F_SETFL, 0);
        try {
            posix::writeAll(fifo.get(), text.data(), text.size());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "writing the record: " << error.what();
            return false;
        }
        return true;
    }

    testing::ScratchDirectory root_{"health-root"};
    std::string first_;
    std::string second_;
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

// A record of this process as the classic runtime writes it while it plays, `seconds` into the
// run, the journal listing "invalidObservation" and the counters of `refusedWhile`.
PlayerHealth playingRecord(double seconds) {
    PlayerHealth health;
    health.pid = static_cast<std::int32_t>(::getpid());
    health.runID = UUID::derived("run");
    health.capturedAtUTC = "2026-12-19T09:29:32Z";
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

// Two records of one run 12 s apart, as the classic runtime writes them, handed to the check: an
// issue the journal listed at both readings, with nothing refused or lost in between, is one of
// the past and does not make the device not healthy; one recorded between them, counters of
// refused readings or lost evidence that grew, an issue that names lost evidence, or records
// that cannot show what was refused, do. The cases run side by side.
TEST(HealthCheckManual, anIssueListedAtBothReadingsWithNothingRefusedSinceIsOfThePast) {
    const std::string pid = std::to_string(::getpid());
    const std::string played =
        "the classic runtime (pid " + pid + ") played 12.0 s of output in the 12.0 s between two records";
    const std::string earlier =
        R"(; "journalIssues" is ["invalidObservation"], listed at the first reading already, with nothing refused or lost between the readings)";
    const std::string cannotShow =
        R"(not healthy: "journalIssues" is ["invalidObservation"], and the records' "observationDiagnostics" cannot show that nothing was refused or lost between the readings)";
    const std::string refused =
        R"(not healthy: "journalIssues" is ["invalidObservation"], and readings of the output's clock were refused or evidence lost between the readings )";
    using Change = std::function<void(PlayerHealth& first, PlayerHealth& second)>;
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
    };

    std::vector<std::unique_ptr<FedCheck>> checks;
    for (const Case& row : cases) {
        PlayerHealth first = playingRecord(100);
        PlayerHealth second = playingRecord(112);
        row.change(first, second);
        checks.push_back(std::make_unique<FedCheck>(first, second));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(checks[i]->feedFirst());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(checks[i]->feedSecond());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const testing::ProcessOutput output = checks[i]->wait();
        EXPECT_EQ(output.exitStatus, cases[i].status) << output.err;
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(output.out, cases[i].line + "\n");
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
    device.waitUntilPlaying([](const JsonValue& health) { return health["journalState"] == "failed"; });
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
    device.waitUntilPlaying([&](const JsonValue&) { return testing::storedRows(journal) > 0; });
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

// Without a player: no record at all, and a record of a live process that nobody rewrites, as
// a hung player leaves it.
TEST(HealthCheckManual, aMissingOrUnchangingRecordIsNotHealthy) {
    const testing::ScratchDirectory scratch("health-record");
    const fs::path root = fs::canonical(scratch.path());
    testing::expectHealthVerdict(
        root, 1, "not healthy: ROOT/health.json cannot be read as a health record \\(FileNotFoundError: .*\\)");

    DeploymentHealth health;
    health.pid = static_cast<std::int32_t>(::getpid());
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

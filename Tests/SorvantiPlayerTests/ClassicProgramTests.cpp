#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "ClassicPlayerSupport.h"
#include "Fixtures/CrashTrials.h"
#include "Fixtures/FakeStatusEndpoint.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ClassicSite;
using testing::UserLeaseTurn;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;
using testing::runProcess;

const std::string player = SORVANTI_PROGRAM;

// No inherited lease variable: the program takes the user's own lock. The audio hardware is the
// simulation's one built-in speaker.
ProcessOptions plainOptions() {
    ProcessOptions options;
    options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
    options.environment["SORVANTI_SIMULATED_AUDIO"] = "";
    return options;
}

std::int64_t trackEvents(const ClassicSite& site) {
    SqliteConnection database =
        SqliteConnection::open((site.root / "journal/events.sqlite").string(), SqliteConnection::Mode::readOnly);
    return database.queryInt64("SELECT COUNT(*) FROM events WHERE CAST(body AS TEXT) LIKE '%\"trackStarted\"%'");
}

// Every run here takes this user's real player lock; see UserLeaseTurn.
TEST(ClassicProgram, PlaysAFreshRootThenItsOwnSelectionAndInspectsWithoutPlaying) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    ClassicSite site;
    const std::string config = site.writeConfiguration(site.configuration());

    const ProcessOutput first =
        runProcess(site.base, player, {"--config", config, "--muted", "--run-seconds", "5"}, plainOptions());
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.out + first.err, "");
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.phase, "stopped");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_EQ(last.initialSource, "completeLocalInbox");
    EXPECT_EQ(last.journalState, "finished");
    // Played and observed for most of the 5 seconds, whatever the machine's load.
    EXPECT_GT(last.observedThroughFrame, 48000);
    const std::int64_t tracks = trackEvents(site);
    EXPECT_GT(tracks, 3);

    // A stop request ends a run cleanly; the store's own selection plays now.
    {
        ProcessRun run(site.base, player, {"--config", config, "--muted"}, plainOptions());
        ASSERT_TRUE(testing::waitWhileRunning(
            run, [&] { return fs::exists(site.root / "health.json") && site.health("health.json").phase == "running"; }))
            << run.killAndWait().err;
        run.signal(SIGTERM);
        const ProcessOutput stopped = run.wait();
        EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
        const PlayerHealth second = site.health("last-run.json");
        EXPECT_EQ(second.reason, "signal");
        EXPECT_EQ(second.workersDrained, true);
        EXPECT_EQ(second.initialSource, "localSelection");
        EXPECT_NE(second.runID, last.runID);
    }
    EXPECT_GE(trackEvents(site), tracks);

    // An inspection writes "inspection.json" and leaves the other documents alone.
    const std::string health = testing::readTestFile(site.root / "health.json");
    const std::string lastRun = testing::readTestFile(site.root / "last-run.json");
    const ProcessOutput inspection = runProcess(site.base, player, {"--config", config, "--inspect"}, plainOptions());
    EXPECT_EQ(inspection.exitStatus, 0) << inspection.err;
    EXPECT_EQ(site.health("inspection.json").phase, "inspected");
    EXPECT_EQ(site.health("inspection.json").initialSource, "localSelection");
    EXPECT_EQ(testing::readTestFile(site.root / "health.json"), health);
    EXPECT_EQ(testing::readTestFile(site.root / "last-run.json"), lastRun);

    // Without a headphone policy the default output must be the built-in speaker.
    const fs::path topology = site.base / "audio.json";
    testing::writeTestFile(topology, R"({"devices": [{"id": 43, "uid": "USBSpeaker", "transport": "usb "}]})");
    ProcessOptions usb = plainOptions();
    usb.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
    const ProcessOutput refused = runProcess(site.base, player, {"--config", config, "--muted", "--run-seconds", "5"}, usb);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "builtin_output_required\n");
    EXPECT_EQ(site.health("last-run.json").reason, "builtin_output_required");
}

// A server that takes status reports and never answers: the final report is not acknowledged,
// the running transfer is cancelled when the reporter stops, and the shutdown does not wait for
// it beyond its deadlines. The cancelled sender normally ends at once and the run ends cleanly;
// a busy machine may keep it running past its 5 s deadline, and then the program reports what
// its shutdown decided: an unclean end ("duration", exit 1, workers not drained), nothing else.
TEST(ClassicProgram, AStatusServerThatNeverAnswersDoesNotHoldTheShutdown) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    testing::ReceiverSite site;
    site.assign({0}, 1);
    ASSERT_EQ(site.cycle().state, "installed");
    testing::FakeStatusEndpoint endpoint(*site.pinned.server);
    endpoint.script(std::vector<testing::StatusAnswer>(8, testing::StatusAnswer::hang()));
    const fs::path base = fs::canonical(site.scratch.path());
    const PlayerConfiguration configuration{.schemaVersion = 1,
                                            .hotelID = site.credential.hotelID,
                                            .deviceID = site.credential.deviceID,
                                            .serverURL = site.credential.serverURL,
                                            .root = (base / "runtime").string(),
                                            .inbox = (base / "inbox").string(),
                                            .credentialPath = (base / "credential.json").string(),
                                            .outputPolicy = std::nullopt};
    savePrivate(configuration, base / "config.json");

    const auto started = std::chrono::steady_clock::now();
    const ProcessOutput output = runProcess(
        base, player, {"--config", (base / "config.json").string(), "--muted", "--run-seconds", "3"}, plainOptions());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    endpoint.releaseHangs();
    EXPECT_LT(seconds, 40);
    EXPECT_FALSE(endpoint.received().empty());
    const PlayerHealth last = PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(base / "runtime/last-run.json")));
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(output.out, "");
    if (output.exitStatus == 0) {
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(last.workersDrained, true);
    } else {
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.err, "duration\n");
        EXPECT_EQ(last.workersDrained, false);
    }
    EXPECT_EQ(last.stoppedReportAcknowledged, false);
    EXPECT_EQ(last.reportingState, "stopped");
}

// A simulation file that cannot be read or breaks a rule stops the program at its start, with a
// line that names the file and what is wrong, instead of a silent run that reports success.
TEST(ClassicProgram, ABadSimulationFileFailsAtTheStartAndAGoodOnePlays) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    ClassicSite site;
    const std::string config = site.writeConfiguration(site.configuration());
    fs::create_directory(site.base / "audio-directory");
    struct Case {
        std::string file;
        std::optional<std::string> contents;  // none: the file is not written
        std::string why;
        std::string shownName = {};  // the name as the line quotes it, when not as it is
    };
    const Case cases[] = {
        {"missing.json", std::nullopt, "No such file or directory"},
        {"audio-directory", std::nullopt, "Is a directory"},
        {"truncated.json", R"({"devices": [)", "not JSON at byte 13"},
        {"unknown-key.json", R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"}], "foo": 1})",
         "unknown key \"foo\""},
        {"no-default.json", R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"}], "defaultOutput": "Phones"})",
         "\"defaultOutput\" names no device"},
        // What a file and its name hold is quoted: the line stays one, with no control byte.
        {"control-key.json", R"({"devices":[],"a\nFAKE: second line\u001b[31m":1})",
         R"(unknown key "a\nFAKE: second line\u001b[31m")"},
        {"line\nFAKE\x1b[31m.json", std::nullopt, "No such file or directory", R"(line\nFAKE\u001b[31m.json)"},
    };
    for (const Case& c : cases) {
        const fs::path file = site.base / c.file;
        if (c.contents) testing::writeTestFile(file, *c.contents);
        ProcessOptions options = plainOptions();
        options.environment["SORVANTI_SIMULATED_AUDIO"] = file.string();
        const std::string shown = (site.base / (c.shownName.empty() ? c.file : c.shownName)).string();
        const std::string line = "audio_hardware_unavailable: simulated audio file \"" + shown + "\": " + c.why + "\n";
        for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                 {"--config", config, "--muted", "--run-seconds", "6"}, {"--inspect-headphone-output"}}) {
            const ProcessOutput output = runProcess(site.base, player, words, options);
            EXPECT_EQ(output.exitStatus, 1) << c.file << " " << words.back();
            EXPECT_EQ(output.out, "") << c.file << " " << words.back();
            EXPECT_EQ(output.err, line) << words.back();
            const auto controls = std::count_if(output.err.begin(), output.err.end(),
                                                [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; });
            EXPECT_EQ(controls, 1) << c.file << ": only the line feed that ends the line";
        }
        EXPECT_FALSE(fs::exists(site.root / "last-run.json")) << c.file;
    }

    const fs::path good = site.base / "speaker.json";
    testing::writeTestFile(good, R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"}]})");
    ProcessOptions options = plainOptions();
    options.environment["SORVANTI_SIMULATED_AUDIO"] = good.string();
    const ProcessOutput played = runProcess(site.base, player, {"--config", config, "--muted", "--run-seconds", "2"}, options);
    EXPECT_EQ(played.exitStatus, 0) << played.err;
    EXPECT_EQ(played.out + played.err, "");
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_GT(last.observedThroughFrame, 0);
}

// How a player stopped by hand ended when that is one of its orderly ends, each with its
// "last-run.json": "stop_during_startup" while it started, "signal" once it played (exit status
// 1 and the line "signal" when a worker missed its shutdown deadline); none otherwise.
std::optional<std::string> orderlyStop(const ProcessOutput& output, const ClassicSite& site) {
    if (!fs::exists(site.root / "last-run.json") || !output.out.empty()) return std::nullopt;
    const std::optional<std::string> reason = site.health("last-run.json").reason;
    if (output.exitStatus == 1 && output.err == "stop_during_startup\n" && reason == "stop_during_startup") {
        return reason;
    }
    const bool clean = output.exitStatus == 0 && output.err.empty();
    if ((clean || (output.exitStatus == 1 && output.err == "signal\n")) && reason == "signal") return reason;
    return std::nullopt;
}

// A player started by hand and stopped at any moment ends in order, never by the signal: while
// it reads its configuration and takes its lock as well as once its watcher runs. Only the
// loader, before the program's first instruction, can hold no signal; a stop that finds the
// process not yet holding SIGTERM (read from /proc just before it) and its configuration not
// yet opened may end it by the signal. The stops are spread over the time this machine takes
// from the exec to a playing player, and a little beyond; every third comes as the player opens
// its configuration, when it must already hold its stops. What a trial asserts does not depend
// on where it landed. SORVANTI_CRASH_TRIALS sets the number of stops (default 24);
// SORVANTI_CRASH_SEED repeats a run.
TEST(ClassicProgram, AStopAtAnyMomentOfAStartByHandEndsTheRunInOrder) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    ClassicSite site;
    const std::string config = site.writeConfiguration(site.configuration());
    const int opening = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opening, 0);
    ASSERT_GE(::inotify_add_watch(opening, config.c_str(), IN_OPEN), 0);
    // Whether the configuration was opened since the last call.
    const auto opened = [&] {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (::read(opening, events, sizeof events) > 0) any = true;
        return any;
    };
    const SystemClock& clock = SystemClock::shared();
    constexpr double guardSeconds = 120;

    struct Stop {
        ProcessOutput output;
        bool held = false;  // the player held SIGTERM or had opened its configuration
    };
    // Starts the player, waits until `until` (given the seconds since the exec and whether the
    // configuration was opened) holds, stops it with `number` and returns how it ended.
    const auto stopped = [&](int number, const std::function<bool(double, bool)>& until) {
        fs::remove(site.root / "last-run.json");
        opened();
        ProcessRun run(site.base, player, {"--config", config, "--muted"}, plainOptions());
        const double started = clock.uptime();
        bool configurationOpened = false;
        while (run.running() && clock.uptime() - started < guardSeconds) {
            configurationOpened = opened() || configurationOpened;
            if (until(clock.uptime() - started, configurationOpened)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Stop stop;
        stop.held = opened() || configurationOpened || testing::holdsSignal(run.pid(), SIGTERM);
        run.signal(number);
        testing::waitWhileRunning(run, [] { return false; }, guardSeconds);  // until it ends
        stop.output = run.running() ? run.killAndWait() : run.wait();
        EXPECT_NE(stop.output.signal, SIGKILL) << "the stopped run did not end";
        return stop;
    };

    // The first start plays before it is stopped, and measures the span the others cover.
    double span = 0;
    const Stop playing = stopped(SIGTERM, [&](double seconds, bool) {
        span = seconds;
        return fs::exists(site.root / "health.json") && site.health("health.json").phase == "running";
    });
    EXPECT_EQ(orderlyStop(playing.output, site), "signal") << playing.output.exitStatus << " " << playing.output.err;
    span *= 1.25;

    testing::CrashTrials trials(24);
    SCOPED_TRACE(trials.seedTrace());
    const int spread = trials.trials - (trials.trials + 1) / 3;
    for (int trial = 0; trial < trials.trials; ++trial) {
        const int number = trial % 2 == 0 ? SIGTERM : SIGINT;
        const bool atOpening = trial % 3 == 2;
        // The others evenly over the span, each at a random point of its own step.
        const int step = trial - (trial + 1) / 3;
        const double delay = span * (step + static_cast<double>(trials.pick(1000) - 1) / 1000) / spread;
        const Stop stop = stopped(number, [&](double seconds, bool configurationOpened) {
            return atOpening ? configurationOpened : seconds >= delay;
        });
        const std::optional<std::string> end = orderlyStop(stop.output, site);
        const std::string where = atOpening ? "as the configuration opened" : "after " + std::to_string(delay) + " s";
        EXPECT_TRUE(end || (!stop.held && stop.output.signal == number))
            << "signal " << number << " " << where << " of " << span << " s: exit status " << stop.output.exitStatus
            << ", ended by signal " << stop.output.signal << ", standard error \"" << stop.output.err << "\"";
        if (atOpening) {
            EXPECT_TRUE(stop.held) << "the configuration was not opened";
        }
    }
    ::close(opening);
}

}  // namespace
}  // namespace sorvanti

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "Fixtures/FakeStatusEndpoint.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"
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

}  // namespace
}  // namespace sorvanti

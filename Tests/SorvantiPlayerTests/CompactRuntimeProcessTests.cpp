#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CompactRuntimeSite.h"
#include "Fixtures/ChimeRecordingCheck.h"
#include "Fixtures/ProcessRun.h"
#include "JournalRunCheck.h"
#include "SorvantiJournal/ChimeLedgerRecord.h"
#include "SorvantiPlatform/WavRecorder.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::CompactRuntimeSite;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;
using testing::runProcess;

const std::string sitePlayer = SORVANTI_HELPER_SITEPLAYER;

// A player process on the simulated headphone jack (real-time rendering), recording what the
// jack renders.
struct CompactProcessSite : CompactRuntimeSite {
    fs::path recording = site.base / "headphones.wav";

    ProcessOptions options() const {
        const fs::path topology = site.base / "audio.json";
        if (!fs::exists(topology)) {
            testing::writeTestFile(topology, R"({"rendering": "realTime", "devices": [
                {"id": 41, "uid": "BuiltInSpeakerDevice"},
                {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true, "record": ")" +
                                                 recording.string() + R"("}]})");
        }
        ProcessOptions options;
        options.environment[startupLockVariable] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
        return options;
    }

    ProcessOutput run(const std::vector<std::string>& mode,
                      PlayerOutputPolicy policy = PlayerOutputPolicy::headphoneJackMuted) const {
        return runProcess(site.base, sitePlayer, words(mode, policy), options());
    }
    // The same run, started and left running.
    std::unique_ptr<ProcessRun> start(const std::vector<std::string>& mode,
                                      PlayerOutputPolicy policy = PlayerOutputPolicy::headphoneJackMuted) const {
        return std::make_unique<ProcessRun>(site.base, sitePlayer, words(mode, policy), options());
    }
    std::vector<std::string> words(const std::vector<std::string>& mode, PlayerOutputPolicy policy) const {
        site.writeConfiguration(document(policy));
        std::vector<std::string> words{site.lockPath.string(), "--config", site.configPath.string()};
        words.insert(words.end(), mode.begin(), mode.end());
        return words;
    }

    std::vector<JournalEvent> events(const std::string& directory) const {
        return fixtures::readJournalEvents(site.root / directory, journalIdentity());
    }
    // Writes the playable package with its first chime nine seconds from now (whole seconds) and
    // the others hours away; returns the chime's Unix second. Loading and starting take a second
    // or two, far more on a busy machine under the sanitizers: the chime's window (fade-out 1 s,
    // clip, fade-in 2 s) opens after a start-up of up to 8 s and still ends inside a 16 s run.
    std::int64_t writeInboxWithAChimeSoon() {
        fixtures::CompactCompletePackage package = CompactRuntimeSite::playablePackage();
        for (int index = 0; index <= 4; ++index) fixtures::packageMP3(index);  // made before the clock is read
        const auto chimeAt = static_cast<std::int64_t>(std::ceil(SystemClock::shared().wallNow())) + 9;
        for (std::size_t index = 0; index < package.entries.size(); ++index) {
            package.entries[index].startsAt =
                testing::tokyoTimeOfDay(chimeAt + 3 * 3600 * static_cast<std::int64_t>(index));
        }
        writeInbox(package);
        return chimeAt;
    }
    JournalIdentity journalIdentity() const { return {.hotelID = identity.hotelID, .deviceID = identity.deviceID}; }
};

TEST(CompactRuntimeProgram, InspectionWritesItsDocumentAndStartsNoAudio) {
    CompactProcessSite site;
    const std::string releaseID = site.writeInbox();
    const ProcessOutput output = site.run({"--compact-inspect"});
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    const JsonValue inspection = site.readDocument("inspection.json");
    EXPECT_EQ(inspection["phase"], "inspected");
    EXPECT_EQ(inspection["releaseID"], releaseID);
    EXPECT_EQ(inspection["audioState"], "notStarted");
    EXPECT_EQ(inspection["journalState"], "notStarted");
    EXPECT_EQ(site.readDocument("compact-runtime-identity.json")["releaseID"], releaseID);
    EXPECT_FALSE(fs::exists(site.site.root / "health.json"));
    EXPECT_FALSE(fs::exists(site.recording));
}

// Sixteen seconds of muted playback with one chime due nine seconds after the clock is read.
TEST(CompactRuntimeProgram, AMutedRunPlaysJournalsAChimeAndStopsDrained) {
    CompactProcessSite site;
    const std::int64_t chimeAt = site.writeInboxWithAChimeSoon();

    const ProcessOutput output = site.run({"--compact-muted", "--run-seconds", "16"});
    ASSERT_EQ(output.exitStatus, 0) << output.err << testing::readTestFile(site.site.root / "last-run.json");
    EXPECT_EQ(output.err, "");

    for (const char* name : {"health.json", "last-run.json"}) {
        SCOPED_TRACE(name);
        const JsonValue record = site.readDocument(name);
        EXPECT_EQ(record["phase"], "stopped");
        EXPECT_EQ(record["reason"], "duration");
        EXPECT_EQ(record["workersDrained"], true);
        EXPECT_EQ(record["outputMode"], "muted");
        EXPECT_EQ(record["boundOutputUID"], "BuiltInHeadphoneOutputDevice");
        EXPECT_EQ(record["journalState"], "finished");
        EXPECT_EQ(record["lifecycle"]["completedChimes"], 1);
        EXPECT_GT(record["observedThroughFrame"].get<std::int64_t>(), 5 * 48000);
    }

    std::vector<JournalEvent> songs = site.events("journal");
    const auto started = std::find_if(songs.begin(), songs.end(), [](const JournalEvent& event) {
        return event.kind == JournalEventKind::trackStarted && event.evidence == JournalEvidence::observedOutput;
    });
    ASSERT_NE(started, songs.end());
    ASSERT_TRUE(started->frame.has_value());

    std::optional<ChimeLedgerRecord> completed;
    for (const JournalEvent& event : site.events("chime-journal")) {
        const ChimeLedgerRecord record = ChimeLedgerRecord::decode(event.detail);
        if (record.state == ChimeLedgerState::completed) completed = record;
    }
    ASSERT_TRUE(completed.has_value());
    ASSERT_TRUE(completed->span.has_value());
    // The fade starts at the frame the output played at the fade's wall time: the track start's
    // frame and wall time map the one to the other (to the journal's millisecond).
    const double fadeStartsAt =
        static_cast<double>(chimeAt) - static_cast<double>(completed->occurrence.fadeOutFrames) / 48000;
    const double expectedFrame =
        static_cast<double>(*started->frame) +
        (fadeStartsAt - static_cast<double>(started->recordedAtUnixMilliseconds) / 1000) * 48000;
    EXPECT_NEAR(static_cast<double>(completed->span->fadeStartFrame), expectedFrame, 0.06 * 48000);

    // Muted: the jack rendered the whole run, and every sample of it is silent.
    const WavRecorder::Contents recorded = WavRecorder::read(site.recording);
    const std::vector<float>& samples = recorded.samples;
    EXPECT_EQ(recorded.sampleRate, 48000);
    EXPECT_GT(samples.size(), std::size_t{2 * 8 * 48000});
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0; }));
}

// Readers holding both journals from before the chime's fade until seconds after it ended: the
// song journal and the chime's completion save wait for them, health shows the wait, and once the
// readers have gone everything is saved: the chime completed, the songs whole, the run drained.
TEST(CompactRuntimeProgram, ReadersHoldingBothJournalsAroundAChimeAreWaitedOut) {
    CompactProcessSite site;
    const std::int64_t chimeAt = site.writeInboxWithAChimeSoon();
    const auto run = site.start({"--compact-muted", "--run-seconds", "24"});
    const fs::path songs = site.site.root / "journal/events.sqlite";
    const fs::path chimes = site.site.root / "chime-journal/events.sqlite";
    const auto wallNow = [] { return SystemClock::shared().wallNow(); };
    // Once the chime is registered and reserved, and no later than a moment before its fade.
    ASSERT_TRUE(testing::waitWhileRunning(*run, [&] {
        return testing::storedRows(songs) > 0 && testing::storedRows(chimes) >= 2 &&
               wallNow() >= static_cast<double>(chimeAt) - 1.5;
    })) << run->killAndWait().err;

    std::set<std::string> journalStates;
    {
        testing::HeldRead songRead(songs);
        testing::HeldRead chimeRead(chimes);
        while (wallNow() < static_cast<double>(chimeAt) + 7.5 && run->running()) {
            try {
                journalStates.insert(site.readDocument("health.json")["journalState"].get<std::string>());
            } catch (...) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(run->running()) << run->killAndWait().err;
    }
    EXPECT_EQ(journalStates.count("waitingForReader"), 1u);
    EXPECT_EQ(journalStates.count("failed"), 0u);

    const ProcessOutput output = run->wait();
    ASSERT_EQ(output.exitStatus, 0) << output.err << testing::readTestFile(site.site.root / "last-run.json");
    const JsonValue last = site.readDocument("last-run.json");
    EXPECT_EQ(last["workersDrained"], true);
    EXPECT_EQ(last["journalState"], "finished");
    EXPECT_EQ(last["journalIssues"].size(), 0u);
    EXPECT_EQ(last["lifecycle"]["completedChimes"], 1);
    bool completed = false;
    for (const JournalEvent& event : site.events("chime-journal")) {
        completed = completed || ChimeLedgerRecord::decode(event.detail).state == ChimeLedgerState::completed;
    }
    EXPECT_TRUE(completed);
    const std::vector<JournalEvent> songEvents = testing::storedTrackEvents(site.site.root / "journal",
                                                                            site.journalIdentity());
    EXPECT_GT(songEvents.size(), 20u);
    EXPECT_EQ(testing::trackChainBreaks(songEvents), std::vector<std::string>{});
}

// The audible trial's recording holds the chime's clip exactly at the frame the chime ledger
// reserved for it: the check scripts/demo runs on its own recording.
TEST(CompactRuntimeProgram, AnAudibleTrialRecordsTheChimeAtItsLedgerFrame) {
    CompactProcessSite site;
    site.writeInboxWithAChimeSoon();
    const ProcessOutput output = site.run({"--compact-audible-headphones", "--run-seconds", "16"},
                                          PlayerOutputPolicy::headphoneJackTrial);
    ASSERT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(site.readDocument("last-run.json")["outputMode"], "audio");

    const fixtures::ChimeRecordingReport report =
        fixtures::checkChimeRecording(site.site.root, site.site.inbox, site.journalIdentity(), site.recording);
    EXPECT_TRUE(report.passed()) << report.describe();
    ASSERT_EQ(report.chimes.size(), 1U) << report.describe();
    EXPECT_GT(report.recordingOffset, 0);
}

TEST(CompactRuntimeProgram, AJournalThatCannotBeSavedFailsTheRunUndrained) {
    CompactProcessSite site;
    site.writeInbox();
    fs::create_directory(site.site.root);
    fs::permissions(site.site.root, fs::perms::owner_all, fs::perm_options::replace);
    testing::writeTestFile(site.site.root / "journal", "not a journal directory");

    const ProcessOutput output = site.run({"--compact-muted", "--run-seconds", "4"});
    EXPECT_EQ(output.exitStatus, 1);
    EXPECT_EQ(output.err, "duration\n");
    const JsonValue lastRun = site.readDocument("last-run.json");
    EXPECT_EQ(lastRun["reason"], "duration");
    EXPECT_EQ(lastRun["workersDrained"], false);
    EXPECT_EQ(lastRun["journalState"], "failed");
}

}  // namespace
}  // namespace sorvanti

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "CompactRuntimeSite.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiJournal/ChimeLedgerRecord.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiPlatform/WavRecorder.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::CompactRuntimeSite;
using testing::ProcessOptions;
using testing::ProcessOutput;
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

    ProcessOutput run(const std::vector<std::string>& mode) const {
        site.writeConfiguration(document());
        std::vector<std::string> words{site.lockPath.string(), "--config", site.configPath.string()};
        words.insert(words.end(), mode.begin(), mode.end());
        return runProcess(site.base, sitePlayer, words, options());
    }

    // Every stored event of a journal directory, read through an open of its own.
    std::vector<JournalEvent> events(const std::string& directory) const {
        EventJournal journal(site.root / directory, {.hotelID = identity.hotelID, .deviceID = identity.deviceID},
                             JournalLimits(1'000'000, 1 << 30, std::int64_t{1} << 31, 0));
        std::vector<JournalEvent> all;
        std::int64_t after = 0;
        for (;;) {
            const std::vector<StoredJournalEvent> page = journal.read(after, 128, false);
            if (page.empty()) return all;
            for (const StoredJournalEvent& stored : page) all.push_back(stored.event);
            after = page.back().sequence;
        }
    }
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

// Ten seconds of muted playback with one chime due a few seconds after the start.
TEST(CompactRuntimeProgram, AMutedRunPlaysJournalsAChimeAndStopsDrained) {
    CompactProcessSite site;
    fixtures::CompactCompletePackage package = CompactRuntimeSite::playablePackage();
    for (int index = 0; index <= 4; ++index) fixtures::packageMP3(index);  // made once, before the clock is read
    // Loading and starting take a second or two; the chime's window (fade-out 1 s, clip, fade-in
    // 2 s) then ends well inside the run.
    const auto chimeAt = static_cast<std::int64_t>(std::ceil(SystemClock::shared().wallNow())) + 6;
    // The package's other chimes move hours away.
    for (std::size_t index = 0; index < package.entries.size(); ++index) {
        package.entries[index].startsAt = testing::tokyoTimeOfDay(chimeAt + 3 * 3600 * static_cast<std::int64_t>(index));
    }
    site.writeInbox(package);

    const ProcessOutput output = site.run({"--compact-muted", "--run-seconds", "10"});
    ASSERT_EQ(output.exitStatus, 0) << output.err;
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

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "Fixtures/Eventually.h"
#include "JournalRunCheck.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ClassicSite;
using testing::codeOf;
using testing::SteppedAudio;

// Events of `kind` in the site's journal database.
std::int64_t journalEvents(const ClassicSite& site, const std::string& kind) {
    SqliteConnection database =
        SqliteConnection::open((site.root / "journal/events.sqlite").string(), SqliteConnection::Mode::readOnly);
    SqliteStatement count = database.prepare("SELECT COUNT(*) FROM events WHERE CAST(body AS TEXT) LIKE ?1");
    count.bindText(1, "%\"" + kind + "\"%");
    count.step();
    return count.columnInt64(0);
}

class ContinuousPlayerTest : public ::testing::Test {
protected:
    // Runs a fresh runtime of `configuration` on the stepped audio; "ok" or the failure's code.
    std::string run(const PlayerConfiguration& configuration, std::optional<double> seconds, bool inspect = false) {
        return codeOf([&] {
            ContinuousPlayer player(configuration, signals, environment());
            current = &player;
            try {
                player.run(seconds, inspect);
            } catch (...) {
                current = nullptr;
                throw;
            }
            current = nullptr;
        });
    }

    ContinuousPlayerEnvironment environment() {
        ContinuousPlayerEnvironment environment = audio.environment();
        environment.healthWrite = audio.heldWrite([this](const PlayerHealth& record, const fs::path& path) {
            if (healthWrite) healthWrite(record);
            phases.push_back(record.phase);
            std::vector<std::string> keys;
            const JsonValue document = record.toJson();
            for (const auto& [key, value] : document.items()) keys.push_back(key);
            std::sort(keys.begin(), keys.end());
            keySets.push_back(keys);
            return stagePrivate(record, path);
        });
        return environment;
    }

    ClassicSite site;
    SteppedAudio audio;
    PlayerSignals signals{PlayerSignals::Watching::none};
    ContinuousPlayer* current = nullptr;
    std::vector<std::string> phases;  // of the records the health writer wrote
    std::vector<std::vector<std::string>> keySets;  // their JSON keys, sorted
    std::function<void(const PlayerHealth&)> healthWrite;
};

TEST_F(ContinuousPlayerTest, TheRootIsBoundToTheConfigurationWithoutItsCredentialPath) {
    const PlayerConfiguration base = site.configuration(PlayerOutputPolicy::headphoneJackMuted);
    { ContinuousPlayer first(base, signals, environment()); }
    const JsonObjectReader identity = site.document("player-identity.json");
    EXPECT_EQ(identity.int64("schemaVersion"), 1);
    EXPECT_FALSE(identity.contains("credentialPath"));
    EXPECT_EQ(identity.string("outputPolicy"), "headphoneJackMuted");

    struct Case {
        std::string name;
        std::function<void(PlayerConfiguration&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](PlayerConfiguration&) {}, "ok"},
        {"credential added", [](PlayerConfiguration& c) { c.credentialPath = "/etc/sorvanti/credential.json"; }, "ok"},
        {"policy removed", [](PlayerConfiguration& c) { c.outputPolicy.reset(); }, "runtime_identity_mismatch"},
        {"policy changed", [](PlayerConfiguration& c) { c.outputPolicy = PlayerOutputPolicy::headphoneJackTrial; },
         "runtime_identity_mismatch"},
        {"hotel", [](PlayerConfiguration& c) { c.hotelID = "hotel-osaka"; }, "runtime_identity_mismatch"},
        {"device", [](PlayerConfiguration& c) { c.deviceID = "device-0002"; }, "runtime_identity_mismatch"},
        {"server", [](PlayerConfiguration& c) { c.serverURL = "https://other.sorvanti.test"; },
         "runtime_identity_mismatch"},
        {"inbox", [this](PlayerConfiguration& c) { c.inbox = (site.base / "other-inbox").string(); },
         "runtime_identity_mismatch"},
    };
    for (const Case& c : cases) {
        PlayerConfiguration changed = base;
        c.change(changed);
        EXPECT_EQ(codeOf([&] { ContinuousPlayer again(changed, signals, environment()); }), c.expected) << c.name;
    }
    // The identity written first stays.
    EXPECT_EQ(readPrivate<PlayerConfiguration>(site.root / "player-identity.json").outputPolicy,
              PlayerOutputPolicy::headphoneJackMuted);
}

TEST_F(ContinuousPlayerTest, AFreshRootPlaysTheInboxReleaseAndThenItsOwnSelection) {
    const PlayerConfiguration configuration = site.configuration();
    ASSERT_EQ(run(configuration, 12.0), "ok");
    EXPECT_FALSE(fs::exists(site.root / "inspection.json"));

    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.phase, "stopped");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_FALSE(last.stoppedReportAcknowledged);  // no reporter without a credential
    EXPECT_EQ(last.initialSource, "completeLocalInbox");
    EXPECT_EQ(last.audioState, "cancelled");
    EXPECT_EQ(last.journalState, "finished");
    EXPECT_TRUE(last.journalIssues.empty());
    EXPECT_GT(last.savedBatches, 0u);
    EXPECT_GT(last.observedThroughFrame, 48000 * 10);
    EXPECT_EQ(last.updateState, "disabled");
    EXPECT_EQ(last.reportingState, "disabled");
    EXPECT_EQ(last.snapshot.state, DeviceReportedState::stopped);
    EXPECT_EQ(last.snapshot.outputMode, DeviceReportedOutputMode::muted);
    ASSERT_TRUE(last.snapshot.stored);
    EXPECT_EQ(last.snapshot.stored->generation, 1);
    EXPECT_EQ(last.snapshot.stored->releaseID, site.first.assignment.releaseID);
    ASSERT_TRUE(last.snapshot.plan);
    EXPECT_EQ(last.snapshot.plan->releaseID, site.first.assignment.releaseID);
    EXPECT_EQ(last.journalStorageBudget, PlayerJournalBudget::of(ContinuousPlayer::standardJournalLimits()));
    const PlayerHealth stopped = site.health("health.json");
    EXPECT_EQ(stopped.phase, "stopped");
    EXPECT_EQ(stopped.runID, last.runID);
    EXPECT_EQ(stopped.workersDrained, true);

    // A running record with an observed output carries exactly these keys; a stopped one adds
    // the verdicts (no acknowledgement without a reporter).
    const std::vector<std::string> runningKeys = {
        "appliedPlans", "audioState", "calendarState", "capturedAtUTC", "initialSource", "journalIssues",
        "journalState", "journalStorageBudget", "observationDiagnostics", "observedThroughFrame", "outputEpoch",
        "peakCheckpoints", "peakQueuedBlocks", "phase", "pid", "planningCoverage", "recoveries", "reportingFailures",
        "reportingState", "runID", "savedBatches", "schemaVersion", "snapshot", "updateFailures", "updateState",
        "uptimeSeconds"};
    ASSERT_EQ(keySets.size(), 4u);
    EXPECT_EQ(keySets[1], runningKeys);
    std::vector<std::string> stoppedKeys = runningKeys;
    stoppedKeys.insert(stoppedKeys.end(), {"reason", "workersDrained"});
    std::sort(stoppedKeys.begin(), stoppedKeys.end());
    EXPECT_EQ(keySets[3], stoppedKeys);

    // Running records every 5 s of the 12 (at 0, 5 and 10), then the stopped one.
    EXPECT_EQ(phases, (std::vector<std::string>{"running", "running", "running", "stopped"}));
    // 0.3 s of assets looping: every track that started was journalled, and most have ended.
    EXPECT_GT(journalEvents(site, "trackStarted"), 30);
    EXPECT_GT(journalEvents(site, "trackEnded"), 30);

    // The second run plays the store's own selection and reads its receipt separately.
    phases.clear();
    keySets.clear();
    ASSERT_EQ(run(configuration, 1.0), "ok");
    const PlayerHealth second = site.health("last-run.json");
    EXPECT_EQ(second.initialSource, "localSelection");
    EXPECT_NE(second.runID, last.runID);
    ASSERT_TRUE(second.snapshot.stored);
    EXPECT_EQ(second.snapshot.stored->releaseID, site.first.assignment.releaseID);
}

// A reader that still holds the journal when the run stops: the shutdown gives the journal its
// 15 s, then reports the run unclean with the journal waiting for the reader, and still ends,
// leaving the held write to the journal's worker. What the last-run document counts as saved is
// what the reader found in the journal; once the reader lets go, the worker may still finish the
// batch it held up (an attempt under way then commits), but nothing beyond it.
TEST_F(ContinuousPlayerTest, AReaderHoldingTheJournalPastTheDrainLeavesTheRunUncleanAndAtMostTheHeldBatchWrittenAfter) {
    std::unique_ptr<testing::HeldRead> read;
    // The bridge while the reader holds up its batch: the events of that batch, and what was
    // saved and acknowledged before it.
    std::optional<PlaybackJournalBridgeSnapshot> held;
    // Counted from the loop's first sleep: a busy machine's bootstrap takes many stepped seconds.
    std::optional<double> begin;
    audio.onSleep = [&](double) {
        if (current == nullptr || !current->controller()) return;
        if (read) {
            const PlaybackJournalBridgeSnapshot bridge = current->journal()->snapshot();
            if (bridge.hasSaveTicket && bridge.journal.busyWaitSeconds) held = bridge;
            return;
        }
        const double now = audio.audio.clock().uptime();
        if (!begin) begin = now;
        if (now - *begin < 4) return;
        // The journal writes on its own thread, which the stepped clock may outrun: the read
        // begins once a batch is saved, so that it holds the journal's file, not its absence.
        ASSERT_TRUE(testing::eventually([&] { return current->journal()->snapshot().journal.savedBatches > 0; }));
        read = std::make_unique<testing::HeldRead>(site.root / "journal/events.sqlite");
    };
    ASSERT_EQ(run(site.configuration(), 6.0), "duration");
    ASSERT_TRUE(read);
    ASSERT_TRUE(held);
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.workersDrained, false);
    EXPECT_EQ(last.journalState, "waitingForReader");
    EXPECT_GT(last.savedBatches, 0u);
    // Every batch saved was acknowledged before the held one went out, and the reader saw them all.
    EXPECT_EQ(last.savedBatches, held->journal.savedBatches);
    const std::int64_t rowsBefore = read->rows();
    EXPECT_EQ(static_cast<std::uint64_t>(rowsBefore), held->evidence.acknowledgedSavedEvents);
    ASSERT_GT(held->pendingSaveEvents, 0);

    read->end();
    const std::int64_t rowsAfter = testing::storedRows(site.root / "journal/events.sqlite");
    EXPECT_TRUE(rowsAfter == rowsBefore || rowsAfter == rowsBefore + held->pendingSaveEvents)
        << rowsAfter << " rows after the run, " << rowsBefore << " before, " << held->pendingSaveEvents
        << " in the held batch";
}

TEST_F(ContinuousPlayerTest, AnInspectionWritesItsRecordAndNothingElse) {
    ASSERT_EQ(run(site.configuration(PlayerOutputPolicy::headphoneJackTrial), std::nullopt, true), "ok");
    EXPECT_FALSE(fs::exists(site.root / "health.json"));
    EXPECT_FALSE(fs::exists(site.root / "last-run.json"));
    EXPECT_FALSE(fs::exists(site.root / "journal"));
    const JsonObjectReader document = site.document("inspection.json");
    for (const char* absent : {"reason", "workersDrained", "stoppedReportAcknowledged", "outputRoute", "outputEpoch"}) {
        EXPECT_FALSE(document.contains(absent)) << absent;
    }
    const PlayerHealth inspection = PlayerHealth::fromJson(document);
    EXPECT_EQ(inspection.phase, "inspected");
    EXPECT_EQ(inspection.initialSource, "completeLocalInbox");
    EXPECT_EQ(inspection.audioState, "notStarted");
    EXPECT_EQ(inspection.calendarState, "notStarted");
    EXPECT_EQ(inspection.journalState, "notStarted");
    EXPECT_EQ(inspection.planningCoverage, "none");
    EXPECT_EQ(inspection.reportingState, "disabled");
    EXPECT_EQ(inspection.snapshot.state, DeviceReportedState::starting);
    EXPECT_EQ(inspection.snapshot.outputMode, DeviceReportedOutputMode::audio);
    ASSERT_TRUE(inspection.observationDiagnostics);
    EXPECT_FALSE(inspection.observationDiagnostics->acquisition());
    EXPECT_FALSE(inspection.observationDiagnostics->journal());
    ASSERT_TRUE(inspection.journalStorageBudget);
    EXPECT_EQ(inspection.journalStorageBudget->maximumEvents, 400000);
    EXPECT_EQ(inspection.journalStorageBudget->maximumDatabaseBytes, 512LL << 20);
}

TEST_F(ContinuousPlayerTest, TheOutputIsCheckedByPolicyBeforeAnythingIsOpened) {
    const std::int64_t headroom = (512LL + 1024 + 16) << 20;
    struct Case {
        std::string name;
        std::optional<PlayerOutputPolicy> policy;
        AudioTopology topology;
        std::optional<std::int64_t> free;
        std::string expected;
    };
    AudioTopology external;
    external.devices = {AudioTopology::builtInSpeaker(), AudioTopology::externalHeadphones(43, "USBHeadset")};
    external.defaultOutput = 43;
    AudioTopology impostor;
    impostor.devices = {AudioTopology::externalHeadphones(41, "BuiltInSpeakerDevice")};
    impostor.defaultOutput = 41;
    AudioTopology otherSpeaker;
    otherSpeaker.devices = {AudioTopology::builtInSpeaker(41, "SecondSpeaker")};
    otherSpeaker.defaultOutput = 41;
    const std::vector<Case> cases = {
        {"built-in speaker", std::nullopt, AudioTopology::defaultTopology(), std::nullopt, "ok"},
        {"another default device", std::nullopt, external, std::nullopt, "builtin_output_required"},
        {"speaker UID, not built in", std::nullopt, impostor, std::nullopt, "builtin_output_required"},
        {"built in, another UID", std::nullopt, otherSpeaker, std::nullopt, "builtin_output_required"},
        {"muted ignores the default", PlayerOutputPolicy::headphoneJackMuted, external, std::nullopt, "ok"},
        {"trial, exact headroom", PlayerOutputPolicy::headphoneJackTrial, AudioTopology::speakerAndHeadphones(),
         headroom, "ok"},
        {"trial, one byte less", PlayerOutputPolicy::headphoneJackTrial, AudioTopology::speakerAndHeadphones(),
         headroom - 1, "trial_journal_disk_headroom_required"},
        {"trial, free space unknown", PlayerOutputPolicy::headphoneJackTrial, AudioTopology::speakerAndHeadphones(),
         std::nullopt, "trial_journal_disk_headroom_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site.root);
        fixtures::SimulatedAudio hardware(c.topology);
        ContinuousPlayerEnvironment environment;
        environment.storeLimits = fixtures::ReleaseFixture::roomyLimits();
        environment.freeSpace = [&](const fs::path& path) {
            EXPECT_EQ(path, site.root);
            return c.free;
        };
        // The run ends at once: a stop request after the start-up, read at the end of the first pass.
        PlayerSignals stop(PlayerSignals::Watching::none);
        const ContinuousPlayer* started = nullptr;
        environment.sleep = [&](double seconds) {
            if (started != nullptr && started->controller()) stop.request();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        ContinuousPlayer player(site.configuration(c.policy), stop, environment);
        started = &player;
        EXPECT_EQ(codeOf([&] { player.run(std::nullopt, false); }), c.expected);
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, c.expected == "ok" ? "signal" : c.expected);
        if (c.expected != "ok") {
            // Nothing was built: the start-up failed before the journal opened.
            EXPECT_FALSE(fs::exists(site.root / "journal"));
            EXPECT_FALSE(fs::exists(site.root / "health.json"));
            EXPECT_EQ(last.audioState, "notStarted");
            EXPECT_EQ(last.workersDrained, true);
        }
        if (c.policy == PlayerOutputPolicy::headphoneJackTrial && c.expected == "ok") {
            EXPECT_EQ(last.journalStorageBudget->maximumEvents, 400000);
            EXPECT_EQ(last.snapshot.outputMode, DeviceReportedOutputMode::audio);
        }
    }
}

}  // namespace
}  // namespace sorvanti

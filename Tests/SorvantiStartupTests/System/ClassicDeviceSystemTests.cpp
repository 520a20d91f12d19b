// The whole classic device as a site runs it, against the fake management server: the real
// SorvantiDeviceSync pairs, receives and uploads; the real launcher's start chain (lease, player
// probe, journal maintenance) replaces itself with the real SorvantiPlayer, playing muted on the
// simulated built-in speaker in real time. Then every process of the device is killed with
// SIGKILL and the device is started again.
//
// The service supervisor (`--service`) does not appear here: a service plan admits only the
// compact deployment runtime's argument forms, so the classic player is started by the start
// chain, as any service manager would start it (the compact test runs under the supervisor).
// A muted device renders silent buffers, so the recording it could make holds only zeros: the
// continuity of what was heard is read from the journal's output evidence instead.
//
// Pass criteria:
// 1. Pairing writes the credential; the first receive installs generation 1 in the inbox.
// 2. The player starts from the inbox's release and, while playing, takes the append-only
//    generation 2 the server assigns: its plan moves to that release at a frame after the start,
//    with no output recovery.
// 3. While playing, at least two journal batches are acknowledged, and the server acknowledged a
//    status report of the running device.
// 4. After SIGKILL of the player and of an upload in flight, the start chain starts again: its
//    maintenance opens the journal, playback resumes (health "playing" from the new process, its
//    output frames advancing, the plan on generation 2), and after an ordered stop the store
//    loads with generation 2 current and generation 1 as the previous release.
// 5. Uploads then run until caught up: the server's stream holds events 1...N, N the journal's
//    latest sequence, each event once and byte for byte the journal's; every event acknowledged
//    before the kill is among them unchanged.
// 6. No gap: the first life's observed tracks follow one another on one output epoch, each
//    starting at the frame where the one before ended, across the release change; the appended
//    tracks are heard.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fixtures/FakeJournalBatchEndpoint.h"
#include "Fixtures/FakeStatusEndpoint.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiStartupTests/ServiceSite.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiJournal/JournalCollectionReader.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"
#include "SystemDevice.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;

const std::string deviceID = testing::SystemDevice::deviceID;

// A classic device beside its server, whose release fixture has three tracks of one second.
struct ClassicDevice : testing::SystemDevice {
    testing::FakeStatusEndpoint status{*site.pinned.server};
    testing::FakeJournalBatchEndpoint batches{*site.pinned.server, site.credential.hotelID, deviceID};
    fs::path inbox = base / "delivery";
    fs::path root = base / "runtime";
    fs::path outbox = base / "outbox" / "song";
    fs::path player = base / "player";
    fs::path config = base / "config.json";
    fs::path maintenance = base / "maintenance.json";
    fs::path topology = base / "audio.json";
    JournalIdentity identity{site.credential.hotelID, deviceID};

    ClassicDevice() : SystemDevice(3, 48000) {
        testing::copyRealPlayer(player);
        // What the installation leaves: the maintenance plan's vault and journal directory, and
        // the directory of the upload outboxes.
        for (const fs::path& directory : {base / "vault", root, root / "journal", outbox.parent_path()}) {
            fs::create_directory(directory);
            fs::permissions(directory, fs::perms::owner_all);
        }
        testing::writeTestFile(topology, R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"}]})");
    }

    void writeConfiguration() const {
        const PlayerConfiguration configuration{.schemaVersion = 1,
                                                .hotelID = site.credential.hotelID,
                                                .deviceID = deviceID,
                                                .serverURL = site.credential.serverURL,
                                                .root = root.string(),
                                                .inbox = inbox.string(),
                                                .credentialPath = credential.string(),
                                                .outputPolicy = std::nullopt};
        testing::writeTestFile(config, writeJson(configuration.toJson()));
        JsonValue plan = JsonValue::object();
        plan["schemaVersion"] = 1;
        plan["hotelID"] = site.credential.hotelID;
        plan["deviceID"] = deviceID;
        plan["serverURL"] = site.credential.serverURL;
        plan["root"] = root.string();
        JsonValue lane = JsonValue::object();
        lane["lane"] = "song";
        lane["streamID"] = "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
        lane["vault"] = (base / "vault").string();
        plan["lanes"] = JsonValue::array({lane});
        testing::writeTestFile(maintenance, writeJson(plan));
    }

    // The start chain, as the site's service entry runs it.
    std::unique_ptr<ProcessRun> start() const {
        ProcessOptions options;
        options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
        return std::make_unique<ProcessRun>(
            base, SORVANTI_PROGRAM,
            std::vector<std::string>{"--config", config.string(), "--player", player.string(), "--player-sha256",
                                     sha(testing::contentOf(player)), "--maintenance-plan", maintenance.string(),
                                     "--", "--muted", "--run-seconds", "600"},
            options);
    }

    std::optional<PlayerHealth> health() const {
        try {
            return PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(root / "health.json")));
        } catch (...) {
            return std::nullopt;
        }
    }

    // One upload pass; its printed result, none when the journal was busy (a pass reads beside
    // the player's writer and fails at once while a commit holds the database; the next pass
    // tries again, as the background worker does).
    std::optional<JournalCollectionResult> collect() const {
        const ProcessOutput output = sync({"--diagnostics", "--collect-journal", credential.string(),
                                           (root / "journal").string(), outbox.string(), "song"});
        if (output.exitStatus != 0 && output.err.find("\"databaseBusy\"") != std::string::npos) return std::nullopt;
        EXPECT_EQ(output.exitStatus, 0) << output.err;
        if (output.exitStatus != 0) return std::nullopt;
        return JournalCollectionResult::fromJson(JsonObjectReader::parse(output.out));
    }

    // Every event of the journal, read as an upload reads it (beside a running writer).
    std::vector<JournalCopyRow> journalRows() const {
        std::vector<JournalCopyRow> rows;
        for (;;) {
            const JournalCopyPage page =
                JournalCollectionReader::page(root / "journal", identity, rows.empty() ? 0 : rows.back().sequence);
            if (page.rows.empty()) return rows;
            rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        }
    }

    std::vector<JournalCopyRow> serverRows() const {
        const auto streams = batches.streams();
        return streams.empty() ? std::vector<JournalCopyRow>{} : streams.begin()->second.events;
    }
};

JournalEvent decoded(const JournalCopyRow& row) {
    const std::optional<std::vector<std::uint8_t>> body = base64::decode(row.bodyBase64);
    return JournalEvent::decode(body.value());
}

TEST(ClassicDeviceSystem, PairsPlaysTakesAnAppendUploadsAndComesBackWholeAfterSIGKILL) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "a player or service lease of this user stays taken";
    ClassicDevice device;

    // 1. Pairing and the first release.
    const ProcessOutput paired = device.pair();
    ASSERT_EQ(paired.exitStatus, 0) << paired.err;
    const testing::PublishedRelease first = device.site.assign({0}, 1);
    const ProcessOutput received = device.sync({device.credential.string(), device.inbox.string()});
    ASSERT_EQ(received.exitStatus, 0) << received.err;
    EXPECT_EQ(JsonObjectReader::parse(received.out).string("state"), "installed");
    EXPECT_EQ(JsonObjectReader::parse(received.out).string("releaseID"), first.releaseID);
    // The server already offers the append-only successor: the player's first update pass, once
    // it plays the inbox's release, takes it.
    const testing::PublishedRelease second = device.site.assign({0, 1, 2}, 2);
    device.writeConfiguration();

    // 2. The first life: the launcher's start chain into the muted player.
    std::unique_ptr<ProcessRun> life = device.start();
    std::optional<PlayerHealth> updated;
    ASSERT_TRUE(testing::eventually(
        [&] {
            updated = device.health();
            if (!life->running()) return true;
            return updated && updated->phase == "running" && updated->snapshot.plan &&
                   updated->snapshot.plan->releaseID == second.releaseID;
        },
        std::chrono::seconds(120)))
        << life->killAndWait().err;
    ASSERT_TRUE(life->running()) << life->wait().err;
    ASSERT_TRUE(updated && updated->snapshot.plan && updated->snapshot.plan->releaseID == second.releaseID)
        << "the append-only release was not taken into playback";
    const UUID firstRun = updated->runID;
    EXPECT_EQ(updated->pid, life->pid());
    EXPECT_EQ(updated->initialSource, "completeLocalInbox");
    EXPECT_GT(updated->snapshot.plan->fromFrame, 0);
    EXPECT_EQ(updated->recoveries, 0);

    // 3. Batches acknowledged while the device plays, and a running status report.
    std::vector<JournalCollectionResult> accepted;
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::optional<JournalCollectionResult> result = device.collect();
            if (result && result->receipt) accepted.push_back(*result);
            return accepted.size() >= 2 || ::testing::Test::HasFailure();
        },
        std::chrono::seconds(120)));
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_GT(accepted[1].receivedThrough, accepted[0].receivedThrough);
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const testing::ReceivedStatus& report : device.status.received()) {
                const JsonObjectReader body = JsonObjectReader::parse(report.request.body);
                if (body.object("report").object("snapshot").string("state") == "running") return true;
            }
            return false;
        },
        std::chrono::seconds(120)))
        << "no status report of the running device";
    const std::vector<JournalCopyRow> acknowledged = device.serverRows();
    ASSERT_EQ(static_cast<std::int64_t>(acknowledged.size()), accepted.back().receivedThrough);

    // 4. Every process of the device is killed: the player and an upload started just before.
    {
        ProcessRun upload(device.base, SORVANTI_DEVICE_SYNC_PROGRAM,
                          {"--collect-journal", device.credential.string(), (device.root / "journal").string(),
                           device.outbox.string(), "song"});
        life->signal(SIGKILL);
        upload.signal(SIGKILL);
        EXPECT_EQ(life->wait().signal, SIGKILL);
        upload.wait();
    }

    // 4. The second life.
    std::unique_ptr<ProcessRun> again = device.start();
    std::vector<PlayerHealth> resumed;
    ASSERT_TRUE(testing::eventually(
        [&] {
            if (!again->running()) return true;
            const std::optional<PlayerHealth> now = device.health();
            if (now && now->pid == again->pid() && now->phase == "running" && now->audioState == "playing" &&
                (resumed.empty() || now->observedThroughFrame > resumed.back().observedThroughFrame)) {
                resumed.push_back(*now);
            }
            return resumed.size() >= 2;
        },
        std::chrono::seconds(120)))
        << "playback did not resume; " << again->killAndWait().err;
    ASSERT_TRUE(again->running()) << again->wait().err;
    EXPECT_NE(resumed.back().runID, firstRun);
    EXPECT_EQ(resumed.back().initialSource, "localSelection");
    ASSERT_TRUE(resumed.back().snapshot.plan);
    EXPECT_EQ(resumed.back().snapshot.plan->releaseID, second.releaseID);
    EXPECT_NE(testing::readTestFile(device.config.string() + ".startup-maintenance.json").find("\"workerReaped\":true"),
              std::string::npos);
    // An ordered stop. Its workers drain within real-time deadlines; a worker that a busy machine
    // keeps past its deadline is abandoned, and the player says so (workersDrained false, a failed
    // exit).
    again->signal(SIGTERM);
    const ProcessOutput stopped = again->wait();
    const PlayerHealth lastRun =
        PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(device.root / "last-run.json")));
    EXPECT_EQ(lastRun.reason, "signal");
    EXPECT_EQ(stopped.exitStatus == 0, lastRun.workersDrained == true) << stopped.err;
    {
        HotelReleaseStore store(device.root / "player", device.site.credential.hotelID,
                                fixtures::ReleaseFixture::roomyLimits());
        const std::optional<HotelReleaseSelection> selection = store.selection();
        ASSERT_TRUE(selection.has_value());
        EXPECT_EQ(selection->currentReleaseID, second.releaseID);
        EXPECT_EQ(selection->previousReleaseID, first.releaseID);
        EXPECT_NO_THROW(store.loadCurrent());
    }

    // 5. Uploads until caught up; the server holds the journal exactly once.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::optional<JournalCollectionResult> result = device.collect();
            return (result && result->state == "caughtUp") || ::testing::Test::HasFailure();
        },
        std::chrono::seconds(120)));
    const std::vector<JournalCopyRow> journal = device.journalRows();
    const std::vector<JournalCopyRow> stored = device.serverRows();
    EXPECT_EQ(stored, journal);
    std::set<std::string> ids;
    for (std::size_t index = 0; index < stored.size(); ++index) {
        EXPECT_EQ(stored[index].sequence, static_cast<std::int64_t>(index) + 1);
        ids.insert(stored[index].id);
    }
    EXPECT_EQ(ids.size(), stored.size());
    ASSERT_GE(stored.size(), acknowledged.size());
    EXPECT_TRUE(std::equal(acknowledged.begin(), acknowledged.end(), stored.begin()));

    // 6. What the first life was heard to play, as its journal kept it.
    std::vector<JournalEvent> heard;
    for (const JournalCopyRow& row : journal) {
        JournalEvent event = decoded(row);
        if (event.runID == firstRun && event.evidence == JournalEvidence::observedOutput &&
            (event.kind == JournalEventKind::trackStarted || event.kind == JournalEventKind::trackEnded)) {
            heard.push_back(std::move(event));
        }
    }
    ASSERT_GE(heard.size(), 4u);
    std::set<std::string> epochs;
    std::set<std::string> assets;
    for (std::size_t index = 0; index < heard.size(); ++index) {
        const JournalEvent& event = heard[index];
        SCOPED_TRACE(index);
        epochs.insert(event.outputEpoch ? event.outputEpoch->uppercaseString() : "none");
        if (event.assetID) assets.insert(*event.assetID);
        if (index == 0) continue;
        const JournalEvent& before = heard[index - 1];
        EXPECT_NE(event.kind, before.kind);
        if (event.kind == JournalEventKind::trackStarted) {
            EXPECT_EQ(event.frame, before.frame);
        } else {
            EXPECT_EQ(event.assetID, before.assetID);
        }
    }
    EXPECT_EQ(epochs.size(), 1u);
    EXPECT_EQ(assets.size(), 3u) << "the appended tracks were not heard";
}

}  // namespace
}  // namespace sorvanti

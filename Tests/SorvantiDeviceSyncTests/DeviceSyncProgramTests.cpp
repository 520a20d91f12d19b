// The real program against the fake management server: what an operator's script would run.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/FakeJournalBatchEndpoint.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiDeliveryTests/Collection/CollectionTestSupport.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutput;

const std::string hotelID = fixtures::ReleaseFixture::hotelID;

struct ProgramSite {
    testing::ReceiverSite site{1};
    fs::path runtime = site.scratch / "runtime";

    ProgramSite() {
        site.pinned.server->route("POST", "/v1/device/pair", [](const testing::RecordedRequest& request) {
            const JsonObjectReader claim = JsonObjectReader::parse(request.body);
            const JsonValue reply = {{"state", "paired"},
                                     {"requestID", claim.string("requestID")},
                                     {"hotelID", claim.string("hotelID")},
                                     {"deviceID", claim.string("deviceID")}};
            return testing::ScriptedReply::text(200, writeJson(reply));
        });
    }

    fs::path writeTicket() const {
        JsonValue ticket = JsonValue::object();
        ticket["schemaVersion"] = 1;
        ticket["requestID"] = "0b6f3c52-8f1e-4a57-9a3e-5d2c7b9e1f00";
        ticket["hotelID"] = hotelID;
        ticket["deviceID"] = "device-1";
        ticket["pairingCode"] = "7d1e2a44-6c3b-4f8e-8a9d-1b2c3d4e5f60";
        ticket["serverURL"] = site.pinned.server->origin();
        ticket["expiresAt"] = 1.5;
        ticket["trustAnchorDER"] = site.pinned.authority.certificateBase64();
        testing::writeTestFile(site.scratch / "ticket.json", writeJson(ticket));
        return site.scratch / "ticket.json";
    }

    ProcessOutput run(const std::vector<std::string>& arguments) const {
        return testing::runProcess(site.scratch.path(), SORVANTI_PROGRAM, arguments);
    }
};

// Expects a successful run: exit 0, one line on standard output, nothing on standard error.
JsonObjectReader printedDocument(const ProcessOutput& output) {
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(output.out.ends_with("\n")) << output.out;
    EXPECT_EQ(output.out.find('\n'), output.out.size() - 1) << output.out;
    return JsonObjectReader::parse(output.out);
}

TEST(DeviceSyncProgram, pairsReceivesAReleaseAndUploadsTheJournal) {
    ProgramSite program;
    testing::ReceiverSite& site = program.site;
    const fs::path credential = site.scratch / "paired" / "credential.json";
    const fs::path inbox = site.scratch / "delivery";

    // Pairing prints in the plain profile: every "/" of the credential path escaped.
    const ProcessOutput paired = program.run({"--pair", program.writeTicket().string(), credential.string()});
    const JsonObjectReader pairing = printedDocument(paired);
    EXPECT_EQ(pairing.string("credentialPath"), credential.string());
    EXPECT_NE(paired.out.find("\\/paired\\/credential.json"), std::string::npos) << paired.out;
    EXPECT_EQ(pairing.string("hotelID"), hotelID);
    EXPECT_FALSE(pairing.boolean("playbackStarted"));

    // The default command receives the assigned release into the inbox, in the sorted profile.
    const testing::PublishedRelease release = site.assign({0}, 4);
    const ProcessOutput received = program.run({credential.string(), inbox.string()});
    printedDocument(received);
    EXPECT_EQ(received.out, R"({"generation":4,"playbackAdopted":false,"releaseID":")" + release.releaseID +
                                R"(","reused":false,"state":"installed"})"
                                "\n");
    EXPECT_TRUE(fs::exists(inbox / "downloads" / release.releaseID));
    EXPECT_TRUE(printedDocument(program.run({credential.string(), inbox.string()})).boolean("reused"));

    // One collection pass uploads the lane's journal.
    testing::FakeJournalBatchEndpoint batches(*site.pinned.server, hotelID, "device-1");
    testing::appendJournalEvents(program.runtime / "journal", 1, 5, JournalIdentity{hotelID, "device-1"});
    const fs::path outbox = program.runtime / "log-collection" / "song";
    fs::create_directory(outbox.parent_path());
    fs::permissions(outbox.parent_path(), fs::perms::owner_all);
    const JsonObjectReader collected = printedDocument(program.run(
        {"--collect-journal", credential.string(), (program.runtime / "journal").string(), outbox.string(), "song"}));
    EXPECT_EQ(collected.string("lane"), "song");
    EXPECT_EQ(collected.int64("receivedThrough"), 5);
    ASSERT_EQ(batches.received().size(), 1u);

    // The watch runs the background worker's first pass at once (the player's worker would wait
    // 10 s, longer than this watch) over the same outbox and prints per lane. 8 s leave a busy
    // machine time for one pass.
    testing::appendJournalEvents(program.runtime / "journal", 6, 2, JournalIdentity{hotelID, "device-1"});
    const JsonObjectReader watched =
        printedDocument(program.run({"--watch-journals", credential.string(), program.runtime.string(), "8"}));
    EXPECT_EQ(watched.keys(), std::vector<std::string>{"song"});
    EXPECT_EQ(watched.object("song").int64("receivedThrough"), 7);
    EXPECT_EQ(batches.streams().begin()->second.throughSequence, 7);
}

TEST(DeviceSyncProgram, failuresPrintOnlyTheirLines) {
    ProgramSite program;
    struct Row {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::string credential = program.site.credentialFile.string();
    const std::vector<Row> rows = {
        {{}, "device_sync_failed\n"},
        {{"--diagnostics"},
         "device_sync_failed\n{\"code\":1,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.DeviceDownloadFailure\"}\n"},
        // Two arguments are the default command: a credential named "--pair" that does not exist.
        {{"--diagnostics", "--pair", "ticket.json"},
         "device_sync_failed\n{\"code\":0,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.SyncError\"}\n"},
        // Nothing at STORE: refused before a store is made there.
        {{"--diagnostics", "--verify-selected-compact-preparation", hotelID, "device-1", "https://x", "store", "0"},
         "device_sync_failed\n{\"code\":1,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.DeviceDownloadFailure\"}\n"},
        {{"--diagnostics", "--watch-journals", credential, "runtime", "0"},
         "device_sync_failed\n{\"collectionReason\":\"unknown\"}\n"},
    };
    for (const Row& row : rows) {
        const ProcessOutput output = program.run(row.arguments);
        EXPECT_EQ(output.exitStatus, 1) << output.err;
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, row.err);
    }
}

}  // namespace
}  // namespace sorvanti

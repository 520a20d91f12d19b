// The real program against the fake management server: what an operator's script would run.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/FakeJournalBatchEndpoint.h"
#include "Fixtures/FakePairingEndpoint.h"
#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiDeliveryTests/Collection/CollectionTestSupport.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutput;

// Shared by the ticket, the fake endpoints, the journal identity and the offline commands, which
// must all name the same hotel.
const std::string hotelID = fixtures::ReleaseFixture::hotelID;

// What a run of the real program needs: a receiver site with its server and scratch directory. The
// order of the members matters, because runtime is built from site.scratch and so site must be
// constructed first.
struct ProgramSite {
    testing::ReceiverSite site{1};
    fs::path runtime = site.scratch / "runtime";

    ProgramSite() { testing::FakePairing::confirmClaims(*site.pinned.server); }

    // Builds a ticket for "device-1" from the running server and its own certificate. The file
    // name is fixed, so a second call on the same site overwrites the first ticket.
    fs::path writeTicket() const {
        const JsonValue ticket = testing::FakePairing::ticket(*site.pinned.server, site.pinned.authority.certificateBase64(),
                                                              hotelID, "device-1");
        testing::writeTestFile(site.scratch / "ticket.json", writeJson(ticket));
        return site.scratch / "ticket.json";
    }

    // Starts the built program as a separate process, so its exit status and both output streams
    // are the real ones.
    ProcessOutput run(const std::vector<std::string>& arguments) const {
        return testing::runProcess(site.scratch.path(), SORVANTI_PROGRAM, arguments);
    }
};

// Expects a successful run: exit 0, one line on standard output, nothing on standard error.
JsonObjectReader printedDocument(const ProcessOutput& output) {
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(output.err, "");
    // Also covers empty output, which the next line would let through: find gives npos, and size()
    // - 1 wraps around to the same value.
    EXPECT_TRUE(output.out.ends_with("\n")) << output.out;
    // The first line break must be the last byte, which means exactly one line.
    EXPECT_EQ(output.out.find('\n'), output.out.size() - 1) << output.out;
    // The checks above don't stop the test, so parsing is attempted even after one of them has
    // failed.
    return JsonObjectReader::parse(output.out);
}

// One long scenario whose steps build on each other: pairing writes the credential that the online
// commands read, the collection pass leaves the outbox that the watch continues, and the synced
// deployment is what the later commands check, verify and report. Steps can't be reordered or run
// alone.
TEST(DeviceSyncProgram, pairsReceivesUploadsAndKeepsACompactDeployment) {
    ProgramSite program;
    testing::ReceiverSite& site = program.site;
    // A path of its own rather than the site's ready-made credential, so the later steps prove
    // that the file written by pairing works.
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
    // The same command again, with the release already in the inbox: it must succeed and say that
    // it reused what was there.
    EXPECT_TRUE(printedDocument(program.run({credential.string(), inbox.string()})).boolean("reused"));

    // One collection pass uploads the lane's journal.
    testing::FakeJournalBatchEndpoint batches(*site.pinned.server, hotelID, "device-1");
    // Five events from sequence 1, so the last is 5, the value that receivedThrough must reach
    // below.
    testing::appendJournalEvents(program.runtime / "journal", 1, 5, JournalIdentity{hotelID, "device-1"});
    const fs::path outbox = program.runtime / "log-collection" / "song";
    fs::create_directory(outbox.parent_path());
    // Sets owner-only access explicitly, because create_directory leaves the mode to the umask.
    fs::permissions(outbox.parent_path(), fs::perms::owner_all);
    const JsonObjectReader collected = printedDocument(program.run(
        {"--collect-journal", credential.string(), (program.runtime / "journal").string(), outbox.string(), "song"}));
    EXPECT_EQ(collected.string("lane"), "song");
    EXPECT_EQ(collected.int64("receivedThrough"), 5);
    // Exactly one batch for the five events; the assertion also makes sure that the server has
    // seen the stream before it is inspected further down.
    ASSERT_EQ(batches.received().size(), 1u);

    // The watch runs the background worker's first pass at once (the player's worker would wait
    // 10 s, longer than this watch) over the same outbox and prints per lane. 8 s leave a busy
    // machine time for one pass.
    testing::appendJournalEvents(program.runtime / "journal", 6, 2, JournalIdentity{hotelID, "device-1"});
    const JsonObjectReader watched =
        printedDocument(program.run({"--watch-journals", credential.string(), program.runtime.string(), "8"}));
    EXPECT_EQ(watched.keys(), std::vector<std::string>{"song"});
    // Two more events from sequence 6 end at 7. The number is the position in the whole stream,
    // not the count sent by this pass, and the server's own record must agree with it.
    EXPECT_EQ(watched.object("song").int64("receivedThrough"), 7);
    EXPECT_EQ(batches.streams().begin()->second.throughSequence, 7);

    // A compact deployment: synced from the server, checked against it, proven offline and its
    // activation reported.
    testing::FakePreparationEndpoints deployments(*site.pinned.server, "device-1", hotelID);
    // Used for the server's path, for the assignment and, as a literal 5, in the expected
    // activation report; the three must change together.
    constexpr std::int64_t generation = 5;
    const fs::path package = site.scratch / "compact-package";
    // Writes the package and returns its release ID. This has to come first, because the served
    // tree, the manifest and its size are all taken from these files.
    const std::string releaseID = fixtures::CompactCompletePackage().write(package);
    deployments.serveTree(package, testing::FakePreparationEndpoints::deploymentPrefix(generation));
    const JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package / "manifest.json"));
    // The size and both identifiers are read from the manifest just written rather than typed in,
    // so the assignment always describes the package that is served.
    deployments.assign({deployments.envelope(deployments.assignment(
        releaseID, static_cast<std::int64_t>(fs::file_size(package / "manifest.json")), generation,
        manifest.string("bgmReleaseID"), manifest.string("chimePlanSHA256")))});
    // Both acknowledgements are set up before the program runs: the sync below expects
    // storedAcknowledged and the later report expects its activation to be accepted.
    deployments.acknowledgeInstallations();
    deployments.acknowledgeActivations();
    const fs::path root = site.scratch / "deployment";

    const JsonObjectReader synced = printedDocument(program.run({"--sync-compact-deployment", credential.string(), root.string()}));
    EXPECT_EQ(synced.string("state"), "compactVerifiedStored");
    EXPECT_TRUE(synced.boolean("storedAcknowledged"));
    // Kept as the reference for the rest of the test: the verification must print an equal record,
    // and the activation embeds it.
    const CompactDeploymentRecord record = CompactDeploymentRecord::fromJson(synced.object("record"));
    EXPECT_EQ(record.assignment.releaseID, releaseID);

    const ProcessOutput checked =
        program.run({"--check-compact-assignment", credential.string(), root.string(), (root / "installed.json").string()});
    printedDocument(checked);
    // Only the assignment is compared in this call; the document itself says that the media was
    // not verified again.
    EXPECT_EQ(checked.out, R"({"assignmentUnchanged":true,"mediaVerifiedThisCall":false,"playbackAdopted":false})"
                           "\n");

    const std::string serverURL = site.pinned.server->origin();
    // Takes the identity and server address as operands instead of a credential file. It prints
    // the bare record, whereas the sync wraps it in a "record" member.
    const ProcessOutput verified =
        program.run({"--verify-compact-deployment", hotelID, "device-1", serverURL, root.string()});
    EXPECT_EQ(CompactDeploymentRecord::fromJson(printedDocument(verified)), record);

    const fs::path player = site.scratch / "player";
    posix::createPrivateDirectory(player);
    // Carries the record from the sync, so the report refers to the deployment that is really
    // stored under root. The identifiers and the time are fixed to keep the run repeatable.
    const CompactDeploymentActivation activation{.schemaVersion = 1,
                                                 .record = record,
                                                 .runID = *UUID::parse("6B1F0C4E-2A55-4D7B-9C1E-3F2A7B8C9D01"),
                                                 .outputEpoch = *UUID::parse("0D5E6F70-8192-4A3B-8C4D-5E6F708192A3"),
                                                 .observedThroughFrame = 96000,
                                                 .observedAtUTC = "2026-12-17T09:30:00Z",
                                                 .outputMode = "muted"};
    const std::vector<std::uint8_t> activationBytes = delivery::encoded(activation.toJson());
    testing::writeTestFile(player / "activation.json", std::string(activationBytes.begin(), activationBytes.end()));
    const ProcessOutput reported = program.run(
        {"--report-compact-activation", credential.string(), root.string(), (player / "activation.json").string()});
    printedDocument(reported);
    EXPECT_EQ(reported.out, R"({"acknowledged":true,"acousticOutputConfirmed":false,"generation":5,)"
                            R"("state":"compactActivationAcknowledged"})"
                            "\n");

    // The deployment keeps its release in a store bound to the pinned anchor: the store commands,
    // which open stores without one, refuse it as another identity's.
    const ProcessOutput anchored = program.run({"--diagnostics", "--verify-selected-compact-preparation", hotelID,
                                                "device-1", serverURL, (root / "retained").string(), "1"});
    EXPECT_EQ(anchored.exitStatus, 1);
    EXPECT_EQ(anchored.out, "");
    // The code is what tells this refusal from others of the same type, such as a busy store,
    // which reports 3.
    EXPECT_EQ(anchored.err,
              "device_sync_failed\n{\"code\":4,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.CompactPreparationFailure\"}\n");
}

// Runs the real program through failures from parsing, a missing file and a missing store, to show
// that the process itself keeps to the fixed lines and leaves standard output empty.
TEST(DeviceSyncProgram, failuresPrintOnlyTheirLines) {
    ProgramSite program;
    struct Row {
        std::vector<std::string> arguments;
        std::string err;
    };
    // A credential that belongs to the site, so the only unfit operand in the watch row is its "0"
    // seconds.
    const std::string credential = program.site.credentialFile.string();
    // The store row has the right count and a valid revision of "0", so it passes parsing and
    // fails on the absent store, though it prints the same code and type as a usage failure. The
    // two-argument row fails with a SyncError, which shows that it ran as a download and not as a
    // pairing with a missing operand.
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

// The compact deployment sync over the fake server: the decision table, the install through the
// preparation download and store, authorisations and the acknowledgement; the unchanged check.
#include <gtest/gtest.h>

#include "../Download/PreparationSite.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::outcomeOf;
using testing::ScriptedReply;

// Runs the compact deployment sync against a scripted server and compares its result, the files in
// the root and the requests the server logged. A test first scripts the assignments to be polled,
// then syncs. An install downloads the package, writes an authorisation and the installed record,
// and posts an acknowledgement, which is kept once the server confirms it. Many tests start from
// installed(), which also clears the log, so they count only their own requests.
constexpr std::int64_t generation = 4;

struct CompactDeploymentSyncTest : ::testing::Test {
    testing::PreparationSite site;
    fixtures::CompactCompletePackage builder;
    // Members are initialised in order of declaration: serving the package needs the site and the
    // builder above, and the manifest below is read from the directory this returns.
    testing::PreparationSite::Package package =
        site.serve(builder, "package", "", FakePreparationEndpoints::deploymentPrefix(generation));
    JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package.directory / "manifest.json"));

    CompactDeploymentSyncTest() { site.endpoints.acknowledgeInstallations(); }

    // Only the generation varies; the release stays the same and the hashes come from the
    // package's manifest. Another generation can be downloaded only after the tree is also served
    // under that generation's prefix.
    JsonValue assignment(std::int64_t at = generation) const {
        return site.endpoints.assignment(package.releaseID, package.manifestBytes, at,
                                         manifest.string("bgmReleaseID"), manifest.string("chimePlanSHA256"));
    }
    // Each entry answers one poll, in order, and an empty one is a reply without an assignment.
    // This lets a test change the assignment in the middle of a sync.
    void assign(std::vector<std::optional<JsonValue>> assignments) {
        std::vector<ScriptedReply> replies;
        for (const auto& assigned : assignments) replies.push_back(site.endpoints.envelope(assigned));
        site.endpoints.assign(std::move(replies));
    }
    CompactDeploymentSyncResult sync() { return DeviceDownload::syncCompactDeployment(site.credentialFile, site.root); }
    std::string outcome() {
        return outcomeOf([&] { (void)sync(); });
    }
    std::vector<std::string> acknowledgementBodies() const {
        std::vector<std::string> bodies;
        for (const auto& request : site.server().requests(FakePreparationEndpoints::installedPath)) {
            bodies.push_back(request.body);
        }
        return bodies;
    }
    // Installs the assignment of `generation` with an acknowledgement.
    CompactDeploymentRecord installed() {
        assign({assignment()});
        const CompactDeploymentSyncResult result = sync();
        EXPECT_EQ(result.state, "compactVerifiedStored");
        // Drops the install's own polls, downloads and acknowledgement, so later counts start at
        // zero.
        site.server().clearLog();
        return *result.record;
    }
    std::string installedBytes() const { return testing::readTestFile(site.root / "installed.json"); }
};

TEST_F(CompactDeploymentSyncTest, anEmptyRootWithoutAssignmentIsBoundAndReportsNoAssignment) {
    assign({std::nullopt});
    const CompactDeploymentSyncResult result = sync();
    // The fields not named keep their defaults, so the comparison also requires that there is no
    // record.
    EXPECT_EQ(result, (CompactDeploymentSyncResult{.state = "noCompactAssignment"}));
    EXPECT_EQ(writeJson(result.toJson()), R"({"playbackAdopted":false,"state":"noCompactAssignment","storedAcknowledged":false})");
    // Without an assignment the root is bound and locked but gets no directory for authorisations
    // or retained packages.
    EXPECT_EQ(posix::listDirectory(site.root),
              (std::vector<std::string>{"deployment-identity.json", "receiver.lock"}));
}

TEST_F(CompactDeploymentSyncTest, anAssignmentIsInstalledAuthorisedAndAcknowledgedAndThenOnlyPolled) {
    assign({assignment()});
    const CompactDeploymentSyncResult result = sync();
    EXPECT_EQ(result.state, "compactVerifiedStored");
    EXPECT_TRUE(result.storedAcknowledged);
    ASSERT_TRUE(result.record.has_value());
    EXPECT_EQ(result.record->assignment.generation, generation);
    // The root was empty, so this is the first selection its preparation store makes.
    EXPECT_EQ(result.record->selection.localRevision, 1);
    EXPECT_EQ(deployment::readRecord(site.root / "installed.json"), *result.record);
    EXPECT_EQ(deployment::readRecord(site.root / "authorizations" / "4.json"), *result.record);
    const std::vector<std::string> bodies = acknowledgementBodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The stored receipt is the request body as sent, byte for byte, not the server's reply.
    EXPECT_EQ(testing::readTestFile(site.root / "acknowledged.json"), bodies[0]);
    EXPECT_EQ(PreparedCompactDeployment::load(site.root, site.credential.hotelID, site.credential.deviceID,
                                              site.credential.serverURL)
                  .record,
              *result.record);

    site.server().clearLog();
    // Equal to the first result although only the assignment is polled: record and receipt come
    // from disk, with no download and no second acknowledgement.
    EXPECT_EQ(sync(), result);
    const std::vector<testing::RecordedRequest> requests = site.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, FakePreparationEndpoints::assignmentPath);
}

TEST_F(CompactDeploymentSyncTest, aFailedAcknowledgementIsPendingAndTheNextSyncSendsTheSameBytes) {
    JsonValue notAcknowledged = {{"acknowledged", false}, {"generation", generation}, {"playbackAdopted", false}};
    JsonValue adopted = {{"acknowledged", true}, {"generation", generation}, {"playbackAdopted", true}};
    JsonValue otherGeneration = {{"acknowledged", true}, {"generation", generation + 1}, {"playbackAdopted", false}};
    // Five replies that do not count as a receipt: not acknowledged, playback claimed as adopted,
    // another generation, a failing status with valid JSON, and a good status without JSON.
    const std::vector<ScriptedReply> failures = {
        FakePreparationEndpoints::json(notAcknowledged), FakePreparationEndpoints::json(adopted),
        FakePreparationEndpoints::json(otherGeneration), ScriptedReply::text(500, "{}"),
        ScriptedReply::text(200, "not json")};
    assign({assignment()});
    for (const ScriptedReply& failure : failures) {
        site.server().reply("POST", FakePreparationEndpoints::installedPath, failure);
        // A failed acknowledgement does not make the sync throw. The package is already stored, so
        // the result carries the record and only the receipt is pending.
        const CompactDeploymentSyncResult result = sync();
        EXPECT_EQ(result.state, "compactStoredReceiptPending");
        EXPECT_FALSE(result.storedAcknowledged);
        EXPECT_TRUE(result.record.has_value());
        // The missing file is what makes the next sync post again; written too early, it would end
        // the retries.
        EXPECT_FALSE(fs::exists(site.root / "acknowledged.json"));
    }
    site.endpoints.acknowledgeInstallations();
    EXPECT_EQ(sync().state, "compactVerifiedStored");
    const std::vector<std::string> bodies = acknowledgementBodies();
    // One post per sync: five failures and the success make six. The bodies must be equal, so a
    // repeated acknowledgement cannot tell the server something different.
    ASSERT_EQ(bodies.size(), failures.size() + 1);
    for (const std::string& body : bodies) EXPECT_EQ(body, bodies[0]);
    EXPECT_EQ(bodies[0], testing::readTestFile(site.root / "acknowledged.json"));
}

TEST_F(CompactDeploymentSyncTest, staleAssignmentsLeaveTheInstalledRecordAsItWas) {
    (void)installed();
    const std::string before = installedBytes();
    // Same generation, different content: a generation stands for one fixed assignment, so this is
    // refused and not taken as an update.
    JsonValue changed = assignment();
    changed["chimePlanSHA256"] = std::string(64, 'e');
    const std::vector<std::pair<std::string, std::vector<std::optional<JsonValue>>>> cases = {
        {"the assignment dropped", {std::nullopt}},
        {"the same generation with a changed field", {changed}},
        {"an older generation", {assignment(generation - 1)}},
        {"a change during the download", {assignment(generation + 1), assignment(generation + 1),
                                          assignment(generation + 2)}},
    };
    // Makes generation 5 downloadable, so the last case fails because its third poll names
    // generation 6, not because files are missing.
    site.endpoints.serveTree(package.directory, FakePreparationEndpoints::deploymentPrefix(generation + 1));
    for (const auto& [name, polls] : cases) {
        SCOPED_TRACE(name);
        assign(polls);
        EXPECT_EQ(outcome(), "SyncError.staleAssignment");
        EXPECT_EQ(installedBytes(), before);
    }
    // The change was noticed before generation 5 was authorised.
    EXPECT_FALSE(fs::exists(site.root / "authorizations" / "5.json"));
}

TEST_F(CompactDeploymentSyncTest, authorisationFilesBoundTheGenerationsAndAreNeverReplaced) {
    (void)installed();
    site.endpoints.serveTree(package.directory, FakePreparationEndpoints::deploymentPrefix(generation + 1));
    // A stored authorisation of the next generation for another assignment.
    JsonValue foreign = JsonObjectReader::parse(testing::readTestFile(site.root / "authorizations" / "4.json")).json();
    // Starts from a genuine record, so the file is well formed and for the right generation; only
    // the release ID inside differs from what the server assigns.
    foreign["assignment"] = assignment(generation + 1);
    foreign["assignment"]["bgmReleaseID"] = std::string(64, 'e');
    testing::writeTestFile(site.root / "authorizations" / "5.json", writeJson(foreign));
    assign({assignment(generation + 1)});
    // The sync must not overwrite the existing file with its own record, so it stops.
    EXPECT_EQ(outcome(), "SyncError.integrity");

    // 127 entries and what a killed save left: the leftover goes first and takes no room.
    fs::remove(site.root / "authorizations" / "5.json");
    // 4.json and these 126 files make 127 entries, and the temporary below makes 128. Once that is
    // removed, 5.json fits as the 128th; if it were counted, the sync would fail.
    for (int index = 0; index < 126; ++index) {
        testing::writeTestFile(site.root / "authorizations" / ("old-" + std::to_string(index)), "");
    }
    testing::writeTestFile(site.root / "authorizations" / (".write-" + UUID::random().uppercaseString()), "{");
    EXPECT_EQ(sync().record->assignment.generation, generation + 1);
    EXPECT_EQ(posix::listDirectory(site.root / "authorizations").size(), 128u);

    site.endpoints.serveTree(package.directory, FakePreparationEndpoints::deploymentPrefix(generation + 2));
    assign({assignment(generation + 2)});
    // The directory is full at 128, and old authorisations are not deleted to make room for
    // 6.json.
    EXPECT_EQ(outcome(), "SyncError.capacity");
    // The refusal comes before the installed record is replaced, so the root still names
    // generation 5.
    EXPECT_EQ(deployment::readRecord(site.root / "installed.json").assignment.generation, generation + 1);
}

// Also by a sync that installs nothing: an unchanged deployment's syncs would keep it for good.
TEST_F(CompactDeploymentSyncTest, aLeftoverTemporaryIsRemovedAndAForeignEntryRefused) {
    (void)installed();
    // Saves happen in both directories, so a killed one can leave its temporary in either.
    for (const fs::path& directory : {site.root, site.root / "authorizations"}) {
        SCOPED_TRACE(directory);
        const fs::path temporary = directory / (".write-" + UUID::random().uppercaseString());
        testing::writeTestFile(temporary, "{");
        EXPECT_EQ(sync().state, "compactVerifiedStored");
        EXPECT_FALSE(fs::exists(temporary));
    }
    // Only what save() leaves: anything else in "authorizations" stays.
    posix::createPrivateDirectory(site.root / "authorizations" / (".write-" + UUID::random().uppercaseString()));
    testing::writeTestFile(site.root / "authorizations" / ".write-notauuid", "{");
    EXPECT_EQ(sync().state, "compactVerifiedStored");
    // The three are 4.json, the directory named like a temporary, and the file whose suffix is no
    // UUID. A name alone is not enough for removal; it must be a file as well.
    EXPECT_EQ(posix::listDirectory(site.root / "authorizations").size(), 3u);

    // The root is stricter than "authorizations": an unknown name there stops the sync, and the
    // entry is left in place.
    posix::createPrivateDirectory(site.root / "downloads");
    EXPECT_EQ(outcome(), "SyncError.invalidState");
    EXPECT_TRUE(fs::exists(site.root / "downloads"));
}

TEST_F(CompactDeploymentSyncTest, theUnchangedCheckPollsOnceAndAnswersForTheRecordPlayed) {
    const CompactDeploymentRecord record = installed();
    auto unchanged = [&](const CompactDeploymentRecord& since) {
        return DeviceDownload::compactAssignmentUnchanged(site.credentialFile, site.root, since, nullptr);
    };
    EXPECT_TRUE(unchanged(record));
    EXPECT_EQ(site.server().requests().size(), 1u);
    // A newer generation is an ordinary change and answers false. An older one, tried next,
    // contradicts what is installed and is an error.
    assign({assignment(generation + 1)});
    EXPECT_FALSE(unchanged(record));
    assign({assignment(generation - 1)});
    EXPECT_EQ(outcomeOf([&] { (void)unchanged(record); }), "SyncError.staleAssignment");

    site.server().clearLog();
    // Without the receipt the deployment is not complete, so the answer is false before any
    // request. The server would still assign generation 3, so a poll would have thrown
    // staleAssignment.
    fs::remove(site.root / "acknowledged.json");
    EXPECT_FALSE(unchanged(record));
    EXPECT_TRUE(site.server().requests().empty());
}

}  // namespace
}  // namespace sorvanti

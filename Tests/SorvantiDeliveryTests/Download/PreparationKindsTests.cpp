// The complete and compact kinds of preparation download: what each adds to the shared frame
// that the compact-complete tests cover in depth.
#include <gtest/gtest.h>

#include "Fixtures/CompletePackageFixtures.h"
#include "PreparationSite.h"
#include "SorvantiDelivery/Download/PreparedCompactDownload.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::outcomeOf;

// Unlinks the old file first, so the content goes into a new file instead of over the old one. A
// path that does not exist is no error for fs::remove.
void replaceFile(const fs::path& path, const std::string& content) {
    fs::remove(path);
    testing::writeTestFile(path, content);
}

// Member order matters here: package is served through site and builder, and prefix is built from
// the package's release ID, so each must be declared after what it uses. The constructor then
// publishes a valid offer, which a test can replace by offering again under the same release ID.
struct CompletePreparationTest : ::testing::Test {
    static constexpr const char* offers = FakePreparationEndpoints::completeOffers;
    testing::PreparationSite site;
    fixtures::CompletePackage builder;
    testing::PreparationSite::Package package = site.serve(builder, "package", offers);
    std::string prefix = FakePreparationEndpoints::filePrefix(offers, package.releaseID);

    CompletePreparationTest() { site.endpoints.offer(offers, package.releaseID, {offer()}); }
    JsonValue offer() const { return site.endpoints.completeOffer(package.releaseID, package.manifestBytes); }
    // Reduces a run to a short text, "ok" or the name of the error, and drops the result. Tests
    // that need the result call prepareComplete directly.
    std::string outcome() {
        return outcomeOf([&] { (void)DeviceDownload::prepareComplete(site.credentialFile, site.root, package.releaseID); });
    }
};

// Three runs share one root: a fresh download, a reuse of the published tree, and a reuse attempt
// after one published file was altered.
TEST_F(CompletePreparationTest, aReleaseIsPreparedWithoutSchemaFlagsAndReusedWithoutFileRequests) {
    const DeviceDownloadResult first = DeviceDownload::prepareComplete(site.credentialFile, site.root, package.releaseID);
    EXPECT_EQ(first, (DeviceDownloadResult{.state = "prepared", .releaseID = package.releaseID}));
    EXPECT_EQ(site.fileRequests(prefix), package.paths);
    for (const testing::RecordedRequest& request : site.server().requests()) {
        EXPECT_FALSE(request.header("X-Sorvanti-Compact-Schema").has_value()) << request.path;
        EXPECT_FALSE(request.header("X-Sorvanti-Compact-Complete-Schema").has_value()) << request.path;
    }
    EXPECT_TRUE(fs::exists(site.root / "complete-identity.json"));
    EXPECT_EQ(testing::readTestFile(site.root / "prepared-record.json"), writeJson(offer()));

    // Without this the first run's downloads would still be in the log and the check for no file
    // requests would fail.
    site.server().clearLog();
    const DeviceDownloadResult second = DeviceDownload::prepareComplete(site.credentialFile, site.root, package.releaseID);
    EXPECT_TRUE(second.reused);
    EXPECT_TRUE(site.fileRequests(prefix).empty());
    // Reuse saves the file transfers but not the offer, which the second run still requests twice.
    EXPECT_EQ(site.server().requests(offers + package.releaseID).size(), 2u);

    // A published tree that no longer loads fails the reuse path and is not fetched again.
    const fs::path plan = site.root / "prepared" / package.releaseID / "chimes" / "manifest.json";
    // A trailing space leaves the JSON meaning the same but changes the file's bytes and length,
    // so a check that only parsed the plan would miss it.
    replaceFile(plan, testing::readTestFile(plan) + " ");
    site.server().clearLog();
    EXPECT_TRUE(outcome().starts_with("HotelReleaseError.")) << outcome();
    EXPECT_TRUE(site.fileRequests(prefix).empty());
}

// Every altered offer is tried on the same root, so each run after the first also has to accept
// the identity file that the first one left.
TEST_F(CompletePreparationTest, offersThatBreakARuleChangeNothingButTheBinding) {
    // A list of pairs and not a map, because manifestBytes appears twice: once as zero and once as
    // 1048577, one byte more than 1 MiB (1024 * 1024 = 1048576).
    const std::vector<std::pair<std::string, JsonValue>> changes = {
        {"playbackAdopted", true},
        {"hotelID", "hotel-osaka"},
        {"releaseID", std::string(64, 'e')},
        {"requiredPlayerCapability", "sorvanti-compact-complete-v1"},
        {"manifestBytes", 0},
        {"manifestBytes", 1048577},
    };
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(key + " " + writeJson(value));
        JsonValue changed = offer();
        changed[key] = value;
        site.endpoints.offer(offers, package.releaseID, {changed});
        EXPECT_EQ(outcome(), "SyncError.integrity");
        // The exact listing shows that a refused offer leaves no downloads or prepared directory
        // behind, only the binding and the lock file.
        EXPECT_EQ(posix::listDirectory(site.root), (std::vector<std::string>{"complete-identity.json", "sync.lock"}));
    }
    // An absent key is reported as a JSON error, unlike a key that is present with a wrong value,
    // which is an integrity error.
    JsonValue missing = offer();
    missing.erase("playbackAdopted");
    site.endpoints.offer(offers, package.releaseID, {missing});
    EXPECT_EQ(outcome(), "JsonError.missingKey");
    // The log is not cleared in this test, so this covers all the runs above.
    EXPECT_TRUE(site.fileRequests(prefix).empty());
}

// Built like the complete fixture, with the same dependence on member order, and adds a read-back
// of what was prepared.
struct CompactPreparationTest : ::testing::Test {
    static constexpr const char* offers = FakePreparationEndpoints::compactOffers;
    testing::PreparationSite site;
    fixtures::CompactBGMPackage builder;
    testing::PreparationSite::Package package = site.serve(builder, "package", offers);
    std::string prefix = FakePreparationEndpoints::filePrefix(offers, package.releaseID);

    CompactPreparationTest() { site.endpoints.offer(offers, package.releaseID, {offer()}); }
    JsonValue offer() const {
        return site.endpoints.compactOffer(package.releaseID, package.manifestBytes, 7, std::string(64, 'd'));
    }
    std::string outcome() {
        return outcomeOf([&] { (void)DeviceDownload::prepareCompact(site.credentialFile, site.root, package.releaseID); });
    }
    // Loads the prepared release from the root under the credential's identity. A wrong release ID
    // is recorded as a test failure but does not alter the returned text, so "ok" means only that
    // nothing was thrown.
    std::string readBackOutcome() const {
        return outcomeOf([&] {
            const PreparedCompactHotelRelease release = PreparedCompactDownload::load(
                site.root, site.credential.hotelID, site.credential.deviceID, site.credential.serverURL);
            EXPECT_EQ(release.releaseID(), package.releaseID);
        });
    }
};

TEST_F(CompactPreparationTest, aReleaseIsPreparedWithTheCompactSchemaAndReadBack) {
    const DeviceDownloadResult result = DeviceDownload::prepareCompact(site.credentialFile, site.root, package.releaseID);
    EXPECT_EQ(result, (DeviceDownloadResult{.state = "compactPrepared", .releaseID = package.releaseID}));
    EXPECT_EQ(site.fileRequests(prefix), package.paths);
    for (const testing::RecordedRequest& request : site.server().requests()) {
        // A request without the header yields an empty optional, which never equals "1", so
        // absence fails here too.
        EXPECT_EQ(request.header("X-Sorvanti-Compact-Schema"), "1") << request.path;
    }
    EXPECT_EQ(readBackOutcome(), "ok");

    const fs::path identity = site.root / "compact-identity.json";
    const std::string bound = testing::readTestFile(identity);
    JsonValue anchor = parseJson(bound);
    // The read-back is given the hotel, device and server but no trust anchor, and a changed
    // anchor in the identity file does not stop it. A changed server does, as the next case shows.
    anchor["trustAnchorSHA256"] = std::string(64, 'f');
    replaceFile(identity, writeJson(anchor));
    EXPECT_EQ(readBackOutcome(), "ok");
    JsonValue server = parseJson(bound);
    server["serverURL"] = "https://127.0.0.1:1";
    replaceFile(identity, writeJson(server));
    EXPECT_EQ(readBackOutcome(), "SyncError.invalidState");
    // Puts the original binding back; otherwise the altered server would still fail the read-back
    // with invalidState and the manifest check below would not be reached.
    replaceFile(identity, bound);

    const fs::path manifest = site.root / "prepared" / package.releaseID / "manifest.json";
    replaceFile(manifest, testing::readTestFile(manifest) + " ");
    EXPECT_EQ(readBackOutcome(), "SyncError.integrity");
}

TEST_F(CompactPreparationTest, aStrayStagedFileIsRefusedOnceTheManifestIsKnown) {
    // Cuts the first run short during its transfers, so that the second run starts from an
    // unfinished download.
    site.server().abortFilesAfter(1);
    EXPECT_TRUE(outcome().starts_with("TransferError.")) << outcome();
    // Lifts the limit, so the second run's refusal cannot come from an aborted transfer.
    site.server().abortFilesAfter(std::nullopt);
    testing::writeTestFile(site.root / "downloads" / package.releaseID / "manifest.json~", "{}");
    site.server().clearLog();
    EXPECT_EQ(outcome(), "SyncError.integrity");
    // The log was cleared before the second run, so the stray file is refused before any remaining
    // file is requested.
    EXPECT_TRUE(site.fileRequests(prefix).empty());
}

TEST_F(CompactPreparationTest, aBoundRootHoldsOnlyItsOwnNamesAndLeftoverTemporariesAreRemoved) {
    ASSERT_EQ(outcome(), "ok");
    testing::writeTestFile(site.root / "manifest.json~", "{}");
    EXPECT_EQ(outcome(), "SyncError.invalidState");
    // The stray name has to go first, or it would cause the next run to be refused as well.
    fs::remove(site.root / "manifest.json~");
    // A name of this form, .write- followed by an uppercase UUID, is removed by the run instead of
    // refused. Its content is cut-off JSON, as an interrupted write could leave.
    const fs::path temporary = site.root / (".write-" + UUID::random().uppercaseString());
    testing::writeTestFile(temporary, "{");
    EXPECT_EQ(outcome(), "ok");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(CompactPreparationTest, offersThatBreakARuleAreRefused) {
    // Each row changes one field of an otherwise valid offer. The settings digest keeps its 64
    // characters and is wrong only in using a capital letter.
    const std::vector<std::pair<std::string, JsonValue>> changes = {
        {"schemaVersion", 2},
        {"hotelRevision", 0},
        {"hotelSettingsSHA256", std::string(64, 'D')},
        {"manifestBytes", 1048577},
        {"artifactKind", "sorvanti-compact-bgm-release"},
        {"playbackAdopted", true},
    };
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(key + " " + writeJson(value));
        JsonValue changed = offer();
        changed[key] = value;
        site.endpoints.offer(offers, package.releaseID, {changed});
        EXPECT_EQ(outcome(), "SyncError.integrity");
    }
    EXPECT_TRUE(site.fileRequests(prefix).empty());
}

// A credential that others may read: the basic checks call it bad input, the strict ones a bad
// state; a hard-linked one passes only the basic checks.
TEST(PreparationCredential, basicAndStrictChecks) {
    testing::PreparationSite site;
    // Well formed but never offered by this site, so a run that gets past the credential ends in a
    // refusal by the server.
    const std::string releaseID(64, 'a');
    fs::permissions(site.credentialFile, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(outcomeOf([&] { (void)DeviceDownload::prepareComplete(site.credentialFile, site.root, releaseID); }),
              "SyncError.invalidInput");
    EXPECT_EQ(outcomeOf([&] { (void)DeviceDownload::prepareCompact(site.credentialFile, site.root, releaseID); }),
              "SyncError.invalidState");
    EXPECT_EQ(
        outcomeOf([&] { (void)DeviceDownload::prepareCompactComplete(site.credentialFile, site.root, releaseID); }),
        "SyncError.invalidState");
    // Takes the extra permission away again, so that the hard link is the only thing left for the
    // strict checks to object to.
    fs::permissions(site.credentialFile, fs::perms::group_read, fs::perm_options::remove);
    fs::create_hard_link(site.credentialFile, site.scratch / "second-link");
    // The complete kind gets past the credential: the server has no offer for the release.
    EXPECT_EQ(outcomeOf([&] { (void)DeviceDownload::prepareComplete(site.credentialFile, site.root, releaseID); }),
              "SyncError.refused");
    EXPECT_EQ(outcomeOf([&] { (void)DeviceDownload::prepareCompact(site.credentialFile, site.root, releaseID); }),
              "SyncError.invalidState");
    // The capital letter keeps the length at 64, so only the letter case is wrong. The hard link
    // is still there, but this kind has just been shown to tolerate it, so the error comes from
    // the release ID.
    EXPECT_EQ(outcomeOf([&] { (void)DeviceDownload::prepareComplete(site.credentialFile, site.root, "A" + releaseID.substr(1)); }),
              "SyncError.invalidInput");
}

}  // namespace
}  // namespace sorvanti

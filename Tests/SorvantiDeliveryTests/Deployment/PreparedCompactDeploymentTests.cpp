// The compact deployment record and the loaders that prove a deployment root's installed record
// and its retained release without server or lock.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "DeploymentSite.h"
#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;

// Each copy differs from the record in one selection field, so an equality that skipped
// localRevision or previousReleaseID would fail here.
TEST(CompactDeploymentRecordTest, equalityCoversEverySelectionFieldAndDecodingIgnoresUnknownKeys) {
    testing::DeploymentSite site;
    const CompactDeploymentRecord record = site.recordOf(4);
    CompactDeploymentRecord revised = record;
    revised.selection.localRevision = 2;
    EXPECT_NE(revised, record);
    CompactDeploymentRecord withPrevious = record;
    withPrevious.selection.previousReleaseID = std::string(64, 'e');
    EXPECT_NE(withPrevious, record);

    // The document comes from the record that has a previous release, so the decoder must both
    // ignore "note" and keep the optional field for the comparison to hold.
    JsonValue document = withPrevious.toJson();
    document["note"] = "kept by a newer writer";
    EXPECT_EQ(CompactDeploymentRecord::fromJson(JsonObjectReader(document)), withPrevious);
    // Written canonically: decoding and writing again gives the same bytes.
    const std::vector<std::uint8_t> bytes = delivery::encoded(record.toJson());
    EXPECT_EQ(delivery::encoded(CompactDeploymentRecord::fromJson(
                                    JsonObjectReader::parse(std::string(bytes.begin(), bytes.end())))
                                    .toJson()),
              bytes);
    // A record without a previous release leaves the key out instead of writing null.
    EXPECT_FALSE(record.toJson()["selection"].contains("previousReleaseID"));

    // The rest of the document stays as it decoded above, so the missing key can only be the
    // selection.
    document.erase("selection");
    EXPECT_EQ(outcomeOf([&] { (void)CompactDeploymentRecord::fromJson(JsonObjectReader(document)); }),
              "JsonError.missingKey");
}

struct PreparedCompactDeploymentTest : ::testing::Test {
    testing::DeploymentSite site;
    // Must stay below `site`: members are initialised in declaration order and this one calls into
    // it.
    CompactDeploymentRecord installed = site.recordOf(4);

    PreparedCompactDeploymentTest() { site.install(installed); }

    // Passes the credential's hotel, device and server but no trust anchor; the renewed-anchor
    // test below depends on that.
    VerifiedCompactDeployment load() const {
        return PreparedCompactDeployment::load(site.root, site.credential.hotelID, site.credential.deviceID,
                                               site.credential.serverURL);
    }
    // `known` is the record the caller already holds, or nullopt for none. An empty result means
    // that the installed record is that same one.
    std::optional<VerifiedCompactDeployment> loadIfChanged(const std::optional<CompactDeploymentRecord>& known) const {
        return PreparedCompactDeployment::loadIfChanged(site.root, site.credential.hotelID, site.credential.deviceID,
                                                        site.credential.serverURL, known);
    }
    // Gives "ok" when loading succeeds, otherwise the name of the error thrown; the loaded value
    // is dropped.
    std::string loadOutcome() const {
        return outcomeOf([&] { (void)load(); });
    }
};

TEST_F(PreparedCompactDeploymentTest, theInstalledRecordLoadsWithItsRetainedVersion) {
    const VerifiedCompactDeployment loaded = load();
    EXPECT_EQ(loaded.record, installed);
    EXPECT_EQ(loaded.inbox, site.root / "retained" / "versions" / site.releaseID);
    EXPECT_EQ(loaded.release.releaseID(), site.releaseID);

    // A caller that knows no record gets the full load, the same as load().
    const std::optional<VerifiedCompactDeployment> unknown = loadIfChanged(std::nullopt);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->record, installed);
    // An older known record is replaced by the newer installed one.
    ASSERT_TRUE(loadIfChanged(site.recordOf(3)).has_value());
}

TEST_F(PreparedCompactDeploymentTest, theKnownRecordIsNotLoadedAgainEvenWhenItsFilesAreDamaged) {
    const fs::path plan = site.published() / "chimes" / "plan.json";
    std::string content = testing::readTestFile(plan);
    // Flipping the lowest bit of the middle byte keeps the file's length, so only a check of the
    // content can notice the damage.
    content[content.size() / 2] ^= 1;
    fs::remove(plan);
    testing::writeTestFile(plan, content);

    // Had the loader opened the plan here it would have thrown. The full load on the next line
    // fails on the same root, which proves that the damage is real and that the skip rests on the
    // record alone.
    EXPECT_FALSE(loadIfChanged(installed).has_value());
    EXPECT_EQ(loadOutcome(), "HotelReleaseError.corruptRelease");
}

TEST_F(PreparedCompactDeploymentTest, aKnownRecordThatIsNotOlderThanTheInstalledOneIsStale) {
    // Only an equal record gives the quiet empty result. Known 5 against installed 4 is refused,
    // and so is a known record with the same 4 that was built with a second argument of 2.
    EXPECT_EQ(outcomeOf([&] { (void)loadIfChanged(site.recordOf(5)); }), "SyncError.staleAssignment");
    EXPECT_EQ(outcomeOf([&] { (void)loadIfChanged(site.recordOf(4, 2)); }), "SyncError.staleAssignment");
}

// Each case changes the installed record (authorised as written unless `authorized` is false)
// or the root; loading must then fail as expected.
struct RecordCase {
    const char* name;
    // Runs before the record is written to disk, so edits to the record reach the installed
    // document, while edits to the site take effect at once.
    std::function<void(CompactDeploymentRecord&, testing::DeploymentSite&)> change;
    std::string expected;
    // False keeps the loop from authorising the changed record, either because the case wrote an
    // authorisation of its own or because it wants none.
    bool authorized = true;
};

TEST_F(PreparedCompactDeploymentTest, recordsAndRootsThatFailTheProof) {
    const std::vector<RecordCase> cases = {
        {"local revision 0", [](auto& record, auto&) { record.selection.localRevision = 0; }, "SyncError.integrity"},
        {"previous release equal to the release",
         [](auto& record, auto&) { record.selection.previousReleaseID = record.selection.releaseID; },
         "SyncError.integrity"},
        {"previous release in upper case",
         [](auto& record, auto&) { record.selection.previousReleaseID = std::string(64, 'E'); },
         "SyncError.integrity"},
        {"another purpose", [](auto& record, auto&) { record.selection.purpose = "playback"; }, "SyncError.integrity"},
        {"another store identity",
         [](auto& record, auto&) { record.selection.identitySHA256 = std::string(64, 'f'); }, "SyncError.integrity"},
        {"a selection of another release",
         [](auto& record, auto&) { record.selection.releaseID = std::string(64, 'f'); }, "SyncError.integrity"},
        {"record schema 2", [](auto& record, auto&) { record.schemaVersion = 2; }, "SyncError.integrity"},
        {"an assignment breaking its rules",
         [](auto& record, auto&) { record.assignment.activationPolicy = "immediately"; }, "SyncError.integrity"},
        {"an authorisation that differs from the record",
         [](auto& record, auto& site) {
             // The authorisation is written for a copy with local revision 9 while the installed
             // record keeps its own. One therefore exists but does not match, which gives
             // integrity; the next case has none at all and gives invalidInput.
             CompactDeploymentRecord other = record;
             other.selection.localRevision = 9;
             site.authorize(other);
         },
         "SyncError.integrity", false},
        {"no authorisation for the generation", [](auto&, auto&) {}, "SyncError.invalidInput", false},
        {"a manifest size one byte larger than the file",
         [](auto& record, auto&) { record.assignment.manifestBytes += 1; }, "SyncError.staleAssignment"},
        {"a manifest size one byte smaller than the file",
         [](auto& record, auto&) { record.assignment.manifestBytes -= 1; }, "SyncError.staleAssignment"},
        {"a manifest changed on disk",
         [](auto&, auto& site) {
             const fs::path manifest = site.published() / "manifest.json";
             // The added space makes the file differ from the published release itself, hence
             // integrity. In the two size cases above the file is intact and only the record's
             // number is off by one, hence staleAssignment.
             const std::string content = testing::readTestFile(manifest) + " ";
             fs::remove(manifest);
             testing::writeTestFile(manifest, content);
         },
         "SyncError.integrity"},
        {"a root identity of another hotel",
         [](auto&, auto& site) {
             // Only the hotel differs. A wrong identity at the root is reported as invalidState,
             // one inside a retained version as integrity.
             Identity other = site.identity;
             other.hotelID = "hotel-osaka";
             site.writeDocument(site.root / deployment::identityName, other.toJson());
         },
         "SyncError.invalidState"},
        {"a version identity with another trust anchor",
         [](auto&, auto& site) {
             // The root identity keeps its anchor, so the two identity files disagree. The
             // renewed-anchor test changes both and loads.
             Identity other = site.identity;
             other.trustAnchorSHA256 = std::string(64, 'd');
             site.writeDocument(deployment::versionDirectory(site.root, site.releaseID) /
                                    "compact-complete-identity.json",
                                other.toJson());
         },
         "SyncError.integrity"},
        {"authorizations readable by others",
         [](auto&, auto& site) { fs::permissions(site.root / "authorizations", fs::perms::group_read, fs::perm_options::add); },
         "SyncError.invalidState"},
        {"retained/versions readable by others",
         [](auto&, auto& site) {
             // One extra permission bit is enough to be refused, here execute for others and in
             // the case above read for the group.
             fs::permissions(site.root / "retained" / "versions", fs::perms::others_exec, fs::perm_options::add);
         },
         "SyncError.invalidState"},
    };
    for (const RecordCase& example : cases) {
        SCOPED_TRACE(example.name);
        // Every case gets its own site, so damage done by one cannot cause the failure of the
        // next.
        testing::DeploymentSite fresh;
        CompactDeploymentRecord record = fresh.recordOf(4);
        example.change(record, fresh);
        // The record is written directly and authorised in a separate step, so that a case can
        // have an installed record with no matching authorisation.
        fresh.writeDocument(fresh.root / deployment::installedName, record.toJson());
        if (example.authorized) fresh.authorize(record);
        // Calls the loader itself because the fixture's load() reads `site`, not `fresh`.
        EXPECT_EQ(outcomeOf([&] {
                      (void)PreparedCompactDeployment::load(fresh.root, fresh.credential.hotelID,
                                                            fresh.credential.deviceID, fresh.credential.serverURL);
                  }),
                  example.expected);
    }
}

TEST_F(PreparedCompactDeploymentTest, aTrustAnchorThatNoLongerMatchesTheCredentialIsNotTheLoadersConcern) {
    Identity renewed = site.identity;
    renewed.trustAnchorSHA256 = std::string(64, 'd');
    // Both identity files get the new anchor, since the loader compares the version's identity
    // with the root's. The credential is left as it was.
    site.writeDocument(site.root / deployment::identityName, renewed.toJson());
    site.writeDocument(deployment::versionDirectory(site.root, site.releaseID) / "compact-complete-identity.json",
                       renewed.toJson());
    // The selection names the store identity it was made for; a renewed pin needs a new one.
    CompactDeploymentRecord record = installed;
    // With the old hash this record would fail like the "another store identity" case above.
    record.selection.identitySHA256 = deploymentIdentityHash(renewed);
    site.install(record);
    EXPECT_EQ(load().record, record);
}

TEST_F(PreparedCompactDeploymentTest, aRecordInstalledWhileTheReleaseIsVerifiedIsStale) {
    // A sync installs the next generation while the loader reads the release's files.
    CompactDeploymentRecord next = site.recordOf(5, 2);
    // Authorised in advance, so the failure below comes from the change of record and not from a
    // missing authorisation.
    site.authorize(next);
    const std::vector<std::uint8_t> bytes = delivery::encoded(next.toJson());
    const std::string installedPath = (site.root / deployment::installedName).string();
    // Placed in the same directory as the installed record, so that rename can replace it in one
    // step and a reader finds either the old or the new document, never a part.
    const std::string temporary = (site.root / ".write-swap").string();
    std::atomic<bool> swapped{false};
    testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view path) {
        // The exchange comes last so that opens of other paths do not use up the single swap. The
        // first open below "/prepared/" comes after the loader has read the old record.
        if (call == posix::SystemCall::open && path.find("/prepared/") != std::string_view::npos &&
            !swapped.exchange(true)) {
            const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            EXPECT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(file);
            EXPECT_EQ(::rename(temporary.c_str(), installedPath.c_str()), 0);
        }
        return 0;
    });
    // The release is undamaged and the old record was valid when read, so this outcome requires
    // the loader to look at the installed record again after verifying.
    EXPECT_EQ(loadOutcome(), "SyncError.staleAssignment");
    // Shows that the swap did happen, so the stale outcome has no other cause.
    EXPECT_TRUE(swapped.load());
}

}  // namespace
}  // namespace sorvanti

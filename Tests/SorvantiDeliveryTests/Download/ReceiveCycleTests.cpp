// Receive cycles against the fake management server: opening and binding the root, judging the
// polled assignment, downloading and installing, and what a new cycle makes of what an earlier
// one left.
#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Fixtures/Eventually.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "ReceiverSite.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::AssignmentAnswer;
using testing::PublishedRelease;
using testing::ReceiverSite;
using testing::ReleaseFileRequest;

// Looks one level deep and returns bare names. The set removes the iterator's unspecified order,
// so tests can compare a directory with an exact list. A missing directory throws instead of
// giving an empty set.
std::set<std::string> entriesOf(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits: a raw 0100600 becomes 0600, and a stray
// special bit would still fail a comparison.
unsigned modeOf(const fs::path& path) {
    struct ::stat raw {};
    ::lstat(path.c_str(), &raw);
    return raw.st_mode & 07777;
}

// Accepts a directory that already exists. Missing parents are created too, but they keep the mode
// the umask gives them; just the last directory is made 0700.
void makePrivateDirectory(const fs::path& path) {
    fs::create_directories(path);
    // Creation is subject to the umask, so the mode is set explicitly; replace also clears any
    // group and other bits instead of merely adding the owner's.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Reports a petabyte free on every volume while it lives.
struct RoomyVolume {
    // The value is 2^50 bytes. The one is widened to 64 bits before the shift, because shifting a
    // plain int by 50 places is undefined.
    RoomyVolume() {
        delivery::setFreeSpaceProbe([](const fs::path&) { return std::optional<std::int64_t>(std::int64_t{1} << 50); });
    }
    // Takes the probe away instead of putting back an earlier one, so two of these objects must
    // not overlap: the end of the first would also end the effect of the second.
    ~RoomyVolume() { delivery::setFreeSpaceProbe(nullptr); }
};

// Nothing is assigned in this test, so whatever appears in the root comes from binding alone. The
// second half shows that binding happens once and not on every cycle.
TEST(ReceiveCycle, firstCycleBindsAMissingRootAndChangesNothingWhileUnassigned) {
    ReceiverSite site;
    // The fields not named here keep their defaults, so comparing the whole result also requires
    // that no release, generation or reuse is reported.
    EXPECT_EQ(site.cycle(), (DeviceDownloadResult{.state = "unassigned"}));

    EXPECT_EQ(modeOf(site.layout.root), 0700u);
    // An exact list: the inbox store's directory already exists although nothing was installed,
    // and neither a pending nor an installed record has been written.
    EXPECT_EQ(entriesOf(site.layout.root), (std::set<std::string>{"identity.json", "installed", "sync.lock"}));
    EXPECT_EQ(modeOf(site.layout.lock()), 0600u);
    // The file exists to be locked and carries no data.
    EXPECT_EQ(fs::file_size(site.layout.lock()), 0u);
    const Identity expected{.deviceID = "device-1",
                            .hotelID = site.credential.hotelID,
                            .serverURL = site.credential.serverURL,
                            .trustAnchorSHA256 = validateCredential(site.credential).trustAnchorSHA256};
    // Compared as text, so the file must be exactly what the JSON writer makes of the four
    // identity fields. The anchor's hash comes from validating the credential, not from a copy of
    // the certificate.
    EXPECT_EQ(testing::readTestFile(site.layout.identity()), writeJson(expected.toJson()));
    EXPECT_EQ(site.storeSelection(), std::nullopt);

    // A second unassigned cycle finds its own binding and writes nothing.
    const auto before = fs::last_write_time(site.layout.identity());
    // The modification time is taken before this cycle because rewriting the file with identical
    // bytes would pass a comparison of contents but would move the time.
    EXPECT_EQ(site.cycle().state, "unassigned");
    EXPECT_EQ(fs::last_write_time(site.layout.identity()), before);
    EXPECT_TRUE(site.endpoints.acknowledgements().empty());
}

// How a root is bound: only an empty root (or one holding the lock and an interrupted save's
// temporary) takes the credential's identity; a stored identity must be the credential's own.
TEST(ReceiveCycle, rootsBoundToAnotherIdentityOrHoldingForeignFilesAreRefused) {
    // One starting state of a root. The function receives the identity that matches the credential
    // and may alter it before storing it; the outcome is the text that the cycle's result or error
    // is turned into.
    struct Row {
        std::string name;
        std::function<void(ReceiverSite&, Identity&)> prepare;
        std::string outcome;
    };
    // Turns a change of one identity field into a full preparation step: alter the matching
    // identity, create the root, store the file. The change is captured by value because the
    // returned function runs long after this call has ended.
    const auto withIdentity = [](std::function<void(Identity&)> change) {
        return [change](ReceiverSite& site, Identity& identity) {
            change(identity);
            makePrivateDirectory(site.layout.root);
            testing::writeTestFile(site.layout.identity(), writeJson(identity.toJson()));
        };
    };
    const std::vector<Row> rows = {
        {"another device", withIdentity([](Identity& i) { i.deviceID = "device-2"; }), "SyncError.invalidState"},
        {"another hotel", withIdentity([](Identity& i) { i.hotelID = "hotel-osaka"; }), "SyncError.invalidState"},
        {"another server", withIdentity([](Identity& i) { i.serverURL = "https://127.0.0.1:1"; }),
         "SyncError.invalidState"},
        {"no anchor", withIdentity([](Identity& i) { i.trustAnchorSHA256.reset(); }), "SyncError.invalidState"},
        {"another anchor", withIdentity([](Identity& i) { i.trustAnchorSHA256 = std::string(64, 'a'); }),
         "SyncError.invalidState"},
        {"the same identity", withIdentity([](Identity&) {}), "ok"},
        {"an identity above 4096 bytes",
         [](ReceiverSite& site, Identity& identity) {
             makePrivateDirectory(site.layout.root);
             // Trailing spaces are legal after a JSON value, so the text stays well formed and
             // just its size is wrong. Adding 4097 of them passes the 4096-byte limit however
             // short the identity is, and the error is invalidInput, not the invalidState of a
             // mismatch.
             testing::writeTestFile(site.layout.identity(), writeJson(identity.toJson()) + std::string(4097, ' '));
         },
         "SyncError.invalidInput"},
        {"a foreign file and no identity",
         [](ReceiverSite& site, Identity&) {
             makePrivateDirectory(site.layout.root);
             // The lock file is allowed in a root without an identity, so the refusal in this row
             // is caused by the note beside it.
             testing::writeTestFile(site.layout.lock(), "");
             testing::writeTestFile(site.layout.root / "notes.txt", "x");
         },
         "SyncError.invalidState"},
        {"an interrupted save's temporary and no identity",
         [](ReceiverSite& site, Identity&) {
             makePrivateDirectory(site.layout.root);
             // The name has the form of a save temporary, the prefix and an upper-case UUID. The
             // single brace is not valid JSON, so the row also shows that the leftover does not
             // have to be readable for the root to be bound.
             testing::writeTestFile(site.layout.root / ".write-0F3C1E0A-6E0B-4C36-9B5C-1F5C7D7E8A9B", "{");
         },
         "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReceiverSite site(1);
        // Every row starts from the identity this credential would bind, so a mismatch row differs
        // from an accepted root in a single field.
        Identity identity = Receiver(site.credential, site.layout.root).identity();
        row.prepare(site, identity);
        // Noted before the cycle runs, because a successful cycle creates the file itself and the
        // difference would be lost.
        const bool bound = fs::exists(site.layout.identity());
        const std::string identityBefore = bound ? testing::readTestFile(site.layout.identity()) : "";
        EXPECT_EQ(site.outcomeOfCycle(), row.outcome);
        if (row.outcome == "ok") {
            // The same three entries as after a first cycle, so the interrupted save's temporary
            // must be gone as well.
            EXPECT_EQ(entriesOf(site.layout.root), (std::set<std::string>{"identity.json", "installed", "sync.lock"}));
        } else {
            // Refused before anything was written.
            EXPECT_FALSE(fs::exists(site.layout.store()));
            // A refused root without an identity stays without one; a refused root that had one
            // keeps it, and the next check requires the same bytes, so a refusal does not rebind
            // the root to this credential.
            EXPECT_EQ(fs::exists(site.layout.identity()), bound);
            if (bound) {
                EXPECT_EQ(testing::readTestFile(site.layout.identity()), identityBefore);
            }
        }
    }
}

// The first cycle is kept alive inside its poll, where it already holds the root's lock, while a
// second one is tried from the test's own thread.
TEST(ReceiveCycle, aSecondCycleOnTheSameRootIsRefusedWhileTheFirstRuns) {
    ReceiverSite site(1);
    // Binds the root beforehand, so the later refusal cannot come from an unfinished binding. This
    // cycle also accounts for the first of the two polls awaited below.
    ASSERT_EQ(site.cycle().state, "unassigned");
    // The server leaves this poll unanswered until the holds are released, which keeps the first
    // cycle running for as long as the test needs.
    site.endpoints.scriptAssignments({AssignmentAnswer::hold()});
    auto first = std::async(std::launch::async, [&site] { return site.cycle(); });
    // Poll one belonged to the binding cycle, so a count of two proves that the cycle on the other
    // thread has reached the server. Without this wait the second cycle might start first and take
    // the lock itself.
    ASSERT_TRUE(site.endpoints.waitForPolls(2));

    // Has to run before the hold is released. The refusal comes at once; a cycle that waited for
    // the lock would hang here, since the release is on the next line.
    EXPECT_EQ(site.outcomeOfCycle(), "SyncError.invalidState");
    site.endpoints.releaseHolds();
    // Getting the result waits for the thread to finish, so the check of the lock below cannot
    // race with the first cycle.
    EXPECT_EQ(first.get().state, "unassigned");
    // The lock is free again once a cycle ends, also after a failure.
    EXPECT_TRUE(FileLock::tryAcquire(site.layout.lock()).has_value());
}

// A bound root keeps its identity, so nothing lists it; still every cycle removes, under the
// lock and before it reads a record, the temporaries a killed cycle's record saves left, and no
// other name. While another holds the lock, nothing is removed.
TEST(ReceiveCycle, aKilledCyclesRecordTemporariesAreRemovedUnderTheLockAndNothingElse) {
    // The root is filled with real leftovers and with near misses, then tried once with the lock
    // held elsewhere and once with it free.
    ReceiverSite site(1);
    site.assign({0}, 1);
    ASSERT_EQ(site.cycle().state, "installed");
    const std::string uuid = UUID::random().uppercaseString();
    const std::set<std::string> left = {".write-" + uuid, ".write-" + UUID::random().uppercaseString()};
    // Each name misses the pattern in one way: lower-case digits, one character too many, one too
    // few, no leading dot, another prefix, and a record's name in front.
    const std::set<std::string> others = {".write-" + UUID::random().lowercaseString(), ".write-" + uuid + "0",
                                          ".write-" + uuid.substr(1), "write-" + uuid, ".writer-" + uuid,
                                          "pending.json.write-" + uuid};
    // Cut off in the middle of a key, as a save killed while writing would leave it.
    for (const std::string& name : left) testing::writeTestFile(site.layout.root / name, "{\"assignm");
    // Each file holds its own name, so the check at the end can tell an untouched file from one
    // that was rewritten.
    for (const std::string& name : others) testing::writeTestFile(site.layout.root / name, name);
    // An entry of a temporary's name that no save makes.
    const std::string directory = ".write-" + UUID::random().uppercaseString();
    makePrivateDirectory(site.layout.root / directory);
    // Taken after all the files are in place and then reduced by the two real temporaries, so the
    // expectation also covers what the first cycle put into the root.
    std::set<std::string> expected = entriesOf(site.layout.root);
    for (const std::string& name : left) expected.erase(name);

    {
        // Held just for this block. The lock must be gone before the next cycle, which would
        // otherwise be refused like the one inside.
        const std::optional<FileLock> held = FileLock::tryAcquire(site.layout.lock());
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(site.outcomeOfCycle(), "SyncError.invalidState");
        for (const std::string& name : left) EXPECT_TRUE(fs::exists(site.layout.root / name)) << name;
    }
    // The assignment has not changed, so this cycle reuses the installation; cleaning up therefore
    // does not depend on there being something to install.
    const DeviceDownloadResult result = site.cycle();
    EXPECT_EQ(result.state, "installed");
    EXPECT_TRUE(result.reused);
    EXPECT_EQ(entriesOf(site.layout.root), expected);
    for (const std::string& name : others) EXPECT_EQ(testing::readTestFile(site.layout.root / name), name);
    EXPECT_TRUE(fs::is_directory(site.layout.root / directory));
}

// Follows one release through its whole path: download, activation in the inbox store, the
// installed record, the removal of the pending record, and the acknowledgement.
TEST(ReceiveCycle, aNewReleaseIsDownloadedInstalledRecordedAndAcknowledged) {
    ReceiverSite site;
    // Generation 7 is chosen to differ from the store's own count, which starts at 1. A mix-up of
    // the two numbers would show in the record and in the acknowledgement.
    const PublishedRelease release = site.assign({0, 1}, 7);

    const DeviceDownloadResult result = site.cycle();
    EXPECT_EQ(result, (DeviceDownloadResult{
                          .state = "installed", .releaseID = release.releaseID, .generation = 7, .reused = false}));

    const std::optional<HotelReleaseSelection> selection = site.storeSelection();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->currentReleaseID, release.releaseID);
    // Counts the activations of this store, not the server's assignments, so the first
    // installation gives 1 although the assignment says 7.
    EXPECT_EQ(selection->generation, 1);
    // The record joins what the server asked for with what the store made of it. Later cycles
    // compare it with the store, so the two halves must belong together.
    EXPECT_EQ(site.record(), (Installed{.assignment = release.assignment(7), .selection = *selection}));
    EXPECT_FALSE(fs::exists(site.layout.pending()));

    // The staging stays as an asset store of the importer's layout, every file private.
    EXPECT_EQ(testing::readTestFile(site.layout.manifest(release.releaseID)), release.manifest);
    for (int index : {0, 1}) {
        const fs::path asset = site.layout.asset(release.releaseID, site.releases.hash(index));
        // An exact list, so a partial download left beside the finished files would fail here.
        EXPECT_EQ(entriesOf(asset), (std::set<std::string>{"manifest.json", "original", "playback.caf"}));
        // Compares decoded values, so the key order or spacing of the stored file does not matter.
        EXPECT_EQ(AssetManifest::decode(testing::readTestFile(asset / "manifest.json")),
                  site.releases.asset(index).manifest);
        EXPECT_EQ(modeOf(asset / "playback.caf"), 0600u);
        EXPECT_EQ(modeOf(asset), 0700u);
    }

    const auto acknowledgements = site.endpoints.acknowledgements();
    ASSERT_EQ(acknowledgements.size(), 1u);
    // The body is compared as text: keys in alphabetical order, no spaces, and both generations,
    // the server's 7 and the store's 1.
    EXPECT_EQ(acknowledgements[0].body, R"({"generation":7,"localGeneration":1,"releaseID":")" + release.releaseID +
                                            R"(","state":"installed"})");
    // The poll and its confirmation.
    EXPECT_EQ(site.endpoints.polls(), 2u);
}

// Uses a second store as the player's, apart from the inbox store inside the root, and hands
// releases from one to the other.
TEST(ReceiveCycle, theInstalledReleaseReachesThePlayersStoreThroughItsInboxInstaller) {
    ReceiverSite site;
    const PublishedRelease first = site.assign({0}, 1);
    ASSERT_EQ(site.cycle().state, "installed");

    HotelReleaseStore player(site.scratch / "player", site.credential.hotelID, fixtures::ReleaseFixture::roomyLimits());
    // Names the root together with the device and server it is meant to be bound to, not a
    // particular release; the same request therefore serves both installations.
    const DownloadedHotelReleaseRequest request(site.layout.root, site.credential.deviceID, site.credential.serverURL);
    // The second argument is the selection the caller expects the player's store to have. It is
    // empty here because nothing has been installed there yet.
    const DownloadedHotelReleaseReceipt receipt = player.installDownloaded(request, std::nullopt);
    EXPECT_EQ(receipt.assignment, first.assignment(1));
    EXPECT_EQ(player.selection()->currentReleaseID, first.releaseID);

    // An appended release arrives by the next cycle and follows.
    const PublishedRelease second = site.assign({0, 1}, 2);
    ASSERT_EQ(site.cycle().releaseID, second.releaseID);
    // Passes on the selection from the first receipt, which is what the player's store holds by
    // now.
    const DownloadedHotelReleaseReceipt next = player.installDownloaded(request, receipt.selection);
    EXPECT_EQ(next.assignment, second.assignment(2));
    EXPECT_EQ(player.selection()->currentReleaseID, second.releaseID);
}

// Covers the three ways a new answer can relate to the installed generation 5: the same, an older
// one, and the same number with different content.
TEST(ReceiveCycle, thePolledAssignmentIsJudgedAgainstTheInstalledOne) {
    ReceiverSite site;
    const PublishedRelease installed = site.assign({0}, 5);
    ASSERT_EQ(site.cycle().state, "installed");
    // Published but not assigned: its files can be served, while the poll still names the
    // installed release.
    const PublishedRelease other = site.publish({0, 1});
    // Empties the log so that the counts below start at zero and leave out the first
    // installation's downloads and acknowledgement.
    site.pinned.server->clearLog();

    // The same assignment again: verified in the store and acknowledged again, nothing fetched.
    EXPECT_EQ(site.cycle(), (DeviceDownloadResult{
                                .state = "installed", .releaseID = installed.releaseID, .generation = 5, .reused = true}));
    EXPECT_TRUE(site.endpoints.fileRequests().empty());
    const auto acknowledgements = site.endpoints.acknowledgements();
    ASSERT_EQ(acknowledgements.size(), 1u);
    EXPECT_EQ(acknowledgements[0].generation, 5);
    EXPECT_EQ(acknowledgements[0].localGeneration, 1);

    // Same release and generation with a manifest one byte larger, to show that the whole
    // assignment is compared and not just its release ID.
    Assignment changedSize = installed.assignment(5);
    changedSize.manifestBytes += 1;
    // Generation 4 is below the installed 5 and therefore stale. The other two repeat generation 5
    // with different content; a generation stands for one assignment, so that is an integrity
    // error and not an update.
    const std::vector<std::pair<Assignment, std::string>> rows = {
        {installed.assignment(4), "SyncError.staleAssignment"},
        {other.assignment(5), "SyncError.integrity"},
        {changedSize, "SyncError.integrity"},
    };
    for (const auto& [assignment, outcome] : rows) {
        SCOPED_TRACE(outcome);
        site.endpoints.assign(assignment);
        EXPECT_EQ(site.outcomeOfCycle(), outcome);
    }
    EXPECT_TRUE(site.endpoints.fileRequests().empty());
    // The refused assignments must not have reached the record either.
    EXPECT_EQ(site.record()->assignment, installed.assignment(5));

    // The server's failing acknowledgement ends the cycle; the installation stays recorded.
    site.endpoints.assign(installed.assignment(5));
    // The status is 200, so the failure has to be found in the body: a reply that does not confirm
    // the acknowledgement counts as an integrity error.
    site.endpoints.scriptAcknowledgements({testing::ScriptedReply::text(200, R"({"acknowledged":false})")});
    EXPECT_EQ(site.outcomeOfCycle(), "SyncError.integrity");
    // The scripted reply has been used up, so the repeated acknowledgement succeeds and the cycle
    // ends by way of reuse, without a new installation.
    EXPECT_EQ(site.cycle().reused, true);
}

// Between the download and the registration a cycle polls again. The two passes let that second
// answer be a newer generation of the same release and then no assignment at all.
TEST(ReceiveCycle, aConfirmationPollThatDiffersStopsBeforeAnythingIsRegistered) {
    ReceiverSite site;
    const PublishedRelease release = site.publish({0, 1});
    for (const std::optional<Assignment>& confirmation :
         {std::optional<Assignment>(release.assignment(2)), std::optional<Assignment>()}) {
        // Answers are taken in order: the first starts the cycle, the second is its confirmation.
        site.endpoints.scriptAssignments(
            {AssignmentAnswer::assign(release.assignment(1)), AssignmentAnswer::assign(confirmation)});
        EXPECT_EQ(site.outcomeOfCycle(), "SyncError.staleAssignment");
        EXPECT_FALSE(fs::exists(site.layout.pending()));
        EXPECT_FALSE(fs::exists(site.layout.record()));
        EXPECT_EQ(site.storeSelection(), std::nullopt);
        // The last asset's audio is in place, so the cycle had finished downloading when it
        // stopped. The refusal costs no downloaded data.
        EXPECT_TRUE(fs::exists(site.layout.asset(release.releaseID, site.releases.hash(1)) / "playback.caf"));
    }

    // The next cycle verifies what is there and fetches nothing again.
    site.pinned.server->clearLog();
    // Assigns generation 1 as a lasting answer, so that the first poll and the confirmation agree
    // this time.
    site.endpoints.assign(release.assignment(1));
    EXPECT_EQ(site.cycle().releaseID, release.releaseID);
    EXPECT_TRUE(site.endpoints.fileRequests().empty());
}

// Fills the download directory to its limit and shows that the limit applies to new directories,
// not to a release that already has one.
TEST(ReceiveCycle, downloadDirectoriesAreKeptAndANewReleaseNeedsOneOfThirtyTwoPlaces) {
    ReceiverSite site;
    const PublishedRelease waiting = site.publish({0, 2});
    // The root must be bound before the directories are added, because a root that has no identity
    // and holds other files is refused.
    ASSERT_EQ(site.cycle().state, "unassigned");
    makePrivateDirectory(site.layout.downloads());
    // These 31 and the waiting release's directory below make 32. The names are not release IDs,
    // so places are counted by directory, whatever it is called.
    for (int index = 0; index < 31; ++index) makePrivateDirectory(site.layout.release("old-" + std::to_string(index)));
    makePrivateDirectory(site.layout.release(waiting.releaseID));

    const PublishedRelease fresh = site.assign({1}, 1);
    EXPECT_EQ(site.outcomeOfCycle(), "SyncError.capacity");
    // The places are counted before anything is fetched, so not even the manifest was requested.
    EXPECT_TRUE(site.endpoints.fileRequests().empty());

    // A release whose directory is among the 32 goes on.
    site.endpoints.assign(waiting.assignment(1));
    EXPECT_EQ(site.cycle().releaseID, waiting.releaseID);
    // Still 32, as the waiting release used its own place, and no old directory was cleared away
    // to make room for the other release.
    EXPECT_EQ(entriesOf(site.layout.downloads()).size(), 32u);
    EXPECT_FALSE(fs::exists(site.layout.release(fresh.releaseID)));
}

// Manifests the device refuses before it fetches any asset, and boundaries it accepts (which
// then reach the first asset, which this server does not serve).
TEST(ReceiveCycle, manifestAndAssetRulesAreCheckedBeforeAnyAssetIsFetched) {
    ReceiverSite site(2);
    const HotelReleaseManifest base = site.releases.manifest(site.releases.normalizedDefinition({0, 1}));
    // Pads the number on the left with the letter c to 64 characters: 12 becomes 62 times c and
    // then 12. This is valid lower-case hexadecimal, and since c is no decimal digit, different
    // indexes give different hashes.
    const auto hash = [](int index) {
        std::string text = std::to_string(index);
        return std::string(64 - text.size(), 'c') + text;
    };
    // Asset `index` of the base manifest with its own hash and the given sizes.
    const auto asset = [&](int index, std::int64_t sourceBytes, std::int64_t pcmBytes) {
        AssetManifest made = base.assets.at(0);
        made.sourceSHA256 = hash(index);
        made.sourceBytes = sourceBytes;
        made.pcmBytes = pcmBytes;
        return made;
    };
    using Change = std::function<void(HotelReleaseManifest&)>;
    // The fault goes into the second asset on purpose: a device that judged and fetched asset by
    // asset would already have requested the first one, and the check of the requests below would
    // catch it.
    const auto onSecond = [](std::function<void(AssetManifest&)> change) -> Change {
        return [change](HotelReleaseManifest& manifest) { change(manifest.assets.at(1)); };
    };
    // Both sizes are constants known at compile time, which is why some of the lambdas below can
    // read them without capturing them.
    const std::int64_t halfGiB = 536870912;
    const std::int64_t twoGiB = 2147483648;
    // The outcome of a manifest that passes every rule: the device asks for the first asset and
    // the server turns the request down.
    const std::string reached = "SyncError.refused";
    struct Row {
        std::string name;
        Change change;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"upper-case source hash", onSecond([](AssetManifest& a) {
             std::transform(a.sourceSHA256.begin(), a.sourceSHA256.end(), a.sourceSHA256.begin(), ::toupper);
         }),
         "SyncError.invalidInput"},
        {"63-digit source hash", onSecond([](AssetManifest& a) { a.sourceSHA256.pop_back(); }), "SyncError.invalidInput"},
        {"malformed PCM hash", onSecond([](AssetManifest& a) { a.pcmSHA256 = "x" + a.pcmSHA256.substr(1); }),
         "SyncError.invalidInput"},
        {"a source hash twice",
         [](HotelReleaseManifest& m) { m.assets.at(1).sourceSHA256 = m.assets.at(0).sourceSHA256; },
         "SyncError.invalidInput"},
        {"unknown converter", onSecond([](AssetManifest& a) { a.converterVersion = "pcm48-stereo-f32-v2"; }),
         "SyncError.invalidInput"},
        {"the external converter", onSecond([](AssetManifest& a) {
             a.converterVersion = std::string(AssetImporter::externalConverterVersion);
         }),
         reached},
        {"empty source", onSecond([](AssetManifest& a) { a.sourceBytes = 0; }), "SyncError.invalidInput"},
        {"source of 512 MiB + 1", onSecond([](AssetManifest& a) { a.sourceBytes = halfGiB + 1; }),
         "SyncError.invalidInput"},
        {"source of 512 MiB", onSecond([&](AssetManifest& a) { a.sourceBytes = halfGiB; }), reached},
        {"empty PCM", onSecond([](AssetManifest& a) { a.pcmBytes = 0; }), "SyncError.invalidInput"},
        {"PCM of 2 GiB + 1", onSecond([&](AssetManifest& a) { a.pcmBytes = twoGiB + 1; }), "SyncError.invalidInput"},
        {"PCM of 2 GiB", onSecond([&](AssetManifest& a) { a.pcmBytes = twoGiB; }), reached},
        // The total is checked asset by asset: at exactly 4 GiB the rules of the next asset
        // still run; one byte more stops at the asset that crosses the bound.
        {"4 GiB, then a malformed asset",
         [&](HotelReleaseManifest& m) {
             // The sizes add up as 0.5 + 2 + 0.5 + 1 = 4 GiB after two assets, which is still
             // allowed. The third asset is then examined, and its empty source gives invalidInput.
             m.assets = {asset(1, halfGiB, twoGiB), asset(2, halfGiB, twoGiB / 2), asset(3, 0, 1)};
         },
         "SyncError.invalidInput"},
        {"4 GiB + 1, then a malformed asset",
         [&](HotelReleaseManifest& m) {
             // One byte more makes the second asset cross the bound, so the cycle stops with
             // capacity and the empty source of the third asset is not reached.
             m.assets = {asset(1, halfGiB, twoGiB), asset(2, halfGiB, twoGiB / 2 + 1), asset(3, 0, 1)};
         },
         "SyncError.capacity"},
        // Twice 4 GiB and the root's own bytes exceed the 8 GiB bound of the root.
        {"4 GiB", [&](HotelReleaseManifest& m) { m.assets = {asset(1, halfGiB, twoGiB), asset(2, halfGiB, twoGiB / 2)}; },
         "SyncError.capacity"},
        {"no asset", [](HotelReleaseManifest& m) { m.assets.clear(); }, "SyncError.integrity"},
        {"10001 assets",
         [&](HotelReleaseManifest& m) {
             m.assets.clear();
             // Each asset adds two bytes, about 20 kB together, so the refusal comes from the
             // number of assets and not from a size limit.
             for (int index = 0; index < 10001; ++index) m.assets.push_back(asset(index, 1, 1));
         },
         "SyncError.integrity"},
        {"another hotel", [](HotelReleaseManifest& m) { m.program.hotelID = "hotel-osaka"; }, "SyncError.integrity"},
        {"manifest schema 2", [](HotelReleaseManifest& m) { m.schemaVersion = 2; }, "SyncError.integrity"},
        {"programme schema 1", [](HotelReleaseManifest& m) { m.program.schemaVersion = 1; }, "SyncError.integrity"},
    };
    // Free space is not what these rows are about.
    const RoomyVolume roomy;
    std::int64_t generation = 0;
    // The rows share one site and root, and so the root's 32 download places. The 20 rows publish
    // one release each and stay below that; a table of more than 32 might run into capacity for
    // that reason alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so that changes do not add up from row to row.
        HotelReleaseManifest manifest = base;
        row.change(manifest);
        const PublishedRelease published = site.endpoints.publishManifest(manifest.encoded(), site.credential.hotelID);
        site.endpoints.assign(published.assignment(++generation));
        site.pinned.server->clearLog();
        EXPECT_EQ(site.outcomeOfCycle(), row.outcome);
        // The manifest, and at most the first asset of the rows that pass.
        const auto requests = site.endpoints.fileRequests();
        // The manifest itself must have been requested; otherwise a cycle that failed earlier for
        // another reason could pass for a refusal of the content.
        ASSERT_FALSE(requests.empty());
        for (const ReleaseFileRequest& request : requests) {
            if (request.path == published.manifestPath()) continue;
            // A request for anything but the manifest is allowed just in rows that pass the rules,
            // and then it must be for the source of the first asset, which is fetched before its
            // PCM.
            EXPECT_EQ(row.outcome, reached) << request.path;
            EXPECT_EQ(request.path, published.sourcePath(manifest.assets.at(0).sourceSHA256));
        }
        EXPECT_EQ(site.record(), std::nullopt);
    }
}

// A leftover "pending.json" is settled against the inbox store's selection at the start of a
// cycle: committed when the activation took effect, left for the installation to go on when it
// did not, refused when the selection cannot be explained.
TEST(ReceiveCycle, aPendingRecordIsSettledAgainstTheStoresSelection) {
    enum class Settled { committed, left, refused };
    // The function builds the pending record from a real installation and from a second published
    // release. The flag tells whether the store still has that installation when the cycle runs.
    struct Row {
        std::string name;
        bool installedFirst;
        std::function<Pending(const Installed& first, const PublishedRelease& other)> pending;
        Settled settled;
    };
    const std::vector<Row> rows = {
        {"no selection, nothing expected", false,
         [](const Installed& first, const PublishedRelease&) { return Pending{.assignment = first.assignment}; },
         Settled::left},
        {"no selection, a selection expected", false,
         [](const Installed& first, const PublishedRelease&) {
             return Pending{.assignment = first.assignment, .expected = first.selection};
         },
         Settled::refused},
        {"activated over no selection", true,
         [](const Installed& first, const PublishedRelease&) { return Pending{.assignment = first.assignment}; },
         Settled::committed},
        {"activation of the release already current", true,
         [](const Installed& first, const PublishedRelease&) {
             // The expected selection equals the present one and already names the assigned
             // release, so the activation had nothing to change and counts as done.
             return Pending{.assignment = first.assignment, .expected = first.selection};
         },
         Settled::committed},
        {"the assigned release current at an unexplained generation", true,
         [](const Installed& first, const PublishedRelease&) {
             // The record claims that the store stood at generation 5 with another release before
             // the activation. The store is at generation 1, which cannot follow from 5, so the
             // state has no explanation although the right release is current.
             HotelReleaseSelection earlier = first.selection;
             earlier.generation = 5;
             earlier.currentReleaseID = std::string(64, 'e');
             return Pending{.assignment = first.assignment, .expected = earlier};
         },
         Settled::refused},
        {"another release current, as expected", true,
         [](const Installed& first, const PublishedRelease& other) {
             // The store is exactly as it was before the activation, and another release is
             // assigned: the activation did not happen and can still be carried out.
             return Pending{.assignment = other.assignment(2), .expected = first.selection};
         },
         Settled::left},
        {"another release current, nothing expected", true,
         [](const Installed&, const PublishedRelease& other) { return Pending{.assignment = other.assignment(2)}; },
         Settled::refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReceiverSite site(2);
        const PublishedRelease release = site.assign({0}, 1);
        const PublishedRelease other = site.publish({0, 1});
        // Every row installs first, also those that need an empty store, because the pending
        // records are built from a genuine assignment and selection.
        ASSERT_EQ(site.cycle().state, "installed");
        // A copy, taken before the root may be deleted; the rows without an installation still use
        // it.
        const Installed first = *site.record();
        if (!row.installedFirst) {
            // The same root before anything was installed: bound, with an empty store.
            fs::remove_all(site.layout.root);
            // Without this the next cycle would install the release again instead of just binding
            // the new root.
            site.endpoints.assign(std::nullopt);
            ASSERT_EQ(site.cycle().state, "unassigned");
        }
        const Pending pending = row.pending(first, other);
        site.writeRecord(pending.toJson(), site.layout.pending());
        // With nothing assigned, a record that is left stays on disk to be compared; with an
        // assignment the same cycle could go on to finish the installation.
        site.endpoints.assign(std::nullopt);
        const std::size_t acknowledged = site.endpoints.acknowledgements().size();

        const std::string outcome = site.outcomeOfCycle();
        switch (row.settled) {
            case Settled::committed:
                EXPECT_EQ(outcome, "ok");
                EXPECT_FALSE(fs::exists(site.layout.pending()));
                // The record is put together from the pending assignment and the selection found
                // in the store, as the interrupted cycle would have written it.
                EXPECT_EQ(site.record(), (Installed{.assignment = pending.assignment, .selection = first.selection}));
                break;
            case Settled::left:
                EXPECT_EQ(outcome, "ok");
                // The cycle succeeds and the file is unchanged, so a later cycle still knows what
                // was under way.
                EXPECT_EQ(site.pending(), pending);
                break;
            case Settled::refused:
                EXPECT_EQ(outcome, "SyncError.invalidState");
                // A refusal keeps the evidence: the unexplained record is neither deleted nor
                // rewritten.
                EXPECT_EQ(site.pending(), pending);
                break;
        }
        // Settling by itself tells the server nothing, not even when it commits an installation.
        EXPECT_EQ(site.endpoints.acknowledgements().size(), acknowledged);
    }
}

// The failure is placed between the store's activation and the saving of the installed record, the
// point at which the store and the record disagree.
TEST(ReceiveCycle, anInstallationCutShortAfterItsActivationIsCommittedAndAcknowledgedNextTime) {
    ReceiverSite site;
    const PublishedRelease first = site.assign({0}, 1);
    ASSERT_EQ(site.cycle().state, "installed");
    const PublishedRelease second = site.assign({0, 1}, 2);
    {
        // Makes the rename onto the installed record fail with an I/O error; the pending record
        // has another name and is saved normally. The injector ends with the block, so the
        // following cycle can save its record.
        const testing::SystemCallFaultInjector failing(posix::SystemCall::rename, EIO, 0, 1, "/installed-record.json");
        EXPECT_EQ(site.outcomeOfCycle(), "SyncError.invalidState");
    }
    // The three files now tell the story: pending is still there, the store already has the second
    // release, and the record still names the first.
    ASSERT_TRUE(site.pending().has_value());
    EXPECT_EQ(site.storeSelection()->currentReleaseID, second.releaseID);
    EXPECT_EQ(site.record()->assignment, first.assignment(1));
    EXPECT_EQ(site.endpoints.acknowledgements().size(), 1u);

    // Reuse is reported because the pending record was committed first, after which the assignment
    // matches the installed record and nothing has to be installed.
    EXPECT_EQ(site.cycle(), (DeviceDownloadResult{
                                .state = "installed", .releaseID = second.releaseID, .generation = 2, .reused = true}));
    EXPECT_FALSE(fs::exists(site.layout.pending()));
    EXPECT_EQ(site.record(), (Installed{.assignment = second.assignment(2), .selection = *site.storeSelection()}));
    const auto acknowledgements = site.endpoints.acknowledgements();
    ASSERT_EQ(acknowledgements.size(), 2u);
    EXPECT_EQ(acknowledgements[1].releaseID, second.releaseID);
    // The second activation of this store. The value comes from the activation of the failed
    // cycle, so that activation was not repeated.
    EXPECT_EQ(acknowledgements[1].localGeneration, 2);
}

// Damages the record in three ways while the store stays as it is, and finally puts the original
// back.
TEST(ReceiveCycle, anInstalledRecordThatDisagreesWithTheStoreIsRefused) {
    ReceiverSite site;
    const PublishedRelease release = site.assign({0}, 1);
    ASSERT_EQ(site.cycle().state, "installed");
    const Installed installed = *site.record();

    // A store with a selection but no record is refused; the cycle does not treat the root as new
    // and install over it.
    fs::remove(site.layout.record());
    EXPECT_EQ(site.outcomeOfCycle(), "SyncError.invalidState");

    Installed older = installed;
    // The store is at generation 1, so the record claims an activation that the store has not
    // made.
    older.selection.generation = 2;
    site.writeRecord(older.toJson(), site.layout.record());
    EXPECT_EQ(site.outcomeOfCycle(), "SyncError.invalidState");

    JsonValue withoutSelection = installed.toJson();
    // A record that lacks a key fails while being read, and the JSON error comes out as it is, not
    // turned into a SyncError.
    withoutSelection.erase("selection");
    site.writeRecord(withoutSelection, site.layout.record());
    EXPECT_EQ(site.outcomeOfCycle(), "JsonError.missingKey");

    site.writeRecord(installed.toJson(), site.layout.record());
    // Restoring the record is enough to go on, so none of the refused cycles changed the store.
    EXPECT_EQ(site.cycle().reused, true);
}

// Runs two cycles on a clock moved by hand and adds up the byte ranges requested in both.
TEST(ReceiveCycle, aSpentTimeBudgetEndsACycleThatTheNextResumesWithoutFetchingAnythingTwice) {
    ReceiverSite site(2, 96000);
    const PublishedRelease release = site.assign({0, 1}, 1);
    ManualClock clock;
    // The budget runs out while the second asset's source is being fetched.
    const std::string lastServed = release.sourcePath(site.releases.hash(1));
    site.endpoints.observeFileRequests([&clock, lastServed](const testing::RecordedRequest& request) {
        // Spends the whole budget in one step at a known request, so the first cycle ends in the
        // middle of the release without any real waiting.
        if (request.path == lastServed) clock.advance(Receiver::budgetSeconds);
    });
    const std::optional<SyncError> spent = testing::syncErrorOf([&] { (void)site.cycle(clock); });
    ASSERT_TRUE(spent.has_value());
    EXPECT_EQ(spent->errorCase(), SyncError::Case::capacity);
    // Capacity is also the error for full download places and oversized manifests; this flag tells
    // an exhausted budget, which another cycle can resume from, apart from those.
    EXPECT_TRUE(spent->isBudgetExhausted());
    const std::size_t before = site.endpoints.fileRequests().size();

    // Removed before the resuming cycle, which may request the same path again and would then lose
    // its budget too.
    site.endpoints.observeFileRequests(nullptr);
    // The clock is not set back, so the budget must be measured from the start of each cycle.
    EXPECT_EQ(site.cycle(clock).releaseID, release.releaseID);

    // Every byte of every file was asked for exactly once over the two cycles.
    std::vector<ReleaseFileRequest> asked = site.endpoints.fileRequests();
    EXPECT_GT(asked.size(), before);
    std::map<std::string, std::int64_t> bytesAsked;
    for (const ReleaseFileRequest& request : asked) {
        ASSERT_TRUE(request.range.has_value());
        // The range reads "bytes=first-last" and its first number starts at position 6. Both ends
        // are included, hence the one added: "bytes=0-99" has its dash at position 7 and gives 99
        // - 0 + 1 = 100 bytes.
        const auto dash = request.range->find('-');
        bytesAsked[request.path] += std::stoll(request.range->substr(dash + 1)) -
                                    std::stoll(request.range->substr(6, dash - 6)) + 1;
    }
    // Sorting puts equal requests next to each other, which the following search relies on. Ranges
    // are ordered as text, not by number, and that is enough to find duplicates.
    std::sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) {
        return std::tie(a.path, *a.range) < std::tie(b.path, *b.range);
    });
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
    // The sums complete the duplicate check: a range that overlapped another without being equal
    // to it would push the total above the file's size.
    EXPECT_EQ(bytesAsked[release.manifestPath()], static_cast<std::int64_t>(release.manifest.size()));
    for (int index : {0, 1}) {
        const AssetManifest& asset = site.releases.asset(index).manifest;
        EXPECT_EQ(bytesAsked[release.sourcePath(asset.sourceSHA256)], asset.sourceBytes);
        EXPECT_EQ(bytesAsked[release.pcmPath(asset.sourceSHA256)], asset.pcmBytes);
    }
}

TEST(ReceiveCycle, cancellationEndsACycleAndLeavesTheRootForTheNext) {
    ReceiverSite site;
    const PublishedRelease release = site.assign({0, 1}, 1);
    CancelSource source;
    // Cancels at the first file request, when the root is bound but the release is not yet
    // complete.
    site.endpoints.observeFileRequests([&source](const testing::RecordedRequest&) { source.cancel(); });
    EXPECT_EQ(testing::outcomeOf([&] { (void)site.cycle(source.token()); }), "cancelled");
    // The observer refers to the local cancel source, and the next cycle is meant to run
    // undisturbed.
    site.endpoints.observeFileRequests(nullptr);
    EXPECT_EQ(site.cycle().releaseID, release.releaseID);
}

// Runs the real cycle as the worker's pass, once to success and once to a failure, on the same
// worker.
TEST(ReceiveCycle, theBackgroundDownloadWorkerRunsCyclesAsItsPasses) {
    ReceiverSite site;
    const PublishedRelease release = site.assign({0}, 3);
    const auto worker = AsyncDeviceDownload::make(site.credentialFile, site.layout.root, DeviceDownload::run);
    std::optional<DeviceDownloadOutcome> outcome;
    ASSERT_TRUE(worker->start());
    // The result is taken away from the worker when it is read, so the condition stores it in the
    // same step; asking once more after the wait might find nothing.
    ASSERT_TRUE(testing::eventually([&] { return (outcome = worker->takeResult()).has_value(); }));
    ASSERT_TRUE(outcome->isCompleted());
    EXPECT_EQ(outcome->result()->releaseID, release.releaseID);

    // A server refusing the poll is a failure that needs attention, reported as the outcome.
    site.endpoints.scriptAssignments({AssignmentAnswer::raw(testing::ScriptedReply::text(403, ""))});
    // The same worker is started again after its first result was taken. The release is already
    // installed, but the cycle has to poll before it can reuse it, and so it meets the 403.
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(testing::eventually([&] { return (outcome = worker->takeResult()).has_value(); }));
    EXPECT_EQ(outcome->failure(), DeviceDownloadFailure::Case::requiresAttention);
}

}  // namespace
}  // namespace sorvanti

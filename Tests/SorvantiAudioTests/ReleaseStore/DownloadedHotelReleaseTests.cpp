/*
 * Checks how a downloaded release gets from an inbox directory into the player's release store,
 * and how an installation that was cut short is recovered. An installation registers the release,
 * writes a pending record, activates the release, writes the publication receipt and finally
 * removes the pending record. A pending record that is left over is settled against the live
 * selection by the next installation. Installation pairs one store with one inbox; a typical test
 * fills the inbox, disturbs something, installs, and compares the outcome text and the files under
 * the store's root.
 */
#include <csignal>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures/DownloadInboxFixtures.h"
#include "ReleaseStoreTestSupport.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::DownloadInboxFixture;
using fixtures::InboxRelease;
using testing::outcomeOf;
using testing::StoreWithFixture;
using testing::treeOf;
using testing::writeTestFile;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// The player's store with an inbox beside it.
struct Installation {
    StoreWithFixture s;
    // Built from s.fixture, so it has to stay declared after s: members are initialised in the
    // order of their declaration.
    DownloadInboxFixture inbox{s.fixture, s.fixture.directory() / "inbox"};

    // Passes the selection that is live right now as the expected one, so a staleSelection from
    // here never means that the caller was behind.
    DownloadedHotelReleaseReceipt install() { return s.store->installDownloaded(inbox.request(), live()); }
    std::string outcome() {
        return outcomeOf([&] { (void)install(); });
    }
    std::optional<HotelReleaseSelection> live() const { return s.store->selection(); }
    // Gives nullopt when nothing was installed or a pending record exists. It throws when the
    // receipt no longer fits the live selection or the record file is not private.
    std::optional<DownloadedHotelReleaseReceipt> localReceipt() const {
        return s.store->downloadedReceipt(inbox.request());
    }
    // Exists from just before the activation until the receipt is written; found at rest, it marks
    // an installation that did not finish.
    fs::path pending() const { return s.root() / "downloaded-pending.json"; }
    fs::path publication() const { return s.root() / "downloaded-publication.json"; }
    // Record writes that were cut short leave their temporary files behind.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const std::string& name : testing::entriesOf(s.root())) {
            if (name.starts_with(".download-write-")) found.push_back(name);
        }
        return found;
    }
    // Builds the receipt a test expects: the inbox's fixed device and server, the assignment of
    // the release, and the given selection of the store.
    DownloadedHotelReleaseReceipt receiptOf(const InboxRelease& release, const HotelReleaseSelection& selection) const {
        return {DownloadInboxFixture::deviceID, DownloadInboxFixture::serverURL, release.assignment, selection};
    }
};

// The generation here belongs to the store's own selection and moves independently of the
// generation in an inbox assignment.
HotelReleaseSelection selectionOf(std::int64_t generation, const std::string& current,
                                  std::optional<std::string> previous = std::nullopt) {
    return {.schemaVersion = 1,
            .hotelID = testing::ReleaseFixture::hotelID,
            .generation = generation,
            .currentReleaseID = current,
            .previousReleaseID = std::move(previous)};
}

TEST(DownloadedHotelRelease, InstallsAppendsAndConfirms) {
    Installation i;
    EXPECT_EQ(i.localReceipt(), std::nullopt) << "nothing installed yet";
    const InboxRelease first = i.inbox.install(i.inbox.definition({0}), 3);
    const DownloadedHotelReleaseReceipt installed = i.install();
    // The inbox assigned generation 3, but the store's selection starts at 1. With the append
    // below the inbox goes to 4 and the store to 2.
    EXPECT_EQ(installed, i.receiptOf(first, selectionOf(1, first.assignment.releaseID)));
    EXPECT_EQ(i.live(), installed.selection);
    EXPECT_EQ(i.localReceipt(), installed);
    EXPECT_EQ(testing::readTestFile(i.publication()), installed.encoded());
    EXPECT_FALSE(fs::exists(i.pending()));
    EXPECT_TRUE(i.temporaries().empty());

    // The same inbox again: confirmed without writing anything.
    const auto before = treeOf(i.s.root());
    EXPECT_EQ(i.install(), installed);
    EXPECT_EQ(treeOf(i.s.root()), before);

    // An append: the pending record exists exactly between the two willActivate reports.
    const InboxRelease second = i.inbox.install(i.inbox.definition({0, 1}), 4);
    // Pairs each report with whether the pending record was on disk at that moment.
    std::vector<std::pair<HotelReleasePhase, bool>> reports;
    const DownloadedHotelReleaseReceipt appended = i.s.store->installDownloaded(
        i.inbox.request(), installed.selection,
        [&](HotelReleasePhase phase) { reports.emplace_back(phase, fs::exists(i.pending())); });
    EXPECT_EQ(appended, i.receiptOf(second, selectionOf(2, second.assignment.releaseID, first.assignment.releaseID)));
    EXPECT_EQ(i.localReceipt(), appended);
    std::vector<std::pair<HotelReleasePhase, bool>> activations;
    for (const auto& report : reports) {
        if (report.first == HotelReleasePhase::willActivate) activations.push_back(report);
    }
    // The first willActivate comes before the record is written and the second after it, so a stop
    // from the second one on leaves something to settle.
    EXPECT_EQ(activations, (std::vector<std::pair<HotelReleasePhase, bool>>{{HotelReleasePhase::willActivate, false},
                                                                            {HotelReleasePhase::willActivate, true}}));
    // The release files are published before there is a pending record, so a stop at that stage
    // leaves nothing to settle.
    EXPECT_TRUE(std::count(reports.begin(), reports.end(), std::pair{HotelReleasePhase::willPublish, false}) == 1);

    // A caller that believes another selection is live is refused.
    EXPECT_EQ(outcomeOf([&] { (void)i.s.store->installDownloaded(i.inbox.request(), installed.selection); }),
              "HotelReleaseError.staleSelection");
    // A rollback makes the receipt stale, and stops downloaded installations.
    (void)i.s.store->rollback(appended.selection);
    // The receipt names a selection that is no longer live, and this is an error, not an absent
    // receipt.
    EXPECT_EQ(outcomeOf([&] { (void)i.localReceipt(); }), "HotelReleaseError.staleSelection");
    // The caller's selection is up to date here; what no longer fits is the stored publication.
    EXPECT_EQ(i.outcome(), "HotelReleaseError.staleSelection");
}

TEST(DownloadedHotelRelease, InboxAgainstThePublication) {
    Installation i;
    (void)i.inbox.install(i.inbox.definition({0}), 5);
    const DownloadedHotelReleaseReceipt installed = i.install();
    const auto before = treeOf(i.s.root());

    // Generation 4 is below the published 5, so the inbox is behind the store.
    const InboxRelease older = i.inbox.install(i.inbox.definition({0, 1}), 4);
    EXPECT_EQ(i.outcome(), "HotelReleaseError.staleSelection");
    // Rewrites only the record, which now claims the published generation 5 for a release other
    // than the published one.
    i.inbox.writeRecord(DownloadedHotelAssignment{older.assignment.hotelID, 5, older.assignment.releaseID,
                                                  older.assignment.manifestBytes, 2},
                        older.selection);
    EXPECT_EQ(i.outcome(), "HotelReleaseError.invalidManifest") << "same generation, another release";
    EXPECT_EQ(treeOf(i.s.root()), before);
    EXPECT_EQ(i.localReceipt(), installed);
}

TEST(DownloadedHotelRelease, ANonAppendTargetIsRefusedAfterRegistration) {
    Installation i;
    (void)i.inbox.install(i.inbox.definition({0, 1}), 1);
    const DownloadedHotelReleaseReceipt installed = i.install();
    // The installed playlist is {0, 1}. The first two targets reorder and shorten it; the third
    // would be a proper append if the master gain had stayed the same.
    const struct {
        std::string name;
        LocalHotelProgramDefinition target;
    } cases[] = {
        {"reordered", i.inbox.definition({1, 0}, "r2")},
        {"playlist removed tracks", i.inbox.definition({0}, "r3")},
        {"master gain",
         [&] {
             LocalHotelProgramDefinition d = i.inbox.definition({0, 1, 2}, "r4");
             d.masterGain = 0.25;
             return d;
         }()},
    };
    for (const auto& c : cases) {
        // Generation 10 can serve for each round, because a refused target is not published and
        // the publication stays at generation 1.
        const InboxRelease target = i.inbox.install(c.target, 10);
        EXPECT_EQ(i.outcome(), "HotelReleaseHandoffError.unsupportedChange") << c.name;
        // The kind of change is judged only after registration, so the release directory remains,
        // while the selection, the receipt and the absence of a pending record are as before.
        EXPECT_TRUE(fs::exists(i.s.root() / "releases" / target.assignment.releaseID)) << c.name;
        EXPECT_EQ(i.live(), installed.selection) << c.name;
        EXPECT_FALSE(fs::exists(i.pending())) << c.name;
        EXPECT_EQ(i.localReceipt(), installed) << c.name;
    }
}

TEST(DownloadedHotelRelease, AReleaseAlreadyCurrentWithoutPublicationIsRecordedAsItIs) {
    Installation i;
    const InboxRelease release = i.inbox.install(i.inbox.definition({0}), 1);
    const std::vector<std::uint8_t> manifest(release.manifestBytes.begin(), release.manifestBytes.end());
    (void)i.s.store->registerPublishedManifest(manifest, i.s.fixture.assetStore());
    // Activating by the ordinary route leaves the release live without a receipt.
    const HotelReleaseSelection live = i.s.store->activate(release.assignment.releaseID, std::nullopt);
    // The receipt is written around the selection that is already live; a second activation would
    // have changed its generation.
    EXPECT_EQ(i.install(), i.receiptOf(release, live));
    EXPECT_EQ(i.live(), live);
}

TEST(DownloadedHotelRelease, RequestBoundaries) {
    const std::string device = DownloadInboxFixture::deviceID;
    const std::string server = DownloadInboxFixture::serverURL;
    // The leading slash counts, so the path is exactly `bytes` long.
    const auto pathOf = [](std::size_t bytes) { return fs::path("/" + std::string(bytes - 1, 'i')); };
    const struct {
        std::string name;
        fs::path inbox;
        std::string deviceID;
        std::string serverURL;
        std::string outcome;
    } cases[] = {
        {"inbox path of 16384 bytes", pathOf(16384), device, server, "ok"},
        {"inbox path of 16385 bytes", pathOf(16385), device, server, "HotelReleaseError.invalidIdentity"},
        {"no inbox path", fs::path(), device, server, "HotelReleaseError.invalidIdentity"},
        {"server URL of 2048 bytes", "/inbox", device, std::string(2048, 'u'), "ok"},
        {"no server URL", "/inbox", device, "", "HotelReleaseError.invalidIdentity"},
        {"server URL of 2049 bytes", "/inbox", device, std::string(2049, 'u'), "HotelReleaseError.invalidIdentity"},
        {"blank device", "/inbox", " ", server, "HotelReleaseError.invalidIdentity"},
        {"device of 129 bytes", "/inbox", std::string(129, 'd'), server, "HotelReleaseError.invalidIdentity"},
    };
    for (const auto& c : cases) {
        // Only the request object is built here, so its limits apply before an installation
        // begins.
        EXPECT_EQ(outcomeOf([&] { DownloadedHotelReleaseRequest request(c.inbox, c.deviceID, c.serverURL); }),
                  c.outcome)
            << c.name;
    }
    // The path is normalised: "." is dropped, "a/.." cancels out and the trailing slash goes.
    EXPECT_EQ(DownloadedHotelReleaseRequest("/srv/./a/../inbox/", device, server).inbox(), fs::path("/srv/inbox"));
}

TEST(DownloadedHotelRelease, InboxRefusalsTable) {
    using Assignment = DownloadedHotelAssignment;
    struct Case {
        std::string name;
        std::function<void(Installation&, const InboxRelease&)> change;
        std::string outcome;
    };
    // This helper and the next return a change that edits a copy of one half of the record and
    // writes it with the other half as it was, so that one value is wrong at a time. `change` is
    // captured by value because the returned function outlives the call.
    const auto assignment = [](std::function<void(Assignment&)> change) {
        return [change](Installation& i, const InboxRelease& release) {
            Assignment changed = release.assignment;
            change(changed);
            i.inbox.writeRecord(changed, release.selection);
        };
    };
    const auto selection = [](std::function<void(HotelReleaseSelection&)> change) {
        return [change](Installation& i, const InboxRelease& release) {
            HotelReleaseSelection changed = release.selection;
            change(changed);
            i.inbox.writeRecord(release.assignment, changed);
        };
    };
    // Writes all three identity values anew; each case using it passes one that differs from the
    // request.
    const auto identity = [](std::string device, std::string hotel, std::string server) {
        return [=](Installation& i, const InboxRelease&) { i.inbox.writeIdentity(device, hotel, server); };
    };
    const std::string device = DownloadInboxFixture::deviceID;
    const std::string server = DownloadInboxFixture::serverURL;
    const std::string hotel = testing::ReleaseFixture::hotelID;
    // A value outside its range gives invalidManifest; one that is in range but disagrees with the
    // stored manifest gives corruptRelease. A size of 16777216 passes the range check and then
    // fails against the real length, while 16777217 is refused by the range alone. Generations end
    // at 9223372036854775806, one below the largest value of the type.
    const std::vector<Case> cases = {
        {"as recorded", [](Installation&, const InboxRelease&) {}, "ok"},
        {"generation 9223372036854775806", assignment([](Assignment& a) { a.generation = largest - 1; }), "ok"},
        {"generation 0", assignment([](Assignment& a) { a.generation = 0; }), "HotelReleaseError.invalidManifest"},
        {"generation 9223372036854775807", assignment([](Assignment& a) { a.generation = largest; }),
         "HotelReleaseError.invalidManifest"},
        {"manifest of 0 bytes", assignment([](Assignment& a) { a.manifestBytes = 0; }),
         "HotelReleaseError.invalidManifest"},
        {"manifest of 16777216 bytes (the real one is smaller)",
         assignment([](Assignment& a) { a.manifestBytes = 16777216; }), "HotelReleaseError.corruptRelease"},
        {"manifest of 16777217 bytes", assignment([](Assignment& a) { a.manifestBytes = 16777217; }),
         "HotelReleaseError.invalidManifest"},
        {"manifest one byte short", assignment([](Assignment& a) { a.manifestBytes -= 1; }),
         "HotelReleaseError.corruptRelease"},
        {"program schema 1", assignment([](Assignment& a) { a.programSchema = 1; }),
         "HotelReleaseError.invalidManifest"},
        {"program schema 3", assignment([](Assignment& a) { a.programSchema = 3; }),
         "HotelReleaseError.invalidManifest"},
        {"upper-case release ID", assignment([](Assignment& a) { a.releaseID[0] = 'A'; }),
         "HotelReleaseError.invalidManifest"},
        {"assignment of another hotel", assignment([](Assignment& a) { a.hotelID = "hotel-osaka"; }),
         "HotelReleaseError.invalidManifest"},
        {"record selection of generation 0", selection([](HotelReleaseSelection& s) { s.generation = 0; }),
         "HotelReleaseError.invalidManifest"},
        {"record selection of another release",
         selection([](HotelReleaseSelection& s) { s.currentReleaseID = std::string(64, 'a'); }),
         "HotelReleaseError.invalidManifest"},
        {"record selection of another hotel", selection([](HotelReleaseSelection& s) { s.hotelID = "hotel-osaka"; }),
         "HotelReleaseError.invalidManifest"},
        {"record without selection",
         [](Installation& i, const InboxRelease& r) {
             // Without the selection key the JSON reader's own error reaches the caller, not a
             // HotelReleaseError.
             i.inbox.writeRecord(writeJson(JsonValue{{"assignment", r.assignment.toJson()}}));
         },
         "JsonError.missingKey"},
        {"identity of another device", identity("device-0002", hotel, server), "HotelReleaseError.foreignStore"},
        {"identity of another server", identity(device, hotel, server + "/"), "HotelReleaseError.foreignStore"},
        {"identity of another hotel", identity(device, "hotel-osaka", server), "HotelReleaseError.foreignStore"},
        {"group-writable inbox",
         [](Installation& i, const InboxRelease&) {
             fs::permissions(i.inbox.directory(), fs::perms::group_write, fs::perm_options::add);
         },
         "HotelReleaseError.unsafePath"},
        {"release directory is a link",
         [](Installation& i, const InboxRelease& r) {
             // The release can still be reached under its old name, but through a symbolic link,
             // and that is enough for a refusal.
             const fs::path release = i.inbox.releaseDirectory(r.assignment.releaseID);
             fs::rename(release, i.inbox.directory() / "moved");
             fs::create_directory_symlink(i.inbox.directory() / "moved", release);
         },
         "HotelReleaseError.unsafePath"},
        {"group-writable releases directory",
         [](Installation& i, const InboxRelease&) {
             fs::permissions(i.inbox.directory() / "installed" / "releases", fs::perms::group_write,
                             fs::perm_options::add);
         },
         "HotelReleaseError.unsafePath"},
        {"manifest changed after the record",
         [](Installation& i, const InboxRelease& r) {
             const fs::path manifest = i.inbox.releaseDirectory(r.assignment.releaseID) / "manifest.json";
             std::string bytes = r.manifestBytes;
             // The length stays the same, so the size in the record still fits and only the
             // content gives the change away.
             bytes.back() = ' ';
             fs::remove(manifest);
             writeTestFile(manifest, bytes);
         },
         "HotelReleaseError.corruptRelease"},
        {"programme of schema version 1",
         [](Installation& i, const InboxRelease&) { (void)i.inbox.install(i.s.fixture.definition({0}), 1); },
         "HotelReleaseError.invalidManifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i;
        const InboxRelease release = i.inbox.install(i.inbox.definition({0}), 1);
        c.change(i, release);
        // Taken after the change, so that the comparison shows the effect of the installation
        // alone.
        const auto before = treeOf(i.s.root());
        EXPECT_EQ(i.outcome(), c.outcome);
        if (c.outcome != "ok") {
            EXPECT_EQ(treeOf(i.s.root()), before) << "the player's store is untouched";
        }
    }
}

TEST(DownloadedHotelRelease, RecordsThatAreNotPrivateStopEverything) {
    const struct {
        std::string name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"group-writable",
         [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); }},
        {"second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "second-link"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i;
        (void)i.inbox.install(i.inbox.definition({0}), 1);
        (void)i.install();
        (void)i.inbox.install(i.inbox.definition({0, 1}), 2);
        // A newer append already waits in the inbox, so an installation that went through would
        // have changed the store. The record's content is left as it was; its permissions or its
        // link count decide.
        c.change(i.publication());
        const auto before = treeOf(i.s.root());
        EXPECT_EQ(i.outcome(), "HotelReleaseError.unsafePath");
        EXPECT_EQ(outcomeOf([&] { (void)i.localReceipt(); }), "HotelReleaseError.unsafePath");
        EXPECT_EQ(treeOf(i.s.root()), before);
    }
}

// Pending records written by hand: how the next installation settles them.
TEST(DownloadedHotelRelease, PendingRecordsSettleAgainstTheLiveSelection) {
    // Forms the record an interrupted installation leaves behind. With no expected selection the
    // key is left out, which says that nothing was live before.
    const auto pendingJSON = [](const InboxRelease& release, const std::optional<HotelReleaseSelection>& expected,
                                const std::string& device = DownloadInboxFixture::deviceID) {
        JsonValue record{{"deviceID", device},
                         {"serverURL", DownloadInboxFixture::serverURL},
                         {"assignment", release.assignment.toJson()}};
        if (expected) record["expected"] = expected->toJson();
        return writeJson(record);
    };
    struct Case {
        std::string name;
        // Brings the store into the state of the case and writes the pending record.
        std::function<void(Installation&, const InboxRelease&)> setup;
        std::string outcome;
        // True when the installation refuses to settle the record and leaves it in place, so that
        // the next run meets it again.
        bool pendingRemains = false;
    };
    // Builds a store that stopped between activation and receipt: the release is registered and
    // activated on top of what is live, and the pending record is there, but no receipt is
    // written.
    const auto activated = [&](std::function<std::string(Installation&, const InboxRelease&)> record) {
        return [=](Installation& i, const InboxRelease& r) {
            const std::string json = record(i, r);
            const std::vector<std::uint8_t> bytes(r.manifestBytes.begin(), r.manifestBytes.end());
            (void)i.s.store->registerPublishedManifest(bytes, i.s.fixture.assetStore());
            (void)i.s.store->activate(r.assignment.releaseID, i.live());
            writeTestFile(i.pending(), json);
        };
    };
    // A record counts as carried out when the live selection is what activating its release on the
    // expected selection gives. If the live selection is still the expected one, the installation
    // is simply made again. A record that fits neither is refused.
    const std::vector<Case> cases = {
        {"first activation took effect", activated([&](auto&, auto& r) { return pendingJSON(r, std::nullopt); }), "ok"},
        {"activation from generation 1 took effect",
         [&](Installation& i, const InboxRelease& r) {
             const std::string base = i.s.publish({2}, "base");
             // The base becomes generation 1 and the record expects exactly that, so the
             // activation that follows, generation 2 with the base as previous release, is the one
             // the record announced.
             const HotelReleaseSelection expected = i.s.store->activate(base, std::nullopt);
             activated([&](auto&, auto&) { return pendingJSON(r, expected); })(i, r);
         },
         "ok"},
        {"activation never happened",
         [&](Installation& i, const InboxRelease& r) { writeTestFile(i.pending(), pendingJSON(r, std::nullopt)); },
         "ok"},
        {"no expected selection but generation 2",
         [&](Installation& i, const InboxRelease& r) {
             // The record says that nothing was live, so its activation would have been generation
             // 1. The base took that number, the release is live as generation 2, and the two do
             // not fit although the release is the same.
             const std::string base = i.s.publish({2}, "base");
             (void)i.s.store->activate(base, std::nullopt);
             activated([&](auto&, auto&) { return pendingJSON(r, std::nullopt); })(i, r);
         },
         "HotelReleaseError.staleSelection", true},
        {"another device",
         [&](Installation& i, const InboxRelease& r) {
             // The store is still empty here as in "activation never happened"; the foreign device
             // alone turns ok into a refusal.
             writeTestFile(i.pending(), pendingJSON(r, std::nullopt, "device-0002"));
         },
         "HotelReleaseError.foreignStore", true},
        {"expected selection of generation 9223372036854775807",
         [&](Installation& i, const InboxRelease& r) {
             // No generation can follow 9223372036854775807 without overflowing, so it is refused
             // as an expected selection.
             writeTestFile(i.pending(), pendingJSON(r, selectionOf(largest, std::string(64, 'a'))));
         },
         "HotelReleaseError.invalidSelection", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation i;
        const InboxRelease release = i.inbox.install(i.inbox.definition({0}), 1);
        c.setup(i, release);
        EXPECT_EQ(i.localReceipt(), std::nullopt) << "nothing is told while pending";
        EXPECT_EQ(i.outcome(), c.outcome);
        EXPECT_EQ(fs::exists(i.pending()), c.pendingRemains);
        // The refused cases end here, since they leave no receipt to compare.
        if (c.outcome != "ok") continue;
        const std::optional<DownloadedHotelReleaseReceipt> receipt = i.localReceipt();
        ASSERT_TRUE(receipt.has_value());
        EXPECT_EQ(receipt->assignment, release.assignment);
        EXPECT_EQ(receipt->selection, i.live());
        EXPECT_EQ(i.live()->currentReleaseID, release.assignment.releaseID);
    }
}

// Where an installation of an append can be cut short, and how it is cut: a failing call of the
// file layer (the process lives on) or SIGKILL of the process at that call.
enum class Cut { fault, kill };
// The cut comes at a system call of kind `call` whose path ends in pathSuffix. The two flags say
// what the store must look like afterwards: whether the pending record is there and whether the
// new release is live.
struct CutPoint {
    std::string name;
    posix::SystemCall call;
    std::string pathSuffix;
    bool pendingLeft;
    bool activated;
};

// Runs an installation that stops at `point`. A killed installation runs in a child process
// with its own store, so the parent's store is closed around it.
void installCutShort(Installation& i, const CutPoint& point, Cut cut) {
    // Compares only the end of the path, because the directory in front of it differs from run to
    // run. For a rename this is the name the file is to receive.
    const auto matches = [point](posix::SystemCall call, std::string_view path) {
        return call == point.call && path.ends_with(point.pathSuffix);
    };
    if (cut == Cut::fault) {
        // The hook is asked before the call takes place: a nonzero result makes it fail with that
        // error, and zero lets it go ahead. The hook ends with this block, so the retry in the
        // test runs undisturbed.
        const testing::ScopedSystemCallHook hook(
            [matches](posix::SystemCall call, std::string_view path) { return matches(call, path) ? EIO : 0; });
        EXPECT_NE(i.outcome(), "ok");
        return;
    }
    // A directory can be open in only one store at a time; with the parent's still open, the child
    // would get alreadyOpen and never reach the point.
    i.s.store.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the parent's calls are not affected. SIGKILL leaves no chance for
        // cleanup: no destructor runs and no temporary file is removed.
        posix::setSystemCallHook([matches](posix::SystemCall call, std::string_view path) {
            if (matches(call, path)) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        // If the installation gets through without meeting the call, the child leaves by _exit, so
        // that it neither returns into the test runner nor runs the parent's exit handlers.
        HotelReleaseStore store(i.s.root(), testing::ReleaseFixture::hotelID, testing::ReleaseFixture::roomyLimits());
        (void)store.installDownloaded(i.inbox.request(), store.selection());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended with status 0 was not signalled and fails here, so a point that no longer
    // matches a call cannot go unnoticed.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the installer passed the point";
    // The caller goes on using the store, which was closed for the child.
    i.s.reopen();
}

TEST(DownloadedHotelRelease, InstallationsCutShortAreSettledOrRetried) {
    // The rename onto current.json is the activation itself. Stopping at it leaves the old release
    // live with a pending record; stopping at either later point leaves the new release live, and
    // the pending record is still there as well.
    const std::vector<CutPoint> points = {
        {"before the pending record", posix::SystemCall::rename, "/downloaded-pending.json", false, false},
        {"after the pending record", posix::SystemCall::rename, "/current.json", true, false},
        {"after activation, before the receipt", posix::SystemCall::rename, "/downloaded-publication.json", true, true},
        {"after the receipt, before removal", posix::SystemCall::unlink, "/downloaded-pending.json", true, true},
    };
    for (const Cut cut : {Cut::fault, Cut::kill}) {
        for (const CutPoint& point : points) {
            SCOPED_TRACE(point.name + (cut == Cut::fault ? " (fault)" : " (killed)"));
            Installation i;
            const InboxRelease first = i.inbox.install(i.inbox.definition({0}), 1);
            const DownloadedHotelReleaseReceipt installed = i.install();
            const InboxRelease second = i.inbox.install(i.inbox.definition({0, 1}), 2);
            installCutShort(i, point, cut);
            // A failed ASSERT in installCutShort only leaves that function, possibly with the
            // store still closed, so the test has to stop before it uses the store.
            if (::testing::Test::HasFatalFailure()) return;

            EXPECT_EQ(fs::exists(i.pending()), point.pendingLeft);
            EXPECT_EQ(i.live()->currentReleaseID,
                      point.activated ? second.assignment.releaseID : first.assignment.releaseID);
            // A receipt is told only when nothing is pending; until then the old one holds.
            if (point.pendingLeft) {
                EXPECT_EQ(i.localReceipt(), std::nullopt);
            } else {
                EXPECT_EQ(i.localReceipt(), installed);
            }
            // A process that lives on removes its temporary file after the failed call. A killed
            // one cannot, so nothing is claimed for that case.
            if (cut == Cut::fault) {
                EXPECT_TRUE(i.temporaries().empty());
            }

            // The next run, as the player makes it: read the selection, install against it.
            const DownloadedHotelReleaseReceipt settled = i.install();
            // The selection is generation 2 wherever the first run stopped: an activation that had
            // already happened is not repeated, which would have raised it to 3.
            const DownloadedHotelReleaseReceipt expected =
                i.receiptOf(second, selectionOf(2, second.assignment.releaseID, first.assignment.releaseID));
            EXPECT_EQ(settled, expected);
            EXPECT_EQ(i.live(), expected.selection);
            EXPECT_FALSE(fs::exists(i.pending()));
            EXPECT_EQ(testing::readTestFile(i.publication()), expected.encoded());
            EXPECT_EQ(i.localReceipt(), expected);
            EXPECT_EQ(i.install(), expected) << "and once more: confirmed";
        }
    }
}

}  // namespace
}  // namespace sorvanti

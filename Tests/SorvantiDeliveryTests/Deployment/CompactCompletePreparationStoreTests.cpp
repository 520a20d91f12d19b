// The preparation store's opening, binding, lock, consistency check and selection reading.
#include <gtest/gtest.h>

#include "PreparationStoreSite.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::readTestFile;
using testing::writeTestFile;

// Checks how a preparation store guards its directory, by planting files there and comparing what
// the store throws with an expected name. The fixture holds one site, whose directory, scratch
// space and identity the tests share and change. An open binds the directory to an identity, and
// later opens and operations are judged against that binding. Only one store can hold the
// directory at a time, so a test that wants to reopen it must first close or destroy the store it
// has.
const std::string anchor(64, 'a');
const std::string releaseA(64, '1');
const std::string releaseB(64, '2');

struct PreparationStoreTest : ::testing::Test {
    testing::PreparationStoreSite site;

    // The store is a temporary inside the lambda, so a successful open has already released its
    // lock when this returns. Called while a test still holds a store, it reports busy instead.
    std::string openOutcome(const std::string& hotelID, const std::string& deviceID, const std::string& serverURL,
                            const std::optional<std::string>& trustAnchor = std::nullopt) {
        return outcomeOf([&] { CompactCompletePreparationStore(site.directory, hotelID, deviceID, serverURL, trustAnchor); });
    }
    // Reads the site's identity at the time of the call, so a test that changes the trust anchor
    // reopens with the new one.
    std::string openOutcome() {
        return openOutcome(site.identity.hotelID, site.identity.deviceID, site.identity.serverURL,
                           site.identity.trustAnchorSHA256);
    }
    // Writes a selection document as the store would, with `change` applied first.
    void writeSelection(const CompactCompletePreparationStore& store,
                        const std::function<void(CompactPreparationSelection&)>& change = {}) {
        // The hash comes from the open store, so the selection belongs to its identity. No version
        // of releaseA is created: the document can be read as a selection, but preparing it fails.
        CompactPreparationSelection selection{.identitySHA256 = store.identityHash(), .localRevision = 1,
                                              .releaseID = releaseA};
        if (change) change(selection);
        // Removing a missing file is no error, so the first call works too. The document is then a
        // new file, without the links or mode of the one before.
        fs::remove(site.directory / "selected-preparation.json");
        writeTestFile(site.directory / "selected-preparation.json", writeJson(selection.toJson()));
    }
};

TEST_F(PreparationStoreTest, aNewDirectoryIsBoundOnceWithTheExactBindingDocument) {
    for (const std::optional<std::string>& trustAnchor : {std::optional<std::string>{}, std::optional(anchor)}) {
        SCOPED_TRACE(trustAnchor ? "with anchor" : "without anchor");
        // The second round has another identity, which a directory still bound by the first would
        // refuse.
        fs::remove_all(site.directory);
        site.identity.trustAnchorSHA256 = trustAnchor;
        auto store = site.open();
        const std::string anchorKey = trustAnchor ? ",\"trustAnchorSHA256\":\"" + anchor + "\"" : "";
        // Compares bytes, not parsed values: keys stand in sorted order without spaces, and a
        // missing anchor leaves its key out instead of writing null.
        EXPECT_EQ(readTestFile(site.directory / "preparation-store.json"),
                  "{\"identity\":{\"deviceID\":\"device-1\",\"hotelID\":\"hotel-tokyo\","
                  "\"serverURL\":\"https://sync.example.com:8443\"" +
                      anchorKey + "},\"purpose\":\"compact-complete-preparation-only\",\"schemaVersion\":1}");
        // The listing is exact, so it also shows that the binding's save left no temporary and
        // that a new store has no selection document.
        EXPECT_EQ(posix::listDirectory(site.directory),
                  (std::vector<std::string>{"preparation-store.json", "staging", "versions", "writer.lock"}));
        // The hash covers the encoded identity alone, not the purpose and schema version that
        // surround it in the binding.
        EXPECT_EQ(store->identityHash(),
                  HotelReleaseFiles::hash(delivery::encoded(site.identity.toJson())));
        EXPECT_EQ(store->selection(), std::nullopt);
        const std::string binding = readTestFile(site.directory / "preparation-store.json");
        // Without this the store would still hold the lock and the reopening would end as busy.
        store.reset();
        EXPECT_EQ(openOutcome(), "ok");
        EXPECT_EQ(readTestFile(site.directory / "preparation-store.json"), binding) << "written once";
    }
}

TEST_F(PreparationStoreTest, opensOnlyADirectoryOfItsOwnNamesBoundToTheSameIdentity) {
    // Has the form a save gives its temporaries, prefix and upper-case UUID. The lower-case case
    // below differs only in the letters' case and already counts as foreign.
    const std::string temporary = std::string(delivery::temporaryPrefix) + UUID::random().uppercaseString();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string outcome;
    };
    // What a directory without a binding may contain and still be taken over: nothing, the lock
    // file, or a save's leftover. Even an empty "versions" is refused, since it suggests a store
    // whose binding is lost.
    const std::vector<Case> cases{
        {"empty", [](const fs::path&) {}, "ok"},
        {"only writer.lock", [](const fs::path& d) { writeTestFile(d / "writer.lock", ""); }, "ok"},
        // A binding write killed before its rename.
        {"leftover save temporary",
         [&](const fs::path& d) {
             writeTestFile(d / "writer.lock", "");
             writeTestFile(d / temporary, "{\"partial");
         },
         "ok"},
        {"foreign file", [](const fs::path& d) { writeTestFile(d / "notes.txt", "x"); }, "CompactPreparationFailure.foreignStore"},
        {"temporary of a lower-case UUID",
         [](const fs::path& d) { writeTestFile(d / (".write-" + UUID::random().lowercaseString()), ""); },
         "CompactPreparationFailure.foreignStore"},
        {"versions without binding", [](const fs::path& d) { posix::createPrivateDirectory(d / "versions"); },
         "CompactPreparationFailure.foreignStore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site.directory);
        posix::createPrivateDirectory(site.directory);
        c.prepare(site.directory);
        EXPECT_EQ(openOutcome(), c.outcome);
        if (c.outcome == "ok") {
            // For the leftover case this also proves the removal: the temporary would show up as a
            // fifth name.
            EXPECT_EQ(posix::listDirectory(site.directory),
                      (std::vector<std::string>{"preparation-store.json", "staging", "versions", "writer.lock"}));
        }
    }
}

TEST_F(PreparationStoreTest, aBoundStoreRefusesAnotherIdentityAndForeignEntries) {
    site.open().reset();
    // A reference, so the anchor assigned to the site further down is seen through it as well. The
    // calls below therefore pass the anchor explicitly or leave it out.
    const Identity& id = site.identity;
    // An anchor offered to a store bound without one is a different identity; the second half
    // checks the reverse, a store bound with an anchor and opened without it.
    EXPECT_EQ(openOutcome(id.hotelID, id.deviceID, id.serverURL, anchor), "CompactPreparationFailure.foreignStore");
    EXPECT_EQ(openOutcome(id.hotelID, "device-2", id.serverURL), "CompactPreparationFailure.foreignStore");
    EXPECT_EQ(openOutcome(id.hotelID, id.deviceID, "https://sync.example.com"), "CompactPreparationFailure.foreignStore");

    // An existing binding is not rewritten for a new anchor, so the directory has to go before the
    // site can be bound again.
    fs::remove_all(site.directory);
    site.identity.trustAnchorSHA256 = anchor;
    site.open().reset();
    EXPECT_EQ(openOutcome(id.hotelID, id.deviceID, id.serverURL), "CompactPreparationFailure.foreignStore");
    EXPECT_EQ(openOutcome(id.hotelID, id.deviceID, id.serverURL, std::string(64, 'b')),
              "CompactPreparationFailure.foreignStore");
    EXPECT_EQ(openOutcome(), "ok");

    writeTestFile(site.directory / ".DS_Store", "");
    EXPECT_EQ(openOutcome(), "CompactPreparationFailure.foreignStore");
    fs::remove(site.directory / ".DS_Store");

    // A binding that is no private file, or missing beside the store's directories.
    fs::permissions(site.directory / "preparation-store.json", fs::perms::group_read, fs::perm_options::add);
    // The content is still right; the group's read permission alone makes the file unacceptable,
    // and the error differs from that of a foreign store.
    EXPECT_EQ(openOutcome(), "SyncError.invalidState");
    // This leaves "staging", "versions" and "writer.lock". The store refuses them and does not
    // write a new binding around data whose owner is unknown.
    fs::remove(site.directory / "preparation-store.json");
    EXPECT_EQ(openOutcome(), "CompactPreparationFailure.foreignStore");
}

TEST_F(PreparationStoreTest, refusesMalformedIdentitiesBeforeTouchingAnything) {
    const Identity& id = site.identity;
    struct Case {
        std::string hotelID, deviceID, serverURL;
        std::optional<std::string> anchor;
        std::string outcome;
    };
    const std::string invalid = "SyncError.invalidInput";
    // Each row changes one part of a valid identity. Pairs mark the limits: 100 characters of
    // hotel ID pass and 101 fail. The long URL has 25 + 2030 = 2055 characters. The plain http row
    // with port and path shows that these are allowed, while a query, a fragment, a user name or
    // an upper-case scheme is not.
    const std::vector<Case> cases{
        {std::string(101, 'h'), id.deviceID, id.serverURL, {}, invalid},
        {std::string(100, 'h'), id.deviceID, id.serverURL, {}, "ok"},
        {"Hotel-tokyo", id.deviceID, id.serverURL, {}, invalid},
        {id.hotelID, "", id.serverURL, {}, invalid},
        {id.hotelID, "device_1", id.serverURL, {}, invalid},
        {id.hotelID, id.deviceID, "https://sync.example.com/?a=1", {}, invalid},
        {id.hotelID, id.deviceID, "https://sync.example.com/#top", {}, invalid},
        {id.hotelID, id.deviceID, "https://user@sync.example.com", {}, invalid},
        {id.hotelID, id.deviceID, "ftp://sync.example.com", {}, invalid},
        {id.hotelID, id.deviceID, "HTTPS://sync.example.com", {}, invalid},
        {id.hotelID, id.deviceID, "https://", {}, invalid},
        {id.hotelID, id.deviceID, "https://sync.example.com/" + std::string(2030, 'p'), {}, invalid},
        {id.hotelID, id.deviceID, "http://192.0.2.7:8080/sorvanti/api", {}, "ok"},
        {id.hotelID, id.deviceID, id.serverURL, std::string(64, 'A'), invalid},
        {id.hotelID, id.deviceID, id.serverURL, std::string(63, 'a'), invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hotelID.substr(0, 12) + " " + c.deviceID + " " + c.serverURL.substr(0, 40));
        // The directory must be absent before each open, or its existence afterwards would prove
        // nothing.
        fs::remove_all(site.directory);
        EXPECT_EQ(openOutcome(c.hotelID, c.deviceID, c.serverURL, c.anchor), c.outcome);
        // A refused identity must not even create the directory; an accepted one does.
        EXPECT_EQ(fs::exists(site.directory), c.outcome == "ok");
    }
}

TEST_F(PreparationStoreTest, oneOpenStorePerDirectoryAndNothingAfterClose) {
    auto first = site.open();
    EXPECT_EQ(openOutcome(), "CompactPreparationFailure.busy");
    first->close();
    // Closing twice must be harmless, as an explicit close is followed by the destructor.
    first->close();
    EXPECT_EQ(outcomeOf([&] { (void)first->selection(); }), "CompactPreparationFailure.closed");
    EXPECT_EQ(outcomeOf([&] { (void)first->prepareSelected(0); }), "CompactPreparationFailure.closed");
    // The first object still exists here, so it was close() that released the lock, not
    // destruction.
    auto second = site.open();
    EXPECT_EQ(second->selection(), std::nullopt);
    second.reset();  // destruction releases the lock too
    EXPECT_EQ(openOutcome(), "ok");
}

TEST_F(PreparationStoreTest, theConsistencyCheckRunsOnEveryOperation) {
    auto store = site.open();
    // The braces evaluate the four calls in this order. On a sound store the arguments would fail
    // for other reasons, such as no selection to prepare, so four equal errors show that the check
    // runs before the arguments are looked at.
    const auto operations = [&] {
        return std::vector<std::string>{
            outcomeOf([&] { (void)store->selection(); }),
            outcomeOf([&] { (void)store->prepareSelected(0); }),
            outcomeOf([&] { (void)store->selectRetained(releaseA, 0); }),
            outcomeOf([&] { (void)store->pin(site.scratch / "no-inbox", releaseA, 0); }),
        };
    };
    const std::vector<std::string> capacity(4, "SyncError.capacity");

    // Indexes 0 to 32 make 33 entries, one above the limit. Removing "0" leaves 32, which is
    // enough for reading a selection but not for a pin, which needs an entry of its own.
    for (int index = 0; index < 33; ++index) posix::createPrivateDirectory(site.directory / "staging" / std::to_string(index));
    EXPECT_EQ(operations(), capacity) << "33 staging entries";
    fs::remove(site.directory / "staging" / "0");
    EXPECT_EQ(outcomeOf([&] { (void)store->selection(); }), "ok") << "32 staging entries";
    // No room for a working directory.
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(site.inbox(7).root, site.inbox(7).releaseID, 0); }), "SyncError.capacity");
    // Empties "staging" so that the next refusal can only come from "versions". The directory
    // itself must be there again, because the store is still open.
    fs::remove_all(site.directory / "staging");
    posix::createPrivateDirectory(site.directory / "staging");

    posix::createPrivateDirectory(site.directory / "versions" / "not-a-release");
    EXPECT_EQ(operations(), capacity) << "a foreign name in versions";
    fs::remove(site.directory / "versions" / "not-a-release");

    // Planted after the opening, so the names at the top level are checked on each operation too,
    // and with a different error from the overfull directories.
    writeTestFile(site.directory / "extra", "");
    EXPECT_EQ(operations(), std::vector<std::string>(4, "CompactPreparationFailure.foreignStore"));
}

TEST_F(PreparationStoreTest, readsOnlyValidSelectionDocuments) {
    auto store = site.open();
    const fs::path file = site.directory / "selected-preparation.json";
    writeSelection(*store);
    // The unchanged document is accepted, so each refusal below is due to the one field its case
    // changes.
    EXPECT_EQ(store->selection()->releaseID, releaseA);

    struct Case {
        const char* name;
        std::function<void(CompactPreparationSelection&)> change;
    };
    const std::vector<Case> broken{
        {"revision 0", [](auto& s) { s.localRevision = 0; }},
        {"previous equal to release", [](auto& s) { s.previousReleaseID = s.releaseID; }},
        {"another identity", [](auto& s) { s.identitySHA256 = std::string(64, 'f'); }},
        {"schema 2", [](auto& s) { s.schemaVersion = 2; }},
        {"upper-case release", [](auto& s) { s.releaseID = std::string(64, 'A'); }},
        {"malformed previous", [](auto& s) { s.previousReleaseID = "abc"; }},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.name);
        writeSelection(*store, c.change);
        EXPECT_EQ(outcomeOf([&] { (void)store->selection(); }), "CompactPreparationFailure.invalidSelection");
    }

    fs::remove(file);
    // A test for existence that follows links would find nothing here and report no selection. The
    // store must see the link itself and refuse it.
    fs::create_symlink(site.scratch / "missing", file);
    EXPECT_EQ(outcomeOf([&] { (void)store->selection(); }), "SyncError.invalidState") << "dangling link";
    fs::remove(file);
    writeSelection(*store);
    // The document is valid again; its second name is the only reason for the refusal, since the
    // content could be changed through the other path.
    fs::create_hard_link(file, site.scratch / "second-name");
    EXPECT_EQ(outcomeOf([&] { (void)store->selection(); }), "SyncError.invalidState") << "two links";
    fs::remove(site.scratch / "second-name");
    fs::remove(file);
    writeTestFile(file, "{}");
    // A plain private file gets as far as parsing, and the parser's own error comes through
    // instead of invalidSelection.
    EXPECT_EQ(outcomeOf([&] { (void)store->selection(); }), "JsonError.missingKey");
}

TEST_F(PreparationStoreTest, theExpectedRevisionMustNameTheCurrentSelection) {
    auto store = site.open();
    // A negative revision is bad input. Zero stands for no selection, so it matches the empty
    // store, which then has nothing to prepare; 1 names a selection that does not exist and is
    // stale.
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(-1); }), "SyncError.invalidInput");
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(0); }), "CompactPreparationFailure.invalidSelection");
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(1); }), "CompactPreparationFailure.staleSelection");
    // With revision 1 stored, both 0 and 2 are stale. For releaseB the revision is judged first,
    // although no such release is retained.
    writeSelection(*store);
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(0); }), "CompactPreparationFailure.staleSelection");
    EXPECT_EQ(outcomeOf([&] { (void)store->selectRetained(releaseB, 2); }), "CompactPreparationFailure.staleSelection");
    // Revision 1 names the selection; its version is simply not there.
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(1); }), "SyncError.invalidInput");

}

}  // namespace
}  // namespace sorvanti

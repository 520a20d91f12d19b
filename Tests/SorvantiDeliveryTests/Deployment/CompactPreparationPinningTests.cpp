// Pinning a release from an inbox into the preparation store, reselection, the uncertain
// outcomes after the final renames, and the store's limits.
#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Fixtures/ScopedWorkerPool.h"
#include "PreparationStoreSite.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Phase = CompactPreparationPhase;
using testing::outcomeOf;
using testing::readTestFile;
using testing::writeTestFile;

// Runs pins and reselections against a store in a site directory and judges them by the returned
// selection, the reported phases and the entries left in "versions", "staging" and
// "selected-preparation.json". The fixture's recorder notes a phase and then calls a hook, so a
// test can change files or throw at an exact point of a running pin. A pin passes the revision it
// believes is current, 0 for a store without a selection, and a successful change of selection
// adds one. The last test stands apart from the fixture and compares whole stores made with
// different worker counts.
struct PinningTest : ::testing::Test {
    testing::PreparationStoreSite site;
    // Members are initialised in the order they are declared, so the site has to stay above the
    // store and the inbox reference, which are both made from it.
    std::unique_ptr<CompactCompletePreparationStore> store = site.open();
    // Tests go on using this reference after asking the site for inboxes 8 and 9, so the site must
    // not move an inbox it has already handed out.
    const testing::PreparationStoreSite::Inbox& a = site.inbox(7);
    std::vector<Phase> phases;
    // Runs at each phase after it was recorded.
    std::function<void(Phase)> atPhase;

    // The callback captures the fixture itself, so it sees whichever hook is set when a phase
    // arrives, not the one set when the callback was made.
    CompactPreparationProgress recorder() {
        return [this](Phase phase) {
            // Recorded before the hook runs, so a phase whose hook throws is still the last entry.
            // There is no lock here: the store has to report phases one at a time, even when
            // several workers copy.
            phases.push_back(phase);
            if (atPhase) atPhase(phase);
        };
    }
    // Clears the record first, so the phases describe the latest pin alone. Tests that call
    // selectRetained with the recorder have to clear it themselves.
    CompactPreparationSelection pin(const testing::PreparationStoreSite::Inbox& inbox, std::int64_t revision) {
        phases.clear();
        return store->pin(inbox.root, inbox.releaseID, revision, recorder());
    }
    // Gives the failure of a pin as text that tests can compare; the selection of a successful pin
    // is dropped.
    std::string pinOutcome(const testing::PreparationStoreSite::Inbox& inbox, std::int64_t revision) {
        return outcomeOf([&] { (void)pin(inbox, revision); });
    }
    std::vector<std::string> entries(const std::string& name) const {
        return posix::listDirectory(site.directory / name);
    }
    // The inbox's MP3 sources: the paths below its release tree.
    std::vector<std::string> mp3sOf(const testing::PreparationStoreSite::Inbox& inbox) const {
        const JsonObjectReader manifest =
            JsonObjectReader::parse(readTestFile(inbox.root / "prepared" / inbox.releaseID / "manifest.json"));
        std::vector<std::string> paths;
        for (const JsonValueReader& file : manifest.array("files")) {
            const std::string path = file.object().string("path");
            // Paths keep the manifest's order, so front() names the same file on each call for an
            // unchanged inbox.
            if (path.ends_with("/source.mp3")) paths.push_back(path);
        }
        return paths;
    }
    // The copying phases of a pin of the inbox: one per 256 KiB piece of every listed file.
    std::vector<Phase> copyingOf(const testing::PreparationStoreSite::Inbox& inbox) const {
        const JsonObjectReader manifest =
            JsonObjectReader::parse(readTestFile(inbox.root / "prepared" / inbox.releaseID / "manifest.json"));
        std::vector<Phase> copying;
        for (const JsonValueReader& file : manifest.array("files")) {
            const std::int64_t bytes = file.object().int64("bytes");
            // Adding 262143 rounds the division up: 262144 bytes give 1 piece, 262145 give 2, and
            // an empty file gives 0, so it adds no copying phase.
            copying.insert(copying.end(), static_cast<std::size_t>((bytes + 262143) / 262144), Phase::copying);
        }
        return copying;
    }
};

TEST_F(PinningTest, theFirstPinPublishesAndSelectsWithRevisionOne) {
    const CompactPreparationSelection selection = pin(a, 0);

    // Verification is reported three times: for the inbox before copying, for the working copy
    // before the publishing rename, and for the published version before it is selected.
    std::vector<Phase> expected{Phase::verifying};
    const std::vector<Phase> copying = copyingOf(a);
    expected.insert(expected.end(), copying.begin(), copying.end());
    expected.insert(expected.end(), {Phase::verifying, Phase::willPublish, Phase::didPublish, Phase::verifying,
                                     Phase::willSelect, Phase::didSelect});
    EXPECT_EQ(phases, expected);
    EXPECT_EQ(selection, (CompactPreparationSelection{.identitySHA256 = store->identityHash(), .localRevision = 1,
                                                      .releaseID = a.releaseID}));
    // Compared as exact text, which fixes the order of the keys and the lack of spaces. A first
    // selection has no predecessor, so the key for the previous release is absent.
    EXPECT_EQ(readTestFile(site.directory / "selected-preparation.json"),
              "{\"identitySHA256\":\"" + store->identityHash() +
                  "\",\"localRevision\":1,\"purpose\":\"compact-complete-preparation-only\",\"releaseID\":\"" +
                  a.releaseID + "\",\"schemaVersion\":1}");
    EXPECT_EQ(entries("versions"), std::vector<std::string>{a.releaseID});
    EXPECT_TRUE(entries("staging").empty());
    EXPECT_EQ(posix::listDirectory(site.directory / "versions" / a.releaseID),
              (std::vector<std::string>{"compact-complete-identity.json", "prepared", "prepared-record.json"}));
    EXPECT_EQ(readTestFile(site.directory / "versions" / a.releaseID / "prepared-record.json"),
              readTestFile(a.root / "prepared-record.json"));

    // The inbox's verification decodes every MP3; the copy's and the version's take its results.
    const std::int64_t sources = static_cast<std::int64_t>(mp3sOf(a).size());
    // With no MP3s both counts below would be 0 and the comparison would show nothing about reuse.
    // With 3 sources, for example, it expects 3 decoded and 6 reused, 3 for the copy and 3 for the
    // version.
    ASSERT_GT(sources, 1);
    using Counts = CompactCompletePreparationStore::DecodeCounts;
    EXPECT_EQ(store->lastDecodeCounts(), (Counts{.decoded = sources, .reused = 2 * sources}));

    // The argument is the revision the caller expects to be selected. The load reads the version
    // inside the store, not the inbox, and starts without results from the pin.
    const SelectedCompactPreparation prepared = store->prepareSelected(1);
    EXPECT_EQ(prepared.selection, selection);
    EXPECT_EQ(prepared.inbox, site.directory / "versions" / a.releaseID);
    EXPECT_EQ(prepared.release.releaseID(), a.releaseID);
    EXPECT_EQ(store->lastDecodeCounts(), (Counts{.decoded = sources, .reused = 0})) << "on its own, all decoded";
}

TEST_F(PinningTest, aCopyChangedBeforeItsVerificationFailsThePinAsBefore) {
    // One byte of an MP3 flips in the working copy once it is complete; its size stays.
    const std::string mp3 = mp3sOf(a).front();
    // The counter lives in the stored closure and so survives from phase to phase. The first
    // verification is the inbox's; the second is the working copy's, reported before that copy is
    // read.
    atPhase = [&, verifications = 0](Phase phase) mutable {
        if (phase != Phase::verifying || ++verifications != 2) return;
        const std::vector<std::string> working = entries("staging");
        // A failed assertion here leaves only the hook, not the test, but it still keeps
        // working[0] from being read out of an empty list.
        ASSERT_EQ(working.size(), 1u);
        const fs::path copy = site.directory / "staging" / working[0] / "prepared" / a.releaseID / mp3;
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(1000);
        const char byte = static_cast<char>(file.get());
        // A file stream needs a seek between reading and writing, and the read has moved the
        // position to 1001, so this returns to the same byte.
        file.seekp(1000);
        // Flipping the lowest bit gives a different byte whatever the old value was. The stream
        // closes when the hook returns, so the change is written out before verification goes on.
        file.put(static_cast<char>(byte ^ 0x01));
    };
    EXPECT_EQ(pinOutcome(a, 0), "HotelReleaseError.corruptRelease");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::verifying), 2);
    EXPECT_EQ(phases.back(), Phase::verifying);
    EXPECT_TRUE(entries("versions").empty());
    EXPECT_TRUE(entries("staging").empty());
    EXPECT_EQ(store->selection(), std::nullopt);

    atPhase = nullptr;
    EXPECT_EQ(pin(a, 0).localRevision, 1) << "the inbox itself was never touched";
}

TEST_F(PinningTest, pinningTheSelectedReleaseAgainWritesNothing) {
    const CompactPreparationSelection first = pin(a, 0);
    // The file's status is compared instead of its text, because writing the same selection again
    // would leave equal text.
    const posix::FileStatus before = *posix::lstatPath(site.directory / "selected-preparation.json");
    EXPECT_EQ(pin(a, 1), first);
    // One verification is for the inbox and one for the version. No copying or selecting phase
    // appears, since the release is both published and selected.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::verifying, Phase::verifying}));
    const auto sources = static_cast<std::int64_t>(mp3sOf(a).size());
    EXPECT_EQ(store->lastDecodeCounts(),
              (CompactCompletePreparationStore::DecodeCounts{.decoded = sources, .reused = sources}))
        << "the inbox is verified in full first; the version takes its decodes";
    EXPECT_EQ(*posix::lstatPath(site.directory / "selected-preparation.json"), before);
    EXPECT_TRUE(entries("staging").empty());
}

TEST_F(PinningTest, reselectionMovesTheRevisionForwardAndNamesThePredecessor) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    (void)pin(a, 0);
    const CompactPreparationSelection second = pin(b, 1);
    EXPECT_EQ(second.localRevision, 2);
    EXPECT_EQ(second.previousReleaseID, a.releaseID);

    phases.clear();
    // Takes no inbox: the release comes from the retained versions. That is why there is a single
    // verification and why its MP3s are decoded afresh.
    const CompactPreparationSelection third = store->selectRetained(a.releaseID, 2, recorder());
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::verifying, Phase::willSelect, Phase::didSelect}));
    EXPECT_EQ(store->lastDecodeCounts(), (CompactCompletePreparationStore::DecodeCounts{
                                             .decoded = static_cast<std::int64_t>(mp3sOf(a).size()), .reused = 0}));
    EXPECT_EQ(third.localRevision, 3);
    EXPECT_EQ(third.releaseID, a.releaseID);
    EXPECT_EQ(third.previousReleaseID, b.releaseID);

    phases.clear();
    // Selecting what is already selected returns the same selection, so the revision stays 3 and
    // the predecessor stays B instead of becoming A itself. The version is verified all the same.
    EXPECT_EQ(store->selectRetained(a.releaseID, 3, recorder()), third);
    EXPECT_EQ(phases, std::vector<Phase>{Phase::verifying});
    // The first name has the form of a release ID but no version carries it, the second is too
    // short; both count as bad input. The third call names a retained release, but passes revision
    // 2 when 3 is current.
    EXPECT_EQ(outcomeOf([&] { (void)store->selectRetained(std::string(64, 'c'), 3); }), "SyncError.invalidInput");
    EXPECT_EQ(outcomeOf([&] { (void)store->selectRetained("c", 3); }), "SyncError.invalidInput");
    EXPECT_EQ(outcomeOf([&] { (void)store->selectRetained(b.releaseID, 2); }), "CompactPreparationFailure.staleSelection");
    EXPECT_EQ(entries("versions").size(), 2u);
    EXPECT_TRUE(entries("staging").empty());
}

TEST_F(PinningTest, aStaleRevisionFailsBeforeTheInboxIsRead) {
    // The store is empty, so its current revision is 0. Passing 1 is reported as stale although
    // the inbox does not exist, which shows the order of the checks; passing 0 gets past that
    // check and fails on the missing directory.
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(site.scratch / "no-such-inbox", a.releaseID, 1); }),
              "CompactPreparationFailure.staleSelection");
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(site.scratch / "no-such-inbox", a.releaseID, 0); }),
              "SyncError.invalidInput");
    (void)pin(a, 0);
    // After one pin the current revision is 1, so a caller that is behind (0) and one that is
    // ahead (2) are both refused.
    EXPECT_EQ(pinOutcome(a, 0), "CompactPreparationFailure.staleSelection");
    EXPECT_EQ(pinOutcome(a, 2), "CompactPreparationFailure.staleSelection");
    // Holds the phases of the last call only, since pinOutcome clears the record each time. Not
    // even the first verification was reported.
    EXPECT_TRUE(phases.empty());
}

TEST_F(PinningTest, anInboxThatIsNotTheNamedReleaseOrNotThisDeviceIsRefused) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(a.root, b.releaseID, 0); }), "SyncError.staleAssignment");
    // The ID keeps its length and starts with a capital letter. It is refused for its form, with
    // another error than the well-formed ID of a release the inbox does not hold.
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(a.root, "A" + a.releaseID.substr(1), 0); }), "SyncError.invalidInput");

    const fs::path identity = b.root / "compact-complete-identity.json";
    const std::string original = readTestFile(identity);
    Identity other = site.identity;
    // Only the anchor differs from the site's identity, so the refusal can be put down to that
    // field.
    other.trustAnchorSHA256 = std::string(64, 'e');
    fs::remove(identity);
    writeTestFile(identity, writeJson(other.toJson()));
    EXPECT_EQ(pinOutcome(b, 0), "SyncError.invalidState") << "another anchor";
    fs::remove(identity);
    // The bytes are the original ones again and only the mode differs: 0640 lets the group read
    // the file.
    writeTestFile(identity, original, 0640);
    EXPECT_EQ(pinOutcome(b, 0), "SyncError.invalidState") << "not private";
    fs::remove(identity);
    EXPECT_EQ(pinOutcome(b, 0), "SyncError.invalidInput") << "missing";
    writeTestFile(identity, original);
    EXPECT_TRUE(entries("versions").empty());
    EXPECT_EQ(store->selection(), std::nullopt);
}

// A published release is selected only from an inbox that holds it, intact.
TEST_F(PinningTest, aPinOfAPublishedReleaseVerifiesTheInboxFirst) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    (void)pin(a, 0);
    (void)pin(b, 1);
    // Kept as the baseline: the two refused pins below must leave the selection exactly like this.
    const std::optional<CompactPreparationSelection> selected = store->selection();
    ASSERT_TRUE(selected.has_value());
    ASSERT_EQ(selected->releaseID, b.releaseID);
    ASSERT_EQ(selected->localRevision, 2);

    // Revision 2 is current and A is already published in the store, so only the content of the
    // inbox can cause this refusal.
    EXPECT_EQ(outcomeOf([&] { (void)store->pin(b.root, a.releaseID, 2); }), "SyncError.staleAssignment")
        << "the inbox holds B";
    EXPECT_EQ(store->selection(), selected);

    // One byte of an MP3 of A's inbox flipped, its size kept.
    const fs::path mp3 = a.root / "prepared" / a.releaseID / mp3sOf(a).front();
    const std::string original = readTestFile(mp3);
    std::string flipped = original;
    flipped[1000] = static_cast<char>(flipped[1000] ^ 0x01);
    fs::remove(mp3);
    writeTestFile(mp3, flipped);
    // A's version in the store is intact and could be selected, yet the pin fails because the
    // inbox it was given is damaged.
    EXPECT_EQ(pinOutcome(a, 2), "HotelReleaseError.corruptRelease");
    EXPECT_EQ(store->selection(), selected);

    fs::remove(mp3);
    writeTestFile(mp3, original);
    // With the inbox whole again the same call succeeds and moves the revision from 2 to 3.
    EXPECT_EQ(pin(a, 2).localRevision, 3);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::copying), 0) << "only selected";
    EXPECT_TRUE(entries("staging").empty());
}

TEST_F(PinningTest, anInboxChangedBeforeTheRenameLeavesNothingBehind) {
    atPhase = [&](Phase phase) {
        // This phase comes after the copy was verified and before it is renamed into "versions",
        // the last point at which a changed inbox can still stop the publication.
        if (phase != Phase::willPublish) return;
        const std::string record = readTestFile(a.root / "prepared-record.json");
        fs::remove(a.root / "prepared-record.json");
        // A trailing space leaves the JSON values as they were, so the refusal cannot come from a
        // different offer.
        writeTestFile(a.root / "prepared-record.json", record + " ");
    };
    EXPECT_EQ(pinOutcome(a, 0), "CompactPreparationFailure.staleSelection");
    EXPECT_TRUE(entries("versions").empty());
    EXPECT_TRUE(entries("staging").empty());
    EXPECT_EQ(store->selection(), std::nullopt);
}

TEST_F(PinningTest, aSelectionChangedBeforeARenameIsStale) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    (void)pin(a, 0);
    const std::string selected = readTestFile(site.directory / "selected-preparation.json");
    // Another writer's selection appears while this one waits at the given phase.
    for (const Phase at : {Phase::willPublish, Phase::willSelect}) {
        SCOPED_TRACE(phaseName(at));
        // Replaced in each round, so it acts at that round's phase only. At willPublish B is not
        // in "versions" yet; at willSelect it already is.
        atPhase = [&](Phase phase) {
            if (phase != at) return;
            CompactPreparationSelection other = *store->selection();
            // The other selection still names A, with revision 6 in place of the 1 this pin
            // started from. The changed revision is enough to make the pin stale.
            other.localRevision += 5;
            fs::remove(site.directory / "selected-preparation.json");
            writeTestFile(site.directory / "selected-preparation.json", writeJson(other.toJson()));
        };
        EXPECT_EQ(pinOutcome(b, 1), "CompactPreparationFailure.staleSelection");
        EXPECT_TRUE(entries("staging").empty());
        // Puts revision 1 back, because the next round passes 1 again and would otherwise be
        // refused before it reached its phase.
        fs::remove(site.directory / "selected-preparation.json");
        writeTestFile(site.directory / "selected-preparation.json", selected);
    }
    EXPECT_EQ(entries("versions").size(), 2u) << "the second round published B before its selection went stale";
}

TEST_F(PinningTest, aSourceFileOfAnotherSizeFailsTheCopy) {
    const JsonObjectReader manifest =
        JsonObjectReader::parse(readTestFile(a.root / "prepared" / a.releaseID / "manifest.json"));
    const std::vector<JsonValueReader> files = manifest.array("files");
    // The first file grows after its first piece was read; the last one before it is reached.
    for (const std::string& path : {files.front().object().string("path"), files.back().object().string("path")}) {
        SCOPED_TRACE(path);
        const fs::path source = a.root / "prepared" / a.releaseID / path;
        const auto size = fs::file_size(source);
        // Waits for the first copying phase, by which time the inbox has passed its verification,
        // so the copy itself has to notice the change. The flag limits the growth to one byte per
        // round.
        atPhase = [&, done = false](Phase phase) mutable {
            if (phase != Phase::copying || done) return;
            done = true;
            // In place: the copy has the file open already.
            std::ofstream(source, std::ios::binary | std::ios::app) << 'x';
        };
        EXPECT_EQ(pinOutcome(a, 0), "SyncError.integrity");
        EXPECT_TRUE(entries("versions").empty());
        EXPECT_TRUE(entries("staging").empty());
        // Cuts off the appended byte, which restores the original content, so the next round fails
        // because of its own file and not this one.
        fs::resize_file(source, size);
    }
}

TEST_F(PinningTest, aProgressFailureWhileFilesAreCopiedSideBySideEndsThePinWithIt) {
    // Eight workers let copies run at the same time, so the failure arrives while others may still
    // be under way.
    const testing::ScopedWorkerPool pool(8);
    atPhase = [&, reports = 0](Phase phase) mutable {
        // Thrown at the second copying report, before any rename, so the caller gets the
        // cancellation itself and not one of the uncertain outcomes.
        if (phase == Phase::copying && ++reports == 2) throw CancellationError();
    };
    EXPECT_EQ(pinOutcome(a, 0), "cancelled");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::copying), 2) << "nothing reported after the failure";
    EXPECT_EQ(phases.back(), Phase::copying);
    EXPECT_TRUE(entries("versions").empty());
    EXPECT_TRUE(entries("staging").empty()) << "the copies still running ended before the removal";
    atPhase = nullptr;
    EXPECT_EQ(pin(a, 0).localRevision, 1);
}

TEST_F(PinningTest, failuresAfterTheRenamesAreUncertainAndTheStoreShowsTheOutcome) {
    // By this phase the version is in place, so the exception cannot undo the publication. The
    // store replaces it with a failure that names the release.
    atPhase = [](Phase phase) {
        if (phase == Phase::didPublish) throw std::runtime_error("interrupted");
    };
    try {
        (void)pin(a, 0);
        FAIL() << "no failure";
    } catch (const CompactPreparationFailure& failure) {
        EXPECT_EQ(failure.errorCase(), CompactPreparationFailure::Case::publicationUncertain);
        EXPECT_EQ(failure.releaseID(), a.releaseID);
        EXPECT_EQ(failure.describe(), "publicationUncertain(" + a.releaseID + ")");
    }
    // The version stays although the pin threw, while the selection was never reached. The
    // revision is therefore still 0, which the second pin passes.
    EXPECT_EQ(entries("versions"), std::vector<std::string>{a.releaseID});
    EXPECT_EQ(store->selection(), std::nullopt);

    atPhase = [](Phase phase) {
        if (phase == Phase::didSelect) throw std::runtime_error("interrupted");
    };
    try {
        (void)pin(a, 0);
        FAIL() << "no failure";
    } catch (const CompactPreparationFailure& failure) {
        // The rename of the selection has happened, so the failure carries the selection that was
        // written.
        EXPECT_EQ(failure.errorCase(), CompactPreparationFailure::Case::selectionUncertain);
        ASSERT_TRUE(failure.selection().has_value());
        EXPECT_EQ(failure.selection()->releaseID, a.releaseID);
        EXPECT_EQ(failure.selection()->localRevision, 1);
        // A caller left in doubt can settle it by reading the store, which here shows the very
        // selection the failure carries.
        EXPECT_EQ(store->selection(), failure.selection());
    }
    EXPECT_EQ(phases.front(), Phase::verifying);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::copying), 0) << "the version was published already";
    EXPECT_TRUE(entries("staging").empty());
    EXPECT_EQ(store->prepareSelected(1).release.releaseID(), a.releaseID);
}

TEST_F(PinningTest, aVersionWithEntriesOfADownloadRootIsNotLoaded) {
    (void)pin(a, 0);
    const fs::path version = site.directory / "versions" / a.releaseID;
    for (const char* extra : {"downloads", "sync.lock"}) {
        SCOPED_TRACE(extra);
        // Compared through a string_view, since comparing the two character pointers would compare
        // addresses and not text.
        if (std::string_view(extra) == "downloads") {
            posix::createPrivateDirectory(version / extra);
        } else {
            writeTestFile(version / extra, "");
        }
        EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(1); }), "SyncError.integrity");
        // Removed in each round so that the next extra entry is tested alone; the load after the
        // loop shows that nothing else had made the version unusable.
        fs::remove(version / extra);
    }
    EXPECT_EQ(outcomeOf([&] { (void)store->prepareSelected(1); }), "ok");
}

TEST_F(PinningTest, thirtyTwoVersionsRefuseANewPinButNotAReselection) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    const testing::PreparationStoreSite::Inbox& c = site.inbox(9);
    (void)pin(a, 0);
    (void)pin(b, 1);
    // Names of releases are all the store checks of the versions it does not load.
    for (int index = 0; index < 30; ++index) {
        // 62 letters and two hex digits make the 64 characters of a release ID, from "00" for
        // index 0 to "1d" for index 29. With A and B that makes 32 versions.
        std::string name(62, 'd');
        name += "0123456789abcdef"[index / 16];
        name += "0123456789abcdef"[index % 16];
        posix::createPrivateDirectory(site.directory / "versions" / name);
    }
    ASSERT_EQ(entries("versions").size(), 32u);
    // Revision 2 is current, so the refusal comes from the limit and not from a stale selection.
    EXPECT_EQ(pinOutcome(c, 2), "SyncError.capacity");
    EXPECT_EQ(entries("staging").size(), 0u);
    // Needs no new entry in "versions", so the limit does not apply, and the revision goes on from
    // 2 to 3.
    EXPECT_EQ(store->selectRetained(a.releaseID, 2).localRevision, 3);
    EXPECT_EQ(pin(b, 3).localRevision, 4) << "a published release is only selected";
}

TEST_F(PinningTest, theLargestRevisionCannotBeFollowed) {
    const testing::PreparationStoreSite::Inbox& b = site.inbox(8);
    (void)pin(a, 0);
    (void)pin(b, 1);
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    CompactPreparationSelection last = *store->selection();
    // Written into the file by hand, as no test could pin often enough to reach it.
    last.localRevision = largest;
    fs::remove(site.directory / "selected-preparation.json");
    writeTestFile(site.directory / "selected-preparation.json", writeJson(last.toJson()));
    // Moving to A would need a revision one above the largest 64-bit value, so it is refused
    // instead of overflowing.
    EXPECT_EQ(outcomeOf([&] { (void)store->selectRetained(a.releaseID, largest); }), "SyncError.capacity");
    // B is already selected and needs no new revision, so this succeeds even at the limit and
    // returns the selection unchanged.
    EXPECT_EQ(store->selectRetained(b.releaseID, largest), last);
}

// The store a pin leaves, every file with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        // Keys are relative paths, so stores in different directories can be compared, and the map
        // makes the order of the walk irrelevant. Directories are skipped: an extra empty one
        // would go unnoticed.
        if (entry.is_regular_file()) files.emplace(fs::relative(entry.path(), directory).string(), readTestFile(entry.path()));
    }
    return files;
}

TEST(PinningWorkers, aPinWithOneWorkerOrManyLeavesTheSameStore) {
    std::optional<std::map<std::string, std::string>> sequential;
    std::optional<CompactCompletePreparationStore::DecodeCounts> sequentialCounts;
    // One worker comes first, because the first round supplies the result the second is compared
    // with.
    for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        testing::ScopedWorkerPool pool(workers);
        // A new site for each round makes both pins start from an empty store. The comparison
        // relies on the site giving the same identity and inbox each time, since the selection
        // file contains the identity hash and the release ID.
        testing::PreparationStoreSite site;
        const testing::PreparationStoreSite::Inbox& inbox = site.inbox(7);
        const std::unique_ptr<CompactCompletePreparationStore> store = site.open();
        EXPECT_EQ(store->pin(inbox.root, inbox.releaseID, 0).localRevision, 1);
        const std::map<std::string, std::string> files = filesBelow(site.directory);
        if (!sequential) {
            sequential = files;
            sequentialCounts = store->lastDecodeCounts();
            continue;
        }
        EXPECT_EQ(files, *sequential);
        // The decode counts must match as well: sharing results between verifications may not
        // depend on how many workers run.
        EXPECT_EQ(store->lastDecodeCounts(), *sequentialCounts);
    }
}

}  // namespace
}  // namespace sorvanti

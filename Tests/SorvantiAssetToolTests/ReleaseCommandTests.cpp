/*
 * Runs AssetTool::release in this process on request documents and compares the result it prints
 * with the release store it leaves on disk. A ReleaseRequestSite builds the requests. An append
 * names the selection that an earlier run printed, so the generations in a test chain from one run
 * to the next. Refusals are compared as outcome strings, mostly followed by a look at the
 * selection to show that it did not move. The store admits one holder at a time, so a store that a
 * test opens itself has to be destroyed before the tool runs or site.selection() is called.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AssetToolTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudioTests/ReleaseStore/ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

using testing::outcomeOf;
using testing::ReleaseRequestSite;
using testing::releaseResultOf;
using testing::treeOf;

const std::string& hotel = fixtures::ReleaseFixture::hotelID;

// The caller holds the store for as long as the returned object lives. Used as a temporary it is
// released at the end of the full expression, and a named one needs a scope of its own before the
// next release.
HotelReleaseStore openStore(const ReleaseRequestSite& site) {
    return HotelReleaseStore(site.store(), hotel, HotelReleaseLimits::standard());
}

// A request that already took effect: printed again as `earlier` said, but reused, and the store
// left as it was, file for file.
void expectRepeatChangesNothing(ReleaseRequestSite& site, const JsonValue& request, const ReleaseResult& earlier) {
    // Taken before the repeat, so that files added, removed or rewritten by it show up as a
    // difference.
    const auto tree = treeOf(site.store());
    ReleaseResult again = releaseResultOf(site.release(request));
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(treeOf(site.store()), tree);
    // "reused" is the one field that may differ. Levelling it lets a single comparison cover the
    // selection, release ID, asset count and deviceApplied.
    again.reused = earlier.reused;
    EXPECT_EQ(again, earlier);
}

TEST(AssetToolRelease, InitializeTwiceReportsTheSameSelectionReused) {
    ReleaseRequestSite site;
    // Both runs get the same JSON, but site.release writes it to a new numbered file each time, so
    // the repeat has to be recognised by what it asks for and not by its path.
    const JsonValue request = site.initializeRequest(site.definition({0, 1}));

    const std::string first = site.release(request);
    const ReleaseResult made = releaseResultOf(first);
    // The release ID is not known beforehand, so the selection is checked against the ID printed
    // next to it: both have to name the same release.
    EXPECT_EQ(made.selection, (HotelReleaseSelection{.schemaVersion = 1,
                                                     .hotelID = hotel,
                                                     .generation = 1,
                                                     .currentReleaseID = made.releaseID,
                                                     .previousReleaseID = std::nullopt}));
    EXPECT_EQ(made.assetCount, 2);
    EXPECT_FALSE(made.reused);
    EXPECT_FALSE(made.deviceApplied);
    // With no previous release the key is left out of the printed document altogether, not written
    // as null.
    EXPECT_FALSE(JsonObjectReader::parse(first).object("selection").contains("previousReleaseID"));
    // The tool closed the store: the player's own open succeeds and sees what was printed.
    EXPECT_EQ(site.selection(), made.selection);
    // The temporary store lives until the comparison is done and is closed again before the repeat
    // below.
    EXPECT_EQ(openStore(site).loadCurrent()->manifest().program, site.definition({0, 1}));

    expectRepeatChangesNothing(site, request, made);
}

// "initialize" only accepts a selection that an identical earlier run left: generation 1, no
// previous release, its own release current.
TEST(AssetToolRelease, InitializeRefusesAStoreThatHasMovedOn) {
    // Each setup leaves a store on which initialize with tracks {0, 1} has to fail: the first has
    // the wrong release current, the second the right release but with a history behind it.
    const std::vector<std::pair<std::string, std::function<void(ReleaseRequestSite&, HotelReleaseStore&)>>> setups = {
        {"another release selected",
         [](ReleaseRequestSite& site, HotelReleaseStore& store) {
             const auto other = store.registerRelease(site.definition({2}, "other"), site.fixture.assetStore());
             // The second argument is the selection the activation builds on, and std::nullopt
             // stands for a store that has none yet.
             store.activate(other.releaseID, std::nullopt);
         }},
        {"the same release at generation 2",
         [](ReleaseRequestSite& site, HotelReleaseStore& store) {
             const auto other = store.registerRelease(site.definition({2}, "other"), site.fixture.assetStore());
             const auto same = store.registerRelease(site.definition({0, 1}), site.fixture.assetStore());
             // The inner activation runs first and makes generation 1 with "other". The selection
             // it returns is the base of the outer one, which ends at generation 2 with the
             // requested release current and "other" as previous.
             store.activate(same.releaseID, store.activate(other.releaseID, std::nullopt));
         }},
    };
    for (const auto& [name, setup] : setups) {
        ReleaseRequestSite site;
        {
            // The scope closes the store before the tool runs. Still held, it would make the
            // release fail with alreadyOpen instead of staleSelection.
            HotelReleaseStore store = openStore(site);
            setup(site, store);
        }
        const std::optional<HotelReleaseSelection> before = site.selection();
        EXPECT_EQ(outcomeOf([&] { site.release(site.initializeRequest(site.definition({0, 1}))); }),
                  "HotelReleaseError.staleSelection")
            << name;
        EXPECT_EQ(site.selection(), before) << name;
    }
}

TEST(AssetToolRelease, AppendActivatesOnceAndARepeatWritesNothing) {
    ReleaseRequestSite site;
    const ReleaseResult first = releaseResultOf(site.release(site.initializeRequest(site.definition({0, 1}))));
    // The request keeps naming generation 1 as its base. When it is repeated the store is at
    // generation 2, so the tool has to recognise the selection as this request's own result.
    const JsonValue request = site.appendRequest(first.selection, {2});

    const ReleaseResult appended = releaseResultOf(site.release(request));
    EXPECT_EQ(appended.selection, (HotelReleaseSelection{.schemaVersion = 1,
                                                         .hotelID = hotel,
                                                         .generation = 2,
                                                         .currentReleaseID = appended.releaseID,
                                                         .previousReleaseID = first.releaseID}));
    EXPECT_EQ(appended.assetCount, 3);
    EXPECT_FALSE(appended.reused);
    // Copies the programme out, so that it outlives the temporary store, which is closed at the
    // end of this statement.
    const LocalHotelProgramDefinition program = openStore(site).loadCurrent()->manifest().program;
    // The new track goes behind the two that were there, whose order is kept.
    EXPECT_EQ(program.playlists.at(0).sourceHashes,
              (std::vector<std::string>{site.fixture.hash(0), site.fixture.hash(1), site.fixture.hash(2)}));

    expectRepeatChangesNothing(site, request, appended);
}

// Tracks the playlist holds already: the current release stays selected, no generation is spent.
TEST(AssetToolRelease, AppendOfTracksAlreadyThereKeepsTheSelection) {
    ReleaseRequestSite site;
    const ReleaseResult first = releaseResultOf(site.release(site.initializeRequest(site.definition({0, 1}))));
    // The tool has not seen this request before, yet it has to answer like a repeat of the
    // initialisation: generation 1, two assets, reused. The indices are reversed to show that the
    // order of tracks already present does not matter.
    expectRepeatChangesNothing(site, site.appendRequest(first.selection, {1, 0}), first);
}

TEST(AssetToolRelease, AppendOnAnythingButItsBaseOrItsOwnResultIsStale) {
    ReleaseRequestSite site;
    const ReleaseResult first = releaseResultOf(site.release(site.initializeRequest(site.definition({0}))));
    // The store is now at generation 2 with tracks {0, 1}, while first.selection still names
    // generation 1.
    const ReleaseResult second = releaseResultOf(site.release(site.appendRequest(first.selection, {1})));

    // One generation ahead, previous release right, but another programme than this addition makes.
    EXPECT_EQ(outcomeOf([&] { site.release(site.appendRequest(first.selection, {2})); }),
              "HotelReleaseError.staleSelection");
    // The same track is accepted once the request names the current selection, so the refusal
    // above was due to the base and not to the track.
    const ReleaseResult third = releaseResultOf(site.release(site.appendRequest(second.selection, {2})));
    EXPECT_EQ(third.selection.generation, 3);
    // The first addition again, now two generations behind.
    EXPECT_EQ(outcomeOf([&] { site.release(site.appendRequest(first.selection, {1})); }),
              "HotelReleaseError.staleSelection");
    EXPECT_EQ(site.selection(), third.selection);

    // Rolled back and forward again: the previous release and the programme match, but two more
    // activations happened since this addition was made.
    ReleaseRequestSite cycled;
    const ReleaseResult base = releaseResultOf(cycled.release(cycled.initializeRequest(cycled.definition({0}))));
    const JsonValue addition = cycled.appendRequest(base.selection, {1});
    const ReleaseResult added = releaseResultOf(cycled.release(addition));
    {
        HotelReleaseStore store = openStore(cycled);
        // rollback returns the selection it made, which the activation takes as its base. The
        // added release is current again afterwards, only at a later generation.
        store.activate(added.releaseID, store.rollback(added.selection));
    }
    // Secures the premise of the next check: the previous release matches the request's base, so
    // the refusal has to come from the generation.
    ASSERT_EQ(cycled.selection()->previousReleaseID, base.releaseID);
    EXPECT_EQ(outcomeOf([&] { cycled.release(addition); }), "HotelReleaseError.staleSelection");

    // A store that never had a selection.
    ReleaseRequestSite empty;
    // The expected selection comes from the first site, so it is well formed and names the same
    // hotel; only this store has nothing to match it.
    EXPECT_EQ(outcomeOf([&] { empty.release(empty.appendRequest(first.selection, {1})); }),
              "HotelReleaseError.staleSelection");
    EXPECT_EQ(empty.selection(), std::nullopt);
}

// Each change spoils an otherwise valid request; none may touch the selection.
TEST(AssetToolRelease, MalformedRequestsAreRefused) {
    ReleaseRequestSite site;
    const ReleaseResult first = releaseResultOf(site.release(site.initializeRequest(site.definition({0}))));
    // Revision "r2" is not the release installed above, so even unspoiled this request would be
    // stale here. The outcomes expected below therefore also show that the document is checked
    // before it is compared with the selection.
    const JsonValue initialize = site.initializeRequest(site.definition({0}, "r2"));
    const JsonValue append = site.appendRequest(first.selection, {1});
    struct Case {
        std::string name;
        // Refers to one of the two documents above, which have to outlive the list of cases.
        const JsonValue& base;
        std::function<void(JsonValue&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"unknown operation", initialize, [](JsonValue& r) { r["operation"] = "Initialize"; },
         "HotelReleaseError.invalidManifest"},
        {"no definition", initialize, [](JsonValue& r) { r.erase("definition"); }, "HotelReleaseError.invalidManifest"},
        {"null definition", initialize, [](JsonValue& r) { r["definition"] = nullptr; },
         "HotelReleaseError.invalidManifest"},
        {"definition version 1", initialize,
         [](JsonValue& r) {
             r["definition"]["schemaVersion"] = 1;
             // Goes together with the version, so that the refusal does not depend on a version 1
             // programme carrying normalization.
             r["definition"]["playlists"][0].erase("normalization");
         },
         "HotelReleaseError.invalidManifest"},
        {"no hotel", initialize, [](JsonValue& r) { r.erase("hotelID"); }, "JsonError.missingKey"},
        {"store path a number", initialize, [](JsonValue& r) { r["releaseStore"] = 5; }, "JsonError.wrongType"},
        {"no addition", append, [](JsonValue& r) { r.erase("addition"); }, "HotelReleaseError.invalidManifest"},
        {"no expected selection", append, [](JsonValue& r) { r.erase("expectedSelection"); },
         "HotelReleaseError.invalidManifest"},
        {"expected selection version 2", append, [](JsonValue& r) { r["expectedSelection"]["schemaVersion"] = 2; },
         "HotelReleaseError.invalidManifest"},
        {"expected selection of another hotel", append,
         [](JsonValue& r) { r["expectedSelection"]["hotelID"] = "hotel-osaka"; }, "HotelReleaseError.invalidManifest"},
        {"expected generation 0", append, [](JsonValue& r) { r["expectedSelection"]["generation"] = 0; },
         "HotelReleaseError.invalidManifest"},
        {"lane a", append, [](JsonValue& r) { r["addition"]["lane"] = "a"; }, "HotelReleaseError.invalidManifest"},
        {"lane C", append, [](JsonValue& r) { r["addition"]["lane"] = "C"; }, "HotelReleaseError.invalidManifest"},
        {"one-digit hour", append, [](JsonValue& r) { r["addition"]["startsAt"] = "0:00"; },
         "ScheduleError.invalidTime"},
        {"no such slot", append, [](JsonValue& r) { r["addition"]["startsAt"] = "06:00"; },
         "HotelPlaylistAdditionError.missingSlot"},
        {"no sources", append,
         [](JsonValue& r) {
             // Both lists are emptied, so their lengths still agree and the refusal is for having
             // no tracks, not for a mismatch.
             r["addition"]["sourceHashes"] = JsonValue::array();
             r["addition"]["measurements"] = JsonValue::array();
         },
         "HotelPlaylistAdditionError.invalidRequest"},
        {"no measurements key", append, [](JsonValue& r) { r["addition"].erase("measurements"); },
         "JsonError.missingKey"},
    };
    for (const Case& c : cases) {
        // A copy, because the change edits it in place and later cases start from the same base.
        JsonValue request = c.base;
        c.change(request);
        EXPECT_EQ(outcomeOf([&] { site.release(request); }), c.outcome) << c.name;
        EXPECT_EQ(site.selection(), first.selection) << c.name;
    }
    // Cut off after the colon. No JsonValue can express this, so the bytes are written directly.
    EXPECT_EQ(outcomeOf([&] { AssetTool::release(site.writeBytes("{\"operation\": ")); }), "JsonError.invalidSyntax");
}

TEST(AssetToolRelease, RequestDocumentsUpToOneMebibyteAreRead) {
    ReleaseRequestSite site;
    const std::string request = writeJson(site.initializeRequest(site.definition({0})));
    // Spaces after the document are valid JSON whitespace, so only the size changes. The size must
    // not be below the request's own, or the unsigned subtraction would wrap around.
    const auto padded = [&](std::size_t size) { return request + std::string(size - request.size(), ' '); };

    // One byte over 1024 * 1024 = 1048576. This has to run before the accepted request, which
    // creates the store whose absence is checked next.
    EXPECT_EQ(outcomeOf([&] { AssetTool::release(site.writeBytes(padded(1048577))); }),
              "HotelReleaseError.limitExceeded");
    // Refused before the store was opened, let alone created.
    EXPECT_FALSE(std::filesystem::exists(site.store()));
    EXPECT_EQ(releaseResultOf(AssetTool::release(site.writeBytes(padded(1048576)))).selection.generation, 1);
}

TEST(AssetToolRelease, AStoreHeldOpenElsewhereIsRefused) {
    ReleaseRequestSite site;
    // Named so that it stays open during the release below; a temporary would be closed at the end
    // of this line.
    const HotelReleaseStore held = openStore(site);
    EXPECT_EQ(outcomeOf([&] { site.release(site.initializeRequest(site.definition({0}))); }),
              "HotelReleaseError.alreadyOpen");
}

}  // namespace
}  // namespace sorvanti

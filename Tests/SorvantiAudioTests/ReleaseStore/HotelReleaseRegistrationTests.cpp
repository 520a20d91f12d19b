/*
 * Tests registration in the hotel release store: a definition or a published manifest is checked
 * against an asset store, copied into staging, verified and published under the hash of its
 * manifest bytes. Registering known content again reuses the release, while refused or cancelled
 * work must leave `staging` and `releases` as they were. To prove this, the tests compare
 * directory trees before and after, and they steer failures through the progress callback, damaged
 * assets or tight limits. The addition tests at the end start from an activated release and extend
 * it, which also depends on the live selection staying the same.
 */
#include <functional>

#include <gtest/gtest.h>

#include "ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::bytesOf;
using testing::entriesOf;
using testing::outcomeOf;
using testing::ReleaseFixture;
using testing::StoreWithFixture;
using testing::treeOf;

const std::string hotel = ReleaseFixture::hotelID;

// Runs `operation` with a callback that records the phases it reports. Copying can report many
// times, so the reports copying, copying, verifying come back as copying, verifying. An empty
// result means that no progress was reported at all.
std::vector<std::string> phasesOf(const std::function<void(const HotelReleaseProgress&)>& operation) {
    std::vector<std::string> phases;
    operation([&](HotelReleasePhase phase) {
        const std::string name(rawValue(phase));
        if (phases.empty() || phases.back() != name) phases.push_back(name);  // runs of one phase as one
    });
    return phases;
}

TEST(HotelReleaseRegistration, PublishesTheCanonicalManifestOnceAndReusesIt) {
    StoreWithFixture s;
    // The play order is asset 2, then asset 0; the manifest must still list its assets by hash.
    const LocalHotelProgramDefinition definition = s.fixture.definition({2, 0});
    RegisteredHotelRelease first;
    EXPECT_EQ(phasesOf([&](const HotelReleaseProgress& progress) {
                  first = s.store->registerRelease(definition, s.fixture.assetStore(), progress);
              }),
              (std::vector<std::string>{"copying", "verifying", "willPublish"}));
    const std::string canonical = s.fixture.manifest(definition).encoded();
    // The fields are the release ID, whether an existing release was reused, and the number of
    // assets.
    EXPECT_EQ(first, (RegisteredHotelRelease{HotelReleaseFiles::hash(canonical), false, 2}));
    // Assets in ascending hash order whatever the play order; keys sorted, compact.
    EXPECT_EQ(testing::readTestFile(s.releaseDirectory(first.releaseID) / "manifest.json"), canonical);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(canonical.rfind(R"({"assets":[{"channels":2,"converterOS":)", 0), 0u);
    EXPECT_LT(s.fixture.manifest(definition).assets[0].sourceSHA256, s.fixture.manifest(definition).assets[1].sourceSHA256);
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));

    // Taken after the first registration, so that any file the second one adds, changes or leaves
    // behind shows up as a difference.
    const auto tree = treeOf(s.root());
    RegisteredHotelRelease second;
    EXPECT_EQ(phasesOf([&](const HotelReleaseProgress& progress) {
                  second = s.store->registerRelease(definition, s.fixture.assetStore(), progress);
              }),
              std::vector<std::string>{});
    // The second registration found the release by its ID: it reported no phase and set the reused
    // flag.
    EXPECT_EQ(second, (RegisteredHotelRelease{first.releaseID, true, 2}));
    EXPECT_EQ(treeOf(s.root()), tree) << "nothing copied or staged";
    EXPECT_EQ(s.store->load(first.releaseID).manifest(), s.fixture.manifest(definition));
}

// The ID is computed from the manifest that the store encodes itself, not from the text the
// definition was read from. Spacing and key order of the input must therefore not matter.
TEST(HotelReleaseRegistration, DefinitionTextLayoutDoesNotChangeTheID) {
    StoreWithFixture s;
    const LocalHotelProgramDefinition definition = s.fixture.definition({0, 1});
    const std::string compact = writeJson(definition.toJson());
    const std::string pretty = writeJson(definition.toJson(), JsonStyle::pretty);
    // The same keys in reverse order.
    std::string reversed = "{";
    const JsonValue object = definition.toJson();
    // Walks backwards by stepping before each use, since end() itself cannot be read. The first
    // key of the object is written last and gets the closing brace instead of a comma. Only the
    // outermost keys change places; nested values are written as they are.
    for (auto it = object.end(); it != object.begin();) {
        --it;
        reversed += "\"" + it.key() + "\":" + writeJson(it.value()) + (it == object.begin() ? "}" : ",");
    }
    const std::string id = s.store->registerRelease(LocalHotelProgramDefinition::decode(compact), s.fixture.assetStore()).releaseID;
    for (const std::string& text : {pretty, reversed}) {
        // Reused with the same ID: the differently written text led to the release that the
        // compact text had created.
        EXPECT_EQ(s.store->registerRelease(LocalHotelProgramDefinition::decode(text), s.fixture.assetStore()),
                  (RegisteredHotelRelease{id, true, 2}));
    }
}

// A published manifest is hashed and stored byte for byte, unlike a definition, which is encoded
// by the store. Two spellings of an equal manifest are therefore two releases.
TEST(HotelReleaseRegistration, PublishedManifestIsKeptVerbatim) {
    StoreWithFixture s;
    const HotelReleaseManifest manifest = s.fixture.manifest(s.fixture.definition({0, 1}));
    const std::string canonical = manifest.encoded();
    // The final newline belongs to the published bytes too, so it counts in the hash and must come
    // back from the file.
    const std::string pretty = writeJson(manifest.toJson(), JsonStyle::pretty) + "\n";

    const RegisteredHotelRelease asBuilt = s.store->registerPublishedManifest(bytesOf(canonical), s.fixture.assetStore());
    const RegisteredHotelRelease asPublished = s.store->registerPublishedManifest(bytesOf(pretty), s.fixture.assetStore());
    EXPECT_EQ(asBuilt, (RegisteredHotelRelease{HotelReleaseFiles::hash(canonical), false, 2}));
    // Not reused, although the manifest has the same content as the one registered just before.
    EXPECT_EQ(asPublished, (RegisteredHotelRelease{HotelReleaseFiles::hash(pretty), false, 2}));
    EXPECT_EQ(testing::readTestFile(s.releaseDirectory(asPublished.releaseID) / "manifest.json"), pretty);
    EXPECT_EQ(s.store->load(asPublished.releaseID).manifest(), manifest);
}

TEST(HotelReleaseRegistration, PublishedManifestMustDescribeTheAssetStore) {
    StoreWithFixture s;
    const HotelReleaseManifest manifest = s.fixture.manifest(s.fixture.definition({0, 1}));
    // Applies one change to a copy of a valid manifest and encodes it, so a case differs from an
    // acceptable manifest in that one point.
    const auto changed = [&](std::function<void(HotelReleaseManifest&)> change) {
        HotelReleaseManifest copy = manifest;
        change(copy);
        return copy.encoded();
    };
    // Manifests that can be read but do not match what the program and the asset store yield are
    // corruptRelease. A wrong schema version, a size out of range and missing keys have errors of
    // their own. The extra asset does exist in the fixture, but the program does not play it, so
    // it must not be listed.
    const struct {
        std::string name;
        std::string bytes;
        std::string outcome;
    } cases[] = {
        {"another pcmBytes", changed([](HotelReleaseManifest& m) { m.assets[0].pcmBytes += 1; }),
         "HotelReleaseError.corruptRelease"},
        {"another order", changed([](HotelReleaseManifest& m) { std::swap(m.assets[0], m.assets[1]); }),
         "HotelReleaseError.corruptRelease"},
        {"an extra asset",
         changed([&](HotelReleaseManifest& m) { m.assets.push_back(s.fixture.asset(2).manifest); }),
         "HotelReleaseError.corruptRelease"},
        {"a missing asset", changed([](HotelReleaseManifest& m) { m.assets.pop_back(); }),
         "HotelReleaseError.corruptRelease"},
        {"schema version 2", changed([](HotelReleaseManifest& m) { m.schemaVersion = 2; }),
         "HotelReleaseError.invalidManifest"},
        {"no bytes", "", "HotelReleaseError.limitExceeded"},
        {"above 16 MiB", manifest.encoded() + std::string(16777216, ' '), "HotelReleaseError.limitExceeded"},
        {"not a manifest", R"({"schemaVersion":1})", "JsonError.missingKey"},
    };
    // One store serves all cases, so the tree must still be the same after the last of them.
    const auto tree = treeOf(s.root());
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { s.store->registerPublishedManifest(bytesOf(c.bytes), s.fixture.assetStore()); }),
                  c.outcome)
            << c.name;
    }
    EXPECT_EQ(treeOf(s.root()), tree);
}

TEST(HotelReleaseRegistration, ReleaseCountLimitSparesKnownReleases) {
    StoreWithFixture s(HotelReleaseLimits(
        {.maximumReleaseBytes = 1 << 30, .maximumReleases = 2, .maximumStagingEntries = 4, .reserveFreeBytes = 0}));
    // Fills the first of two places. After "b" the store is full: "c" is refused, but registering
    // "a" again succeeds because it needs no new place.
    const std::string a = s.publish({0}, "a");
    s.publish({1}, "b");
    EXPECT_EQ(outcomeOf([&] { s.publish({2}, "c"); }), "HotelReleaseError.limitExceeded");
    EXPECT_EQ(s.store->registerRelease(s.fixture.definition({0}, "a"), s.fixture.assetStore()),
              (RegisteredHotelRelease{a, true, 1}));

    // An entry that is not a release ID blocks every new release.
    StoreWithFixture other;
    fs::create_directory(other.root() / "releases" / "notes");
    EXPECT_EQ(outcomeOf([&] { other.publish({0}); }), "HotelReleaseError.limitExceeded");
}

// A `change` function both prepares the fault and runs the registration. Whatever the reason for
// the refusal, no entry may appear in `releases` or `staging`.
TEST(HotelReleaseRegistration, RefusalsBeforeAnythingIsStaged) {
    const struct {
        std::string name;
        std::function<void(StoreWithFixture&)> change;
        std::string outcome;
    } cases[] = {
        {"programme of another hotel",
         [](StoreWithFixture& s) {
             // The asset store passed below does not exist, so getting wrongHotel shows that the
             // hotel is checked before the assets are looked at.
             auto definition = s.fixture.definition({0});
             definition.hotelID = "hotel-osaka";
             (void)s.store->registerRelease(definition, s.root() / "no-such-asset-store");
         },
         "HotelReleaseError.wrongHotel"},
        {"a fourth file in an asset directory",
         [](StoreWithFixture& s) {
             testing::writeTestFile(s.fixture.asset(0).directory / "notes", "x");
             s.publish({0});
         },
         "HotelReleaseError.corruptRelease"},
        {"a group-writable asset manifest",
         [](StoreWithFixture& s) {
             ::chmod((s.fixture.asset(0).directory / "manifest.json").c_str(), 0620);
             // Mode 0620 leaves the owner reading and writing but adds write permission for the
             // group, which is what gets the file refused.
             s.publish({0});
         },
         "HotelReleaseError.unsafePath"},
        {"an asset manifest above 64 KiB",
         [](StoreWithFixture& s) {
             const fs::path path = s.fixture.asset(0).directory / "manifest.json";
             // The added spaces alone are 64 KiB, so together with the original text the file is
             // over the limit. Its JSON content stays the same, which leaves the size as the only
             // reason to refuse it.
             const std::string grown = testing::readTestFile(path) + std::string(65536, ' ');
             fs::remove(path);
             testing::writeTestFile(path, grown);
             s.publish({0});
         },
         "AssetImportError.corruptCache"},
        {"release bytes above the limit",
         [](StoreWithFixture& s) {
             // The limit equals the audio bytes of the single asset, which leaves no room for the
             // manifests that a release holds beside them.
             s.reopen(HotelReleaseLimits({.maximumReleaseBytes = s.fixture.asset(0).manifest.pcmBytes,
                                          .maximumReleases = 4,
                                          .maximumStagingEntries = 4,
                                          .reserveFreeBytes = 0}));
             s.publish({0});
         },
         "HotelReleaseError.limitExceeded"},
        {"not enough free space beside the reserve",
         [](StoreWithFixture& s) {
             // The other limits are generous, so only the reserve can refuse this release: the
             // disk would have to keep the largest permitted reserve free.
             s.reopen(HotelReleaseLimits({.maximumReleaseBytes = 1 << 30,
                                          .maximumReleases = 4,
                                          .maximumStagingEntries = 4,
                                          .reserveFreeBytes = HotelReleaseLimits::largestReserveFreeBytes}));
             s.publish({0});
         },
         "HotelReleaseError.insufficientSpace"},
    };
    for (const auto& c : cases) {
        // A new store and fixture for each case, because the changes damage assets or tighten
        // limits for good.
        StoreWithFixture s;
        EXPECT_EQ(outcomeOf([&] { c.change(s); }), c.outcome) << c.name;
        EXPECT_TRUE(fs::is_empty(s.root() / "releases")) << c.name;
        EXPECT_TRUE(fs::is_empty(s.root() / "staging")) << c.name;
    }
}

TEST(HotelReleaseRegistration, CancellationAtAnyReportLeavesNoTrace) {
    for (const HotelReleasePhase cancelAt :
         {HotelReleasePhase::copying, HotelReleasePhase::verifying, HotelReleasePhase::willPublish}) {
        StoreWithFixture s;
        // Counted only for copying: in the other phases the condition is already true before the
        // increment, so the first report cancels. With copying, the first report passes and the
        // second throws.
        int reports = 0;
        const auto cancel = [&](HotelReleasePhase phase) {
            // The copy is cancelled in the middle, after some chunks were written.
            if (phase == cancelAt && (phase != HotelReleasePhase::copying || ++reports == 2)) {
                throw CancellationError();
            }
        };
        EXPECT_EQ(outcomeOf([&] { s.store->registerRelease(s.fixture.definition({0, 1}), s.fixture.assetStore(), cancel); }),
                  "cancelled");
        // Holds for willPublish too, so that report has to come before the release appears under
        // `releases`.
        EXPECT_TRUE(fs::is_empty(s.root() / "releases"));
        EXPECT_TRUE(fs::is_empty(s.root() / "staging"));
    }
}

TEST(HotelReleaseRegistration, UncertainPublicationIsFoundByTheNextRegistration) {
    StoreWithFixture s;
    const LocalHotelProgramDefinition definition = s.fixture.definition({1});
    // The ID is computed in advance because the injected failure is aimed at the path of this very
    // release.
    const std::string id = HotelReleaseFiles::hash(s.fixture.manifest(definition).encoded());
    try {
        // Lives only inside the try block, so it is gone before the handler and the second
        // registration run.
        testing::FsyncFailureAfterRename failure("/releases/" + id);
        s.store->registerRelease(definition, s.fixture.assetStore());
        ADD_FAILURE() << "registered without error";
    } catch (const HotelReleaseError& error) {
        EXPECT_EQ(error, HotelReleaseError::makePublicationUncertain(id));
    }
    // The release was already in place when the error was raised, so registering again finds it
    // and reports it as reused. This is how a caller resolves an uncertain publication.
    EXPECT_EQ(s.store->registerRelease(definition, s.fixture.assetStore()), (RegisteredHotelRelease{id, true, 1}));
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));
}

TEST(HotelReleaseRegistration, CorruptPublishedReleaseIsNotRepaired) {
    StoreWithFixture s;
    const std::string id = s.publish({0});
    const fs::path asset = s.releaseDirectory(id) / "assets" / HotelReleaseStore::assetDirectoryName(s.fixture.hash(0));
    testing::writeTestFile(asset / "extra", "");
    // Reuse is not decided by the ID alone: the existing directory is checked, and one unexpected
    // file makes it corrupt. The file must still be there afterwards, as the store neither cleans
    // up nor replaces a published release.
    EXPECT_EQ(outcomeOf([&] { s.publish({0}); }), "HotelReleaseError.corruptRelease");
    EXPECT_TRUE(fs::exists(asset / "extra"));
}

// Every test starts with a release of asset 0 that is published and activated, with `live` as its
// selection. `s` has to stay the first member, because the initializer of `incoming` uses it.
struct AdditionTest : ::testing::Test {
    StoreWithFixture s;
    HotelReleaseSelection live;
    std::string current;
    // Holds only asset 1: the sources of an addition that are not in the release yet.
    fs::path incoming = s.fixture.directory() / "incoming";

    void SetUp() override {
        current = s.publish({0});
        live = s.store->activate(current, std::nullopt);
        fs::create_directory(incoming);
        // Replaces the mode instead of adding to it, so the directory is open to its owner only,
        // whatever the umask was.
        fs::permissions(incoming, fs::perms::owner_all, fs::perm_options::replace);
        const std::string name = HotelReleaseStore::assetDirectoryName(s.fixture.hash(1));
        fs::copy(s.fixture.assetStore() / name, incoming / name, fs::copy_options::recursive);
    }
    // Aims at the "main" playlist. Sources it already has are not added twice: {0, 1} adds only
    // asset 1, and {0} adds nothing.
    HotelPlaylistAddition addition(std::vector<int> assets, const std::string& hotelID = hotel) const {
        std::vector<std::string> hashes;
        for (int i : assets) hashes.push_back(s.fixture.hash(i));
        return HotelPlaylistAddition(hotelID, PlaybackSource::a, TimeOfDay("00:00"), "main", hashes, {});
    }
};

TEST_F(AdditionTest, NewSourcesFromTheIncomingStoreOthersFromTheRelease) {
    // `incoming` does not hold asset 0, so this succeeds only if that asset is taken from the
    // current release.
    const RegisteredHotelAddition added = s.store->registerAddition(addition({0, 1}), incoming, live);
    EXPECT_FALSE(added.release.reused);
    EXPECT_EQ(added.release.assetCount, 2);
    EXPECT_EQ(added.expectedSelection, live);
    EXPECT_EQ(added.playlistID, "main");
    EXPECT_EQ(added.addedSourceHashes, std::vector<std::string>{s.fixture.hash(1)});
    const PreparedHotelRelease release = s.store->load(added.release.releaseID);
    EXPECT_EQ(release.manifest().program.playlists.at(0).sourceHashes,
              (std::vector<std::string>{s.fixture.hash(0), s.fixture.hash(1)}));
    EXPECT_EQ(s.store->selection(), live) << "registering does not activate";
    // `live` is still the selection that activation expects, so the change is accepted and the
    // generation goes from 1 to 2.
    EXPECT_EQ(s.store->activate(added.release.releaseID, live).generation, 2);
}

TEST_F(AdditionTest, NothingNewRegistersNothing) {
    const auto tree = treeOf(s.root());
    const RegisteredHotelAddition added = s.store->registerAddition(addition({0}), incoming, live);
    // The result names the current release as reused, with its one asset, instead of reporting an
    // error.
    EXPECT_EQ(added.release, (RegisteredHotelRelease{current, true, 1}));
    EXPECT_TRUE(added.addedSourceHashes.empty());
    EXPECT_EQ(treeOf(s.root()), tree);
}

TEST_F(AdditionTest, RefusedForAnotherHotelOrAMovedSelection) {
    EXPECT_EQ(outcomeOf([&] { s.store->registerAddition(addition({1}, "hotel-osaka"), incoming, live); }),
              "HotelReleaseError.wrongHotel");
    HotelReleaseSelection foreign = live;
    foreign.hotelID = "hotel-osaka";
    EXPECT_EQ(outcomeOf([&] { s.store->registerAddition(addition({1}), incoming, foreign); }),
              "HotelReleaseError.wrongHotel");
    HotelReleaseSelection older = live;
    // The live generation is 1, so 7 is ahead of it: any difference from the live selection is
    // refused, not only a lower generation.
    older.generation = 7;
    EXPECT_EQ(outcomeOf([&] { s.store->registerAddition(addition({1}), incoming, older); }),
              "HotelReleaseError.staleSelection");
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));
    EXPECT_EQ(entriesOf(s.root() / "releases"), std::vector<std::string>{current});

    // The selection moves while the addition is registered: its release is published all the
    // same, and the caller learns that the selection moved.
    const std::string other = s.publish({2}, "other");
    // Activates the other release from inside the progress callback. The first check of the
    // selection has passed by then, so only a later check can notice the move.
    const auto moveSelection = [&](HotelReleasePhase phase) {
        if (phase == HotelReleasePhase::willPublish) (void)s.store->activate(other, live);
    };
    EXPECT_EQ(outcomeOf([&] { s.store->registerAddition(addition({1}), incoming, live, moveSelection); }),
              "HotelReleaseError.staleSelection");
    // The release activated at the start, "other", and the one published by the addition despite
    // its error.
    EXPECT_EQ(entriesOf(s.root() / "releases").size(), 3u);
}

}  // namespace
}  // namespace sorvanti

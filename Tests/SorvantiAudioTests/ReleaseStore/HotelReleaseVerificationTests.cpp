/*
 * Loads releases from directories written by hand instead of by registration, so that single rules
 * of the on-disk form can be broken one at a time. plant names a directory by the digest of
 * whatever bytes it gets, which lets a wrong manifest get past the name check and be judged on its
 * content. Errors are compared as text through outcomeOf, which gives "ok" when nothing is thrown.
 * GoogleTest builds a new VerificationTest for each test, so planted directories, reopened limits
 * and activated selections do not carry over. The last test needs two stores and therefore uses a
 * bare ReleaseFixture.
 */
#include <functional>

#include <gtest/gtest.h>

#include "ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::ReleaseFixture;
using testing::StoreWithFixture;

const std::string hotel = ReleaseFixture::hotelID;

struct VerificationTest : ::testing::Test {
    StoreWithFixture s;
    // Reads s, and manifest reads definition, so the three members must stay declared in this
    // order. The asset list {1, 0} is repeated where a test publishes the same release and expects
    // the same identifier; change both together.
    LocalHotelProgramDefinition definition = s.fixture.definition({1, 0});
    HotelReleaseManifest manifest = s.fixture.manifest(definition);

    // Writes a release directory under "releases/" by hand, named by the digest of `bytes`,
    // holding the assets at `assets`.
    std::string plant(const std::string& bytes, const std::vector<int>& assets = {0, 1}) {
        // The directories come from `assets`, not from the manifest in `bytes`, so the two can
        // disagree. In the table row that adds asset 2 to the manifest, the directory still holds
        // just assets 0 and 1.
        std::vector<std::string> hashes;
        for (int i : assets) hashes.push_back(s.fixture.hash(i));
        const std::string id = HotelReleaseFiles::hash(bytes);
        fixtures::writeReleaseDirectory(s.releaseDirectory(id), bytes, s.fixture.assetStore(), hashes);
        return id;
    }
    fs::path assetDirectory(const std::string& id, int asset) const {
        return s.releaseDirectory(id) / "assets" / HotelReleaseStore::assetDirectoryName(s.fixture.hash(asset));
    }
    // The bytes a release holds: its manifest and every asset's three files.
    std::int64_t releaseBytes(const std::string& manifestBytes) const {
        // Two of the three file sizes are recorded in the manifest, but the size of an asset's own
        // manifest.json is not and has to be read from disk. The sum must be exact to the byte,
        // because one test uses it as the limit and then lowers that limit by one.
        std::int64_t total = static_cast<std::int64_t>(manifestBytes.size());
        for (const AssetManifest& asset : manifest.assets) {
            const fs::path directory = s.fixture.assetStore() / HotelReleaseStore::assetDirectoryName(asset.sourceSHA256);
            total += asset.sourceBytes + asset.pcmBytes + static_cast<std::int64_t>(fs::file_size(directory / "manifest.json"));
        }
        return total;
    }
};

TEST_F(VerificationTest, PlantedCanonicalReleaseLoadsLikeARegisteredOne) {
    const std::string id = plant(manifest.encoded());
    const PreparedHotelRelease release = s.store->load(id);
    EXPECT_EQ(release.releaseID(), id);
    EXPECT_EQ(release.manifest(), manifest);
    EXPECT_EQ(release.program().definition(), definition);
    EXPECT_EQ(release.program().assets().size(), 2u);
    // Registering the same definition arrives at the planted identifier. So encoded() must give
    // the same bytes that registration names a release by, and a directory that is already there
    // must not make registration fail.
    EXPECT_EQ(s.publish({1, 0}), id);
}

// A row breaks the release in one of two ways: `change` edits the manifest before it is hashed and
// planted, `damage` alters the directory afterwards, when its name is already fixed.
TEST_F(VerificationTest, DamageTable) {
    using Change = std::function<void(HotelReleaseManifest&)>;
    using Damage = std::function<void(const std::string& id)>;
    // Leaves the manifest as it is, for rows whose fault is made on disk.
    const auto raw = [&](HotelReleaseManifest& m) { (void)m; };
    const struct {
        std::string name;
        Change change;
        Damage damage;
        std::string outcome;
    } cases[] = {
        {"assets in descending order", [](HotelReleaseManifest& m) { std::swap(m.assets[0], m.assets[1]); }, {},
         "HotelReleaseError.invalidManifest"},
        {"an asset no playlist uses", [&](HotelReleaseManifest& m) { m.assets.push_back(s.fixture.asset(2).manifest); },
         {}, "HotelReleaseError.invalidManifest"},
        {"a used asset missing", [](HotelReleaseManifest& m) { m.assets.pop_back(); }, {},
         "HotelReleaseError.invalidManifest"},
        {"no assets", [](HotelReleaseManifest& m) { m.assets.clear(); }, {}, "HotelReleaseError.invalidManifest"},
        {"10001 assets", [](HotelReleaseManifest& m) { m.assets.resize(10001, m.assets[0]); }, {},
         "HotelReleaseError.invalidManifest"},
        {"schema version 2", [](HotelReleaseManifest& m) { m.schemaVersion = 2; }, {},
         "HotelReleaseError.invalidManifest"},
        {"programme of another hotel", [](HotelReleaseManifest& m) { m.program.hotelID = "hotel-osaka"; }, {},
         "HotelReleaseError.invalidManifest"},
        {"upper-case hashes throughout",
         [](HotelReleaseManifest& m) {
             // Changes playlist and asset hashes alike, so that they still refer to each other and
             // upper case remains the sole fault.
             for (auto& h : m.program.playlists[0].sourceHashes) h[0] = 'A';
             for (auto& asset : m.assets) asset.sourceSHA256[0] = 'A';
             // Replacing the first character can reverse the order: "1f" and "a0" become "Af" and
             // "A0". Without sorting again the row could be refused for its order instead of its
             // letter case.
             std::sort(m.assets.begin(), m.assets.end(),
                       [](const AssetManifest& x, const AssetManifest& y) { return x.sourceSHA256 < y.sourceSHA256; });
         },
         {}, "HotelReleaseError.invalidManifest"},
        {"asset copy differs in one field", [](HotelReleaseManifest& m) { m.assets[1].samplePeak /= 2; }, {},
         "HotelReleaseError.corruptRelease"},
        {"extra entry beside the manifest", raw,
         [&](const std::string& id) { testing::writeTestFile(s.releaseDirectory(id) / "notes", ""); },
         "HotelReleaseError.corruptRelease"},
        {"manifest bytes no longer hash to the name", raw,
         [&](const std::string& id) {
             const fs::path path = s.releaseDirectory(id) / "manifest.json";
             // The added space is harmless to JSON, but the directory keeps the name derived from
             // the old bytes, so the digest no longer agrees.
             const std::string bytes = testing::readTestFile(path) + " ";
             fs::remove(path);
             testing::writeTestFile(path, bytes);
         },
         "HotelReleaseError.corruptRelease"},
        {"a stray asset directory", raw,
         [&](const std::string& id) { fs::create_directory(s.releaseDirectory(id) / "assets" / "stray"); },
         "HotelReleaseError.corruptRelease"},
        {"an asset directory missing", raw, [&](const std::string& id) { fs::remove_all(assetDirectory(id, 0)); },
         "HotelReleaseError.corruptRelease"},
        {"a fourth file in an asset directory", raw,
         [&](const std::string& id) { testing::writeTestFile(assetDirectory(id, 1) / "notes", ""); },
         "HotelReleaseError.corruptRelease"},
        {"an asset manifest with two links", raw,
         [&](const std::string& id) {
             // The second link raises the file's link count without changing its bytes or the
             // listing of the release directory. It lies outside that directory, so the loop has
             // to remove it separately.
             fs::create_hard_link(assetDirectory(id, 1) / "manifest.json", s.fixture.directory() / "link");
         },
         "HotelReleaseError.unsafePath"},
        {"a group-writable playback file", raw,
         [&](const std::string& id) { ::chmod((assetDirectory(id, 0) / "playback.caf").c_str(), 0620); },
         "HotelReleaseError.unsafePath"},
        {"a playback byte changed", raw,
         [&](const std::string& id) {
             const fs::path path = assetDirectory(id, 0) / "playback.caf";
             std::string bytes = testing::readTestFile(path);
             // Flipping one bit is certain to change the byte and leaves the size alone, so a
             // comparison of sizes would not notice it. The expected error is the asset importer's
             // type, not HotelReleaseError.
             bytes[bytes.size() - 3] ^= 0x01;
             // Removing the file first gives the path a new file; writing in place would also
             // alter any other hard link to the old one.
             fs::remove(path);
             testing::writeTestFile(path, bytes);
         },
         "AssetImportError.corruptCache"},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's change out of the next.
        HotelReleaseManifest changed = manifest;
        c.change(changed);
        const std::string id = plant(changed.encoded());
        // Rows written with {} hold an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (c.damage) c.damage(id);
        EXPECT_EQ(outcomeOf([&] { (void)s.store->load(id); }), c.outcome) << c.name;
        // Rows that use `raw` all plant the same bytes and so the same identifier. The damaged
        // directory must be gone before the next of them plants its own.
        fs::remove_all(s.releaseDirectory(id));
        // Does nothing in rows that made no link: fs::remove returns false for a missing path
        // instead of throwing.
        fs::remove(s.fixture.directory() / "link");
    }
    // The name matches the bytes and the JSON parses, but there is no programme, and the JSON
    // error comes out under its own type.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->load(plant(R"({"schemaVersion":1,"assets":[]})")); }),
              "JsonError.missingKey");
}

TEST_F(VerificationTest, ManifestOf16MiBIsReadAndOneByteMoreIsNot) {
    const std::string canonical = manifest.encoded();
    // Trailing newlines are whitespace to JSON, so the padding brings the file to exactly
    // manifestLimit bytes without changing its meaning. The result also shows that load accepts
    // bytes other than the canonical encoding, as long as they hash to the name.
    const std::string largest = canonical + std::string(HotelReleaseStore::manifestLimit - canonical.size(), '\n');
    // The estimate counts more than the manifest's bytes, so a manifest of the full size pushes it
    // above the limit for the file itself.
    EXPECT_EQ(s.store->load(plant(largest)).metadataBytes() > HotelReleaseStore::manifestLimit, true);
    EXPECT_EQ(outcomeOf([&] { (void)s.store->load(plant(largest + "\n")); }), "HotelReleaseError.limitExceeded");
}

TEST_F(VerificationTest, ReleaseBytesAtTheLimitVerifyAndOneMoreDoNot) {
    const std::string bytes = manifest.encoded();
    const std::string id = plant(bytes);
    const std::int64_t total = releaseBytes(bytes);
    const auto limitedTo = [](std::int64_t releaseBytes) {
        // The release size is the limit under test. Eight releases and eight staging entries leave
        // room for the one planted here, and a reserve of zero keeps free disk space out of the
        // result.
        return HotelReleaseLimits(
            {.maximumReleaseBytes = releaseBytes, .maximumReleases = 8, .maximumStagingEntries = 8, .reserveFreeBytes = 0});
    };
    // reopen destroys the old store before it builds the new one over the same root, so the
    // planted release stays in place and just the limits change. A total equal to the limit
    // passes; one byte over it does not.
    s.reopen(limitedTo(total));
    EXPECT_EQ(outcomeOf([&] { (void)s.store->load(id); }), "ok");
    s.reopen(limitedTo(total - 1));
    EXPECT_EQ(outcomeOf([&] { (void)s.store->load(id); }), "HotelReleaseError.limitExceeded");
}

TEST_F(VerificationTest, LoadNamesOnlyWellFormedPublishedReleases) {
    const std::string id = plant(manifest.encoded());
    std::string upper = id;
    upper[0] = 'A';
    // The wrong names are an upper-case letter, 63 characters, 65 characters, and a path upwards.
    // The last swaps three characters for "../" and so keeps the length of 64, which a check of
    // length alone would let through.
    for (const std::string& bad : {upper, id.substr(1), id + "0", std::string("../") + id.substr(3)}) {
        EXPECT_EQ(outcomeOf([&] { (void)s.store->load(bad); }), "HotelReleaseError.invalidManifest") << bad;
    }
    // This name is well formed but no such release exists, and that is a different refusal from
    // the malformed names above.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->load(std::string(64, 'd')); }), "HotelReleaseError.unsafePath");
}

TEST_F(VerificationTest, PrepareSelectedReportsAndBoundsTheMetadata) {
    const std::string id = plant(manifest.encoded());
    const std::string other = s.publish({2}, "other");
    // The second argument is the selection the caller believes to be current, none at this point.
    // The returned value plays that part in the calls below.
    const HotelReleaseSelection live = s.store->activate(id, std::nullopt);

    int reports = 0;
    const SelectedHotelRelease selected = s.store->prepareSelected(
        live, HotelReleasePreparationLimits(1 << 20), [&](HotelReleasePhase phase) {
            EXPECT_EQ(phase, HotelReleasePhase::verifying);
            ++reports;
        });
    EXPECT_EQ(selected.selection, live);
    EXPECT_EQ(selected.release.releaseID(), id);
    EXPECT_EQ(reports, 1 + 2 + 2 + 1) << "before, per asset verified, per asset prepared, after";

    // The estimate is checked against the limit before any asset is read.
    const std::int64_t estimate = selected.release.metadataBytes();
    EXPECT_EQ(s.store->prepareSelected(live, HotelReleasePreparationLimits(estimate)).release.metadataBytes(), estimate);
    // The limit is inclusive: a limit equal to the estimate passes above, and one byte less is
    // refused here.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->prepareSelected(live, HotelReleasePreparationLimits(estimate - 1)); }),
              "HotelReleaseError.limitExceeded");
    EXPECT_EQ(outcomeOf([&] { (void)s.store->prepareSelected(live, HotelReleasePreparationLimits(8192)); }),
              "HotelReleaseError.limitExceeded");

    // Every field but the hotel still equals the live selection, so the refusal can come from
    // nothing else.
    HotelReleaseSelection foreign = live;
    foreign.hotelID = "hotel-osaka";
    EXPECT_EQ(outcomeOf([&] { (void)s.store->prepareSelected(foreign, HotelReleasePreparationLimits(1 << 20)); }),
              "HotelReleaseError.wrongHotel");
    // The selection moves while the release is prepared.
    const auto move = [&, moved = false](HotelReleasePhase) mutable {
        // std::exchange returns false on the first report and true afterwards, so the switch to
        // `other` happens once. A second activation would name `live` as current when it no longer
        // is.
        if (!std::exchange(moved, true)) (void)s.store->activate(other, live);
    };
    // The switch happens during the first report, so the selection has to be compared again after
    // reporting has begun. A single check at the start would miss it.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->prepareSelected(live, HotelReleasePreparationLimits(1 << 20), move); }),
              "HotelReleaseError.staleSelection");
    // No callback is needed now. The previous call left `other` active, so `live` is out of date
    // from the start; this expectation depends on that order.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->prepareSelected(live, HotelReleasePreparationLimits(1 << 20)); }),
              "HotelReleaseError.staleSelection");
}

TEST(HotelReleaseMetadataEstimate, PlaybackURLsArePercentEncoded) {
    // The same release in two stores whose paths differ only by a space for an "x": each asset's
    // URL text grows by two bytes ("%20" for " ").
    ReleaseFixture fixture;
    std::int64_t estimates[2] = {};
    // Both names have nine characters and share a parent directory, so whatever else the paths add
    // to the estimate cancels out in the difference.
    const char* names[2] = {"storexone", "store one"};
    for (int i = 0; i < 2; ++i) {
        HotelReleaseStore store(fixture.directory() / names[i], hotel, ReleaseFixture::roomyLimits());
        // Both stores register the same definition and so hold equal manifests, which leaves the
        // store path as the one difference.
        const auto registered = store.registerRelease(fixture.definition({0, 1, 2}), fixture.assetStore());
        estimates[i] = store.load(registered.releaseID).metadataBytes();
    }
    // Three assets with one space in each URL give 3 × 2 = 6. Counting the unencoded path would
    // give 0, and counting the URL once per release would give 2.
    EXPECT_EQ(estimates[1] - estimates[0], 3 * 2);
}

}  // namespace
}  // namespace sorvanti

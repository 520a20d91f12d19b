/*
 * Checks which compact hotel releases are accepted and which error each refusal gives, first on
 * manifests held in memory and then on package directories written to disk. The manifest tests
 * alter a valid fixture, or generate a manifest of a chosen size, and call validate. The package
 * tests write a fixture under a scratch directory, optionally changed, and pass that directory,
 * its release ID and the hotel to PreparedCompactHotelRelease::load. Refusals are compared as text
 * through outcomeOf, so a case passes only with the exact error it names, not with just any
 * failure.
 */
#include "SorvantiAudio/Packages/PreparedCompactHotelRelease.h"

#include <gtest/gtest.h>

#include <functional>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudioTests/Packages/PackageTestSupport.h"
#include "SorvantiAudioTests/ReleaseStore/ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::CompactBGMPackage;
using fixtures::PackageTree;
using testing::outcomeOf;

const std::string hotel = CompactBGMPackage::hotelID;
// Outcome texts as outcomeOf gives them: "ok" for a call that went through, otherwise the error
// type and its case.
const std::string ok = "ok";
const std::string invalid = "HotelReleaseError.invalidManifest";
const std::string corrupt = "HotelReleaseError.corruptRelease";
const std::string unsafe = "HotelReleaseError.unsafePath";
const std::string limit = "HotelReleaseError.limitExceeded";

// The digest identifies a fixture source everywhere: it is the key into the package's sources, the
// directory name under assets/ and the file name under measurements/.
std::string source(int index) { return CompactBGMPackage::hash(index); }

// Goes through serialised JSON so that the tests use the real decoder. Decoding does not validate;
// callers do that separately.
CompactHotelReleaseManifest decoded(const JsonValue& manifest) {
    return CompactHotelReleaseManifest::decode(writeJson(manifest));
}

// A manifest over `count` made-up sources played by one playlist: each MP3 of `mp3Bytes`, each
// document of `documentBytes`.
CompactHotelReleaseManifest generated(int count, std::int64_t mp3Bytes, std::int64_t documentBytes = 100) {
    // Starts from the fixture's manifest so that the fields not replaced below keep valid values.
    CompactHotelReleaseManifest manifest = decoded(CompactBGMPackage().manifest(CompactBGMPackage().files()));
    std::vector<std::string> hashes;
    for (int i = 0; i < count; ++i) hashes.push_back(HotelReleaseFiles::hash("source-" + std::to_string(i)));
    // Assets are appended in this order, and validation refuses a manifest whose assets are not
    // ascending.
    std::sort(hashes.begin(), hashes.end());
    manifest.program.route = PlaybackRoute::stereoA;
    manifest.program.b.reset();
    manifest.program.a = DailySchedule("Asia/Tokyo", {ScheduleEntry(TimeOfDay("00:00"), "main")});
    // The one playlist names every hash, because an asset that no playlist uses makes the manifest
    // invalid.
    manifest.program.playlists = {{.id = "main", .sourceHashes = hashes}};
    // The key must match the playlist ID above: a playlist without a policy and a policy without a
    // playlist are both refused.
    manifest.policies = {{"main", {-16, -1, 6}}};
    manifest.assets.clear();
    manifest.files.clear();
    for (const std::string& hash : hashes) {
        // One digest stands for both documents of a source. It appears in the asset and in the
        // file list alike, since the two must agree.
        const std::string documentDigest = HotelReleaseFiles::hash("document-" + hash);
        manifest.assets.push_back({.sourceSHA256 = hash, .manifestSHA256 = documentDigest, .measurementSHA256 = documentDigest});
        manifest.files.push_back({.path = "assets/" + hash + "/manifest.json", .bytes = documentBytes, .sha256 = documentDigest});
        manifest.files.push_back({.path = "assets/" + hash + "/source.mp3", .bytes = mp3Bytes, .sha256 = hash});
        manifest.files.push_back({.path = "measurements/" + hash + ".json", .bytes = documentBytes, .sha256 = documentDigest});
    }
    // The loop appends three files per source, which mixes the two directories. Sorting by path
    // puts everything under assets/ before measurements/, as the file order rule needs.
    std::sort(manifest.files.begin(), manifest.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return manifest;
}

TEST(CompactBGMManifest, ValidationRulesOfTheFixturePackage) {
    // A case can act at two points: documents edits the package before its manifest is built, so
    // the manifest describes the edited package, while manifest edits the finished JSON and can
    // make it contradict itself.
    struct Case {
        std::string name;
        std::function<void(CompactBGMPackage&)> documents = {};
        std::function<void(JsonValue&)> manifest = {};
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid", {}, {}, ok},
        {"another kind", {}, [](JsonValue& m) { m["artifactKind"] = "sorvanti-complete-release"; }, invalid},
        {"another capability", {}, [](JsonValue& m) { m["requiredPlayerCapability"] = "sorvanti-compact-mp3-v2"; },
         invalid},
        {"an asset no playlist uses", [](auto& p) { p.sources.add(fixtures::packageMP3(5)); }, {},
         invalid},
        {"a playlist source without asset", [](auto& p) { p.sources.erase(source(2)); }, {}, invalid},
        {"assets in descending order", {},
         [](JsonValue& m) {
             // With three assets, exchanging the outer two reverses the whole list.
             JsonValue& a = m["assets"];
             std::swap(a[0], a[2]);
         },
         invalid},
        {"one source listed twice", {}, [](JsonValue& m) { m["assets"][2] = m["assets"][1]; }, invalid},
        {"a policy for an unknown playlist", [](auto& p) { p.policies["spare"] = {-16, -1, 6}; }, {}, invalid},
        {"a playlist without policy", [](auto& p) { p.policies.erase("night"); }, {}, invalid},
        {"a playlist with embedded normalisation",
         [](auto& p) { p.program.playlists[1].normalization = PlaylistNormalization{{-16, -1, 6}, {}}; }, {}, invalid},
        {"chimes enabled", [](auto& p) { p.program.chimesEnabled = true; }, {}, invalid},
        {"preparation-only programme", [](auto& p) { p.program.deploymentStatus = "preparationOnly"; }, {}, invalid},
        {"programme schema 2", [](auto& p) { p.program.schemaVersion = 2; }, {}, invalid},
        {"programme of another hotel", [](auto& p) { p.program.hotelID = "hotel-osaka"; }, {}, invalid},
        {"upper-case manifest digest", {},
         [](JsonValue& m) {
             // The asset and its file entry both get the upper-case digest, so they still agree
             // and only the letter case is left to object to.
             const std::string upper = testing::upperCased(m["assets"][0]["manifestSHA256"].get<std::string>());
             m["assets"][0]["manifestSHA256"] = upper;
             m["files"][0]["sha256"] = upper;
         },
         invalid},
        {"a file digest other than the asset's", {},
         [](JsonValue& m) { m["files"][1]["sha256"] = HotelReleaseFiles::hash("other"); }, invalid},
        {"files out of order", {}, [](JsonValue& m) { std::swap(m["files"][0], m["files"][1]); }, invalid},
        {"a file missing from the list", {}, [](JsonValue& m) { m["files"].erase(4); }, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new package for each case keeps one case's edits out of the next.
        CompactBGMPackage package;
        if (c.documents) c.documents(package);
        JsonValue manifest = package.manifest(package.files());
        if (c.manifest) c.manifest(manifest);
        // Decoding happens inside the lambda, so an error thrown there counts as the outcome just
        // like one from validate.
        EXPECT_EQ(outcomeOf([&] { decoded(manifest).validate(hotel); }), c.expected);
    }
}

TEST(CompactBGMManifest, CountAndSizeBounds) {
    using Manifest = CompactHotelReleaseManifest;
    // Returns a reference into the manifest so that the caller can edit the entry in place. The
    // manifest must contain a path with this suffix, because the search result is dereferenced
    // directly.
    const auto named = [](Manifest& m, std::string_view suffix) -> CompleteReleaseFile& {
        return *std::find_if(m.files.begin(), m.files.end(), [suffix](const auto& f) { return f.path.ends_with(suffix); });
    };
    // 16 sources of 2^27 - 3 bytes and 32 documents of 1 byte, one of them 17: exactly 2^31.
    const auto twoGiB = [] {
        Manifest m = generated(16, 134217725, 1);
        // The last path lies under measurements/, so a document grows, not an MP3. The sum is 16 *
        // 134217725 = 2147483600, plus 31 * 1 + 17 = 48, which gives 2147483648.
        m.files.back().bytes = 17;
        return m;
    };
    struct Case {
        std::string name;
        std::function<Manifest()> make;
        std::string expected;
    };
    // Bounds are tested on the last accepted value and the first refused one. The count cases stay
    // far below the total limit: 128 assets come to 128 * (1000 + 2 * 100) = 153600 bytes.
    // Breaking a count or single-file bound is invalidManifest; only the total gives
    // limitExceeded.
    const std::vector<Case> cases = {
        {"one asset", [] { return generated(1, 1000); }, ok},
        {"no asset", [] { return generated(0, 1000); }, invalid},
        {"128 assets", [] { return generated(128, 1000); }, ok},
        {"129 assets", [] { return generated(129, 1000); }, invalid},
        {"MP3 of 128 MiB", [] { return generated(1, 134217728); }, ok},
        {"MP3 of 128 MiB + 1", [] { return generated(1, 134217729); }, invalid},
        {"MP3 of 0 bytes", [] { return generated(1, 0); }, invalid},
        {"document of 64 KiB", [] { return generated(1, 1000, 65536); }, ok},
        {"document of 64 KiB + 1", [] { return generated(1, 1000, 65537); }, invalid},
        {"exactly 2 GiB", twoGiB, ok},
        {"2 GiB + 1",
         [&] {
             // One document goes from 1 byte to 2, so every file stays within its own bound and
             // only the total is exceeded.
             Manifest m = twoGiB();
             named(m, ".json").bytes += 1;
             return m;
         },
         limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Manifest manifest = c.make();
        EXPECT_EQ(outcomeOf([&] { manifest.validate(hotel); }), c.expected);
    }
    // On success validate returns the total bytes of the listed files. This value is one more than
    // a signed 32-bit integer holds, so a narrower sum would show up here.
    EXPECT_EQ(twoGiB().validate(hotel), 2147483648);
}

// GoogleTest builds a new fixture object for each test, so every test has its own scratch
// directory and its numbering starts again.
class CompactBGMPackageTest : public ::testing::Test {
protected:
    using Changes = testing::PackageChanges<CompactBGMPackage>;

    // Writes a fixture package with the given changes and returns its directory and release ID.
    // The counter gives each call a fresh directory (package-1, package-2 and so on), so a test
    // can write several packages side by side.
    std::pair<fs::path, std::string> write(const Changes& changes) {
        CompactBGMPackage package;
        const fs::path directory = scratch / ("package-" + std::to_string(++written));
        return {directory, testing::writeChanged(package, changes, directory)};
    }

    testing::ScratchDirectory scratch{"compact-bgm"};
    int written = 0;
};

TEST_F(CompactBGMPackageTest, LoadsTheProgrammeOverItsMP3sAndChangesNothing) {
    const auto [directory, id] = write({});
    // Snapshot taken before the load, to show afterwards that loading leaves the package directory
    // as it was.
    const auto before = testing::treeOf(directory);
    const PreparedCompactHotelRelease release = PreparedCompactHotelRelease::load(directory, id, hotel);
    EXPECT_EQ(testing::treeOf(directory), before);

    EXPECT_EQ(release.releaseID(), id);
    EXPECT_EQ(release.manifest(), decoded(parseJson(testing::readTestFile(directory / "manifest.json"))));
    const LocalHotelProgram& program = release.program();
    EXPECT_EQ(program.definition(), CompactBGMPackage().program);
    ASSERT_EQ(program.assets().size(), 3u);
    for (int index = 0; index < 3; ++index) {
        // get_if yields null when the asset is stored in another form, so the assertion below must
        // stop the test before the pointer is used.
        const auto* mp3 = std::get_if<PreparedPlaybackMP3Asset>(&program.assets().at(source(index)).storage);
        ASSERT_NE(mp3, nullptr);
        EXPECT_EQ(mp3->inspection(), fixtures::packageMP3(index).inspection);
    }
    EXPECT_EQ(program.normalizedTracks().size(), 3u);
}

TEST_F(CompactBGMPackageTest, RefusesDamage) {
    const fs::path outside = scratch / "outside";
    struct Case {
        std::string name;
        Changes changes;
        std::string expected;
    };
    // The kind of change decides how far the load gets. Changes on disk leave the manifest as
    // written and end as corruptRelease or unsafePath, whereas changed documents are refused by
    // the asset or normalisation checks with their own errors.
    const std::vector<Case> cases = {
        {"an unknown top-level key is ignored", {.manifest = [](JsonValue& m) { m["note"] = "x"; }}, ok},
        {"an extra root entry", {.disk = [](const fs::path& d) { fs::create_directory(d / "staging"); }}, corrupt},
        {"an extra file in measurements/",
         {.disk = [](const fs::path& d) { testing::writeTestFile(d / "measurements" / "extra.json", "{}"); }}, corrupt},
        {"an extra directory in assets/",
         {.disk = [](const fs::path& d) { fs::create_directory(d / "assets" / source(5)); }}, corrupt},
        {"a listed file with two links",
         {.disk = [&](const fs::path& d) { testing::linkOutside(d / "measurements" / (source(1) + ".json"), outside); }},
         unsafe},
        {"a group-writable asset directory",
         {.disk =
              [](const fs::path& d) {
                  // Adds the one bit and keeps the others, so group write access is the only
                  // difference from an accepted directory.
                  fs::permissions(d / "assets" / source(2), fs::perms::group_write, fs::perm_options::add);
              }},
         unsafe},
        {"a listed MP3 one byte longer",
         {.disk =
              [](const fs::path& d) {
                  const fs::path mp3 = d / "assets" / source(0) / "source.mp3";
                  std::string bytes = testing::readTestFile(mp3);
                  fs::remove(mp3);
                  // The manifest still lists the old size and digest, so the extra byte makes the
                  // file differ from its entry.
                  testing::writeTestFile(mp3, bytes + "x");
              }},
         corrupt},
        {"a receipt of another source's inspection",
         {.documents = [](auto& p) { p.sources.receipt(source(1)) = fixtures::playbackReceipt(fixtures::packageMP3(0)); }},
         "PlaylistNormalizationError.contentMismatch"},
        {"an asset manifest of another format",
         {.documents = [](auto& p) { p.sources.assetManifest(source(2))["format"] = "sorvanti.compact-mp3-asset.v2"; }},
         "MP3AssetFailure.invalidFile"},
        {"a receipt without a usable measurement",
         {.documents = [](auto& p) { p.sources.receipt(source(0))["measurements"]["stereo"]["state"] = "unmeasurable"; }},
         "PlaylistNormalizationError.missingMeasurement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the name used by the two-links case before each package is written. Removing a
        // path that does not exist is not an error.
        fs::remove(outside);
        const auto [directory, id] = write(c.changes);
        EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, id, hotel); }), c.expected);
    }
}

TEST_F(CompactBGMPackageTest, RefusesAWrongIDOrHotelAndAManifestReplacedDuringTheLoad) {
    const auto [directory, id] = write({});
    EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, testing::upperCased(id), hotel); }), corrupt);
    EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, HotelReleaseFiles::hash("x"), hotel); }),
              corrupt);
    // The directory and ID belong together here, so the files are not at fault: the manifest is
    // refused as invalid for the hotel asked for, not as corrupt.
    EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, id, "hotel-osaka"); }), invalid);

    // The receipts are read last, after every MP3 was decoded.
    const std::string last = std::max({source(0), source(1), source(2)});
    // Swaps the manifest when the receipt with the greatest digest is opened, late in the load.
    // The added newline leaves the JSON value unchanged, so the refusal depends on the manifest's
    // bytes and not on its meaning.
    testing::ReplaceFileOnOpen replace("measurements/" + last + ".json", directory / "manifest.json",
                                       testing::readTestFile(directory / "manifest.json") + "\n");
    EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, id, hotel); }), corrupt);
    // Shows that the replacement really took place, so the error above cannot stand for an
    // earlier, unrelated refusal.
    EXPECT_TRUE(replace.fired());
}

// Several damaged assets: the failure reported is the first in manifest order, whichever worker
// meets its failure first.
TEST_F(CompactBGMPackageTest, TheFirstDamagedAssetInManifestOrderIsReportedWithOneWorkerOrMany) {
    // An undamaged package is written only to read the asset order from its manifest, since the
    // order of the digests need not follow the fixture indices.
    const auto [clean, cleanID] = write({});
    std::vector<std::string> order;
    for (const JsonValueReader& asset : JsonObjectReader::parse(testing::readTestFile(clean / "manifest.json")).array("assets")) {
        order.push_back(asset.object().string("sourceSHA256"));
    }
    ASSERT_EQ(order.size(), 3u);
    // One fails before its decode, the other only after it.
    const auto damage = [](const std::string& foreignFormat, const std::string& wrongSize) {
        // Captures by copy because the returned function runs after damage has returned, when its
        // reference parameters may no longer be valid.
        return [=](CompactBGMPackage& p) {
            p.sources.assetManifest(foreignFormat)["format"] = "sorvanti.compact-mp3-asset.v2";
            JsonValue& manifest = p.sources.assetManifest(wrongSize);
            manifest["sourceBytes"] = manifest["sourceBytes"].get<std::int64_t>() + 1;
            // Both places that state the size get the same value, so the document agrees with
            // itself and only the MP3 contradicts it.
            manifest["analysis"]["asset"]["sourceBytes"] = manifest["sourceBytes"];
        };
    };
    struct Case {
        std::string name;
        Changes changes;
        std::string expected;
    };
    // The two cases exchange the damaged positions, and the expected error follows the first
    // asset. In the second case the last asset can fail early, before the first has finished
    // decoding, and must still not be the one reported.
    const std::vector<Case> cases = {
        {"foreign format first, wrong size last", {.documents = damage(order.front(), order.back())},
         "MP3AssetFailure.invalidFile"},
        {"wrong size first, foreign format last", {.documents = damage(order.back(), order.front())},
         "MP3AssetFailure.sourceChanged"},
    };
    for (const Case& c : cases) {
        const auto [directory, id] = write(c.changes);
        // The same package is loaded with one worker and then with three, enough for each asset to
        // have its own.
        for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
            // The pool lasts for one pass of the loop, so each worker count applies to a single
            // load.
            testing::ScopedWorkerPool pool(workers);
            EXPECT_EQ(outcomeOf([&] { PreparedCompactHotelRelease::load(directory, id, hotel); }), c.expected);
        }
    }
}

}  // namespace
}  // namespace sorvanti

/*
 * Checks the rules of a complete release manifest and the loading of a release directory by
 * starting from something valid and changing one thing per case. The manifest tests stay in
 * memory: a builder makes a manifest that passes, a case edits it, and the outcome is compared as
 * text. The loading tests write a package through staged changes, then load it with the ID which
 * that write returned. Changes made before the outer manifest is built from the tree can reach the
 * deeper checks, while changes made on disk afterwards must be found by comparing the directory
 * with the list.
 */
#include "SorvantiAudio/Packages/PreparedCompleteHotelRelease.h"

#include <gtest/gtest.h>

#include <functional>

#include "Fixtures/CompletePackageFixtures.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudioTests/Packages/PackageTestSupport.h"
#include "SorvantiAudioTests/ReleaseStore/ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::CompletePackage;
using fixtures::PackageTree;
using testing::outcomeOf;
using Manifest = CompleteHotelReleaseManifest;

const std::string hotel = CompletePackage::hotelID;
// Outcomes are compared as whole strings, so a case also fails when a refusal comes with the wrong
// error. This value stands for a call that returned without throwing.
const std::string ok = "ok";
const std::string invalid = "HotelReleaseError.invalidManifest";
const std::string corrupt = "HotelReleaseError.corruptRelease";
const std::string unsafe = "HotelReleaseError.unsafePath";
const std::string limit = "HotelReleaseError.limitExceeded";

// Equal numbers give equal digests, so a case can rebuild the path of an asset that validManifest
// listed, as both use number 0.
std::string hashNumber(int i) { return HotelReleaseFiles::hash("asset-" + std::to_string(i)); }

// The hash goes in unchecked, which lets cases build paths with upper-case or 63-digit hashes.
std::string assetPath(const std::string& half, const std::string& hash, const std::string& name) {
    return half + "/assets/" + hash + "-pcm48-stereo-f32-v1/" + name;
}

// The digest depends on the size alone: 2000 bytes gives the hash of "file:2000", whatever the
// path. Setting `bytes` afterwards leaves the digest as it was, so size cases don't disturb the
// IDs tied to it.
CompleteReleaseFile listed(std::string path, std::int64_t bytes) {
    return {.path = std::move(path), .bytes = bytes, .sha256 = HotelReleaseFiles::hash("file:" + std::to_string(bytes))};
}

// A manifest whose rules hold: the two halves' manifests (their IDs taken from the list) and
// `files` (by default the three files of one BGM asset).
Manifest validManifest(std::vector<CompleteReleaseFile> files = {}) {
    // The count so far is added to 1000, so the three files get 1000, 1001 and 1002 bytes and with
    // them three different digests.
    if (files.empty()) {
        for (const char* name : {"manifest.json", "original", "playback.caf"}) {
            files.push_back(listed(assetPath("bgm", hashNumber(0), name), 1000 + static_cast<int>(files.size())));
        }
    }
    files.push_back(listed("bgm/manifest.json", 2000));
    files.push_back(listed("chimes/manifest.json", 3000));
    // Validation wants strictly ascending paths and callers need not pass sorted files, so the
    // sort comes after both halves' manifests are added.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Each half's ID must equal the digest of its listed manifest, hence the same 2000 and 3000 as
    // in the entries above.
    Manifest manifest{.schemaVersion = 1,
                      .artifactKind = "sorvanti-complete-release",
                      .deploymentStatus = "developmentOnly",
                      .requiredPlayerCapability = "sorvanti-complete-chimes-v1",
                      .hotelID = hotel,
                      .hotelRevision = 3,
                      .bgmReleaseID = HotelReleaseFiles::hash("file:2000"),
                      .chimeCandidateID = HotelReleaseFiles::hash("file:3000"),
                      .files = std::move(files)};
    return manifest;
}

// The path must be listed: find_if would otherwise return end(), which must not be dereferenced.
// The reference lasts only until `files` is changed or replaced.
CompleteReleaseFile& named(Manifest& manifest, std::string_view path) {
    return *std::find_if(manifest.files.begin(), manifest.files.end(),
                         [path](const CompleteReleaseFile& f) { return f.path == path; });
}

// Paths differ by number while size and digest repeat. With the two halves' manifests added, 1022
// originals make 1024 files, the largest accepted list, and 1023 make one too many.
std::vector<CompleteReleaseFile> originals(int count, std::int64_t bytes) {
    std::vector<CompleteReleaseFile> files;
    for (int i = 0; i < count; ++i) files.push_back(listed(assetPath("bgm", hashNumber(i), "original"), bytes));
    return files;
}

TEST(CompleteManifest, ValidationRules) {
    const std::string h = hashNumber(0);
    // Sorting again after the insertion keeps the path order valid, so the added path or size is
    // the only thing a case can be refused for. The path is captured by copy because the function
    // runs long after the table is built.
    const auto add = [](const std::string& path, std::int64_t bytes = 10) {
        return [path, bytes](Manifest& m) {
            m.files.push_back(listed(path, bytes));
            std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        };
    };
    const auto setFiles = [](std::vector<CompleteReleaseFile> files) {
        return [files](Manifest& m) { m = validManifest(files); };
    };
    // 4 GiB in all: two halves' manifests of 1 byte each, 2^31 and 2^31 - 2 bytes of originals.
    const auto fourGiB = [](std::int64_t extra) {
        // The sum is 2147483648 + 2147483646 + 1 + 1 = 4294967296. With `extra` 1 the second file
        // has 2147483647 bytes, still within the limit for one file, so only the total is
        // exceeded.
        return [extra](Manifest& m) {
            m = validManifest({listed(assetPath("bgm", hashNumber(0), "original"), 2147483648),
                               listed(assetPath("bgm", hashNumber(1), "original"), 2147483646 + extra)});
            // Shrinking the entry after it was listed keeps its digest, so the release ID still
            // matches.
            named(m, "bgm/manifest.json").bytes = 1;
            named(m, "chimes/manifest.json").bytes = 1;
        };
    };
    struct Case {
        std::string name;
        std::function<void(Manifest&)> change;
        std::string expected;
    };
    // Limits are tested in pairs, the last accepted value and the first refused one. The expected
    // error differs by rule: one file over 2^31 bytes is an invalid manifest, while an oversized
    // half or asset manifest, or a total over 4 GiB, is a limit exceeded.
    const std::vector<Case> cases = {
        {"valid", [](Manifest&) {}, ok},
        {"schema 2", [](Manifest& m) { m.schemaVersion = 2; }, invalid},
        {"another kind", [](Manifest& m) { m.artifactKind = "sorvanti-compact-complete-release"; }, invalid},
        {"preparation only", [](Manifest& m) { m.deploymentStatus = "preparationOnly"; }, invalid},
        {"another capability", [](Manifest& m) { m.requiredPlayerCapability = "sorvanti-complete-v1"; }, invalid},
        {"another hotel", [](Manifest& m) { m.hotelID = "hotel-osaka"; }, invalid},
        {"revision 0", [](Manifest& m) { m.hotelRevision = 0; }, invalid},
        {"revision 1", [](Manifest& m) { m.hotelRevision = 1; }, ok},
        {"revision 2^31", [](Manifest& m) { m.hotelRevision = 2147483648; }, ok},
        {"revision 2^31 + 1", [](Manifest& m) { m.hotelRevision = 2147483649; }, invalid},
        {"upper-case BGM ID", [](Manifest& m) { m.bgmReleaseID = testing::upperCased(m.bgmReleaseID); }, invalid},
        {"one file", [](Manifest& m) { m.files = {listed("bgm/manifest.json", 2000)}; }, invalid},
        {"the two manifests alone", setFiles({}), ok},
        {"1024 files", setFiles(originals(1022, 10)), ok},
        {"1025 files", setFiles(originals(1023, 10)), invalid},
        {"paths not ascending", [](Manifest& m) { std::swap(m.files[0], m.files[1]); }, invalid},
        {"a repeated path", [](Manifest& m) { m.files.insert(m.files.begin(), m.files[0]); }, invalid},
        {"upper-case hash in an asset path", add(assetPath("bgm", testing::upperCased(h), "original")), invalid},
        {"another file directly under bgm", add("bgm/notes.json"), invalid},
        {"asset directory without the suffix", add("bgm/assets/" + h + "/original"), invalid},
        {"asset directory of 63 digits", add(assetPath("bgm", h.substr(1), "original")), invalid},
        {"an MP3 in an asset", add(assetPath("chimes", h, "source.mp3")), invalid},
        {"a trailing line feed", add(assetPath("chimes", h, "original") + "\n"), invalid},
        {"a chime asset file", add(assetPath("chimes", h, "original")), ok},
        {"an empty file", add(assetPath("chimes", h, "original"), 0), invalid},
        {"a file of 2^31 bytes", add(assetPath("chimes", h, "original"), 2147483648), ok},
        {"a file of 2^31 + 1 bytes", add(assetPath("chimes", h, "original"), 2147483649), invalid},
        {"a malformed file digest", [](Manifest& m) { m.files[0].sha256 = "sha256:" + m.files[0].sha256.substr(7); },
         invalid},
        {"BGM manifest of 16 MiB", [](Manifest& m) { named(m, "bgm/manifest.json").bytes = 16777216; }, ok},
        {"BGM manifest of 16 MiB + 1", [](Manifest& m) { named(m, "bgm/manifest.json").bytes = 16777217; }, limit},
        {"chime manifest of 256 KiB", [](Manifest& m) { named(m, "chimes/manifest.json").bytes = 262144; }, ok},
        {"chime manifest of 256 KiB + 1", [](Manifest& m) { named(m, "chimes/manifest.json").bytes = 262145; }, limit},
        {"asset manifest of 64 KiB", [&](Manifest& m) { named(m, assetPath("bgm", h, "manifest.json")).bytes = 65536; },
         ok},
        {"asset manifest of 64 KiB + 1",
         [&](Manifest& m) { named(m, assetPath("bgm", h, "manifest.json")).bytes = 65537; }, limit},
        {"exactly 4 GiB", fourGiB(0), ok},
        {"4 GiB + 1", fourGiB(1), limit},
        {"BGM ID of another file", [](Manifest& m) { m.bgmReleaseID = HotelReleaseFiles::hash("file:3000"); }, invalid},
        {"no chime manifest listed",
         [](Manifest& m) { std::erase_if(m.files, [](const auto& f) { return f.path == "chimes/manifest.json"; }); },
         invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new valid manifest, so no edit carries over to the next.
        Manifest manifest = validManifest();
        c.change(manifest);
        EXPECT_EQ(outcomeOf([&] { manifest.validate(hotel); }), c.expected);
    }
    // On success validate returns the sum of the listed sizes, here 8003.
    EXPECT_EQ(validManifest().validate(hotel), 1000 + 1001 + 1002 + 2000 + 3000);
    Manifest full = validManifest();
    fourGiB(0)(full);
    // The largest total is 2^32, one more than an unsigned 32-bit number can hold, so this also
    // shows that the sum is kept in a wider type.
    EXPECT_EQ(full.validate(hotel), 4294967296);
}

TEST(CompleteManifest, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
    JsonValue json = validManifest().toJson();
    // Unknown keys are added both at the top and inside a file entry, since the two objects are
    // read separately.
    json["note"] = "ignored";
    json["files"][0]["note"] = "ignored";
    EXPECT_EQ(Manifest::decode(writeJson(json)), validManifest());
    // The extra keys are still present here and were just accepted, so the missing ID alone causes
    // the error.
    json.erase("chimeCandidateID");
    EXPECT_EQ(outcomeOf([&] { Manifest::decode(writeJson(json)); }), "JsonError.missingKey");
    // Starting again restores the erased key; otherwise that could be reported instead of the
    // fractional size.
    json = validManifest().toJson();
    json["files"][0]["bytes"] = 1.5;
    EXPECT_EQ(outcomeOf([&] { Manifest::decode(writeJson(json)); }), "JsonError.wrongType");
}

// Keeps the package alive after writing, so that changes and expectations can ask it for asset
// directories and documents. Cases reach it through `this` when they run, which is why a table can
// be built before any package exists.
class CompletePackageTest : public ::testing::Test {
protected:
    using Changes = testing::PackageChanges<CompletePackage>;

    // Writes a fresh package (kept in `current`) as changed into a new directory.
    std::pair<fs::path, std::string> write(const Changes& changes) {
        // A new package replaces the last one, because the documents stage edits the object itself
        // and would otherwise affect later cases.
        current = std::make_unique<CompletePackage>();
        // The counter is raised first, giving package-1, package-2 and so on, as each write needs
        // a directory of its own.
        const fs::path directory = scratch / ("package-" + std::to_string(++written));
        return {directory, testing::writeChanged(*current, changes, directory)};
    }

    // The background music's manifest in the tree, changed and written back.
    static std::function<void(PackageTree&)> bgmManifest(std::function<void(HotelReleaseManifest&)> change) {
        // Runs in the files stage, before the outer manifest is built from the tree. The rewritten
        // bytes are therefore the ones it describes, and a case can get past the outer list to the
        // rules of the music's own manifest.
        return [change](PackageTree& files) {
            HotelReleaseManifest manifest = HotelReleaseManifest::decode(files.at("bgm/manifest.json").bytes);
            change(manifest);
            files["bgm/manifest.json"] = fixtures::PackageFile::text(manifest.encoded());
        };
    }

    testing::ScratchDirectory scratch{"complete-package"};
    std::unique_ptr<CompletePackage> current;
    int written = 0;
};

TEST_F(CompletePackageTest, LoadsBothHalvesAndChangesNothing) {
    const auto [directory, id] = write({});
    // Taken after writing and before loading, so any difference below was made by the load.
    const auto before = testing::treeOf(directory);
    const PreparedCompleteHotelRelease release = PreparedCompleteHotelRelease::load(directory, id, hotel);
    EXPECT_EQ(testing::treeOf(directory), before);

    EXPECT_EQ(release.releaseID(), id);
    EXPECT_EQ(release.manifest().hotelRevision, 3);
    // Read from disk rather than from the loaded object, so the ID and size below are checked
    // against an independent source.
    const std::string bgmBytes = testing::readTestFile(directory / "bgm" / "manifest.json");
    EXPECT_EQ(release.bgm().releaseID(), HotelReleaseFiles::hash(bgmBytes));
    EXPECT_EQ(release.bgm().manifest(), current->bgmManifest());
    // Beyond the manifest's own length the expected count adds 8192 + 1536 = 9728 bytes.
    EXPECT_EQ(release.bgm().metadataBytes(), static_cast<std::int64_t>(bgmBytes.size()) + 8192 + 512 * 3);
    EXPECT_EQ(release.bgm().program().verifiedAssetCount(), 3);
    EXPECT_EQ(release.bgm().program().definition(), current->program);
    EXPECT_EQ(release.chimes().candidateID(),
              HotelReleaseFiles::hash(testing::readTestFile(directory / "chimes" / "manifest.json")));
    // Stops the test on a wrong count, because entries[0] below would be out of range on an empty
    // list.
    ASSERT_EQ(release.chimes().manifest().entries.size(), 1u);
    EXPECT_EQ(release.chimes().manifest().entries[0].id, CompletePackage::ruleID);
}

TEST_F(CompletePackageTest, RefusesDamage) {
    const fs::path outside = scratch / "outside";
    // Looks up `current` at the time of the call, so it finds the package that write has just made
    // for the case.
    const auto asset = [this](const fs::path& d, int index, const char* name) {
        return d / "bgm" / "assets" / current->asset(index).directory.filename() / name;
    };
    const auto schedule = [](std::vector<std::int64_t> hours) {
        return [hours](CompletePackage& p) {
            JsonValue frames = JsonValue::array();
            // Hours become frames at 48000 a second: hour 6 is 1036800000. Hour 18 is 3110400000,
            // too large for a signed 32-bit number, hence the 64-bit hours.
            for (std::int64_t hour : hours) frames.push_back(hour * 3600 * 48000);
            p.chimeCandidate["scheduleFrames"] = frames;
        };
    };
    struct Case {
        std::string name;
        Changes changes;
        std::string expected;
    };
    // Each row fills one stage and leaves the others empty. Among the disk rows, a link, a missing
    // file or a group-writable directory is an unsafe path, while extra entries and bytes that
    // differ from the list are a corrupt release.
    const std::vector<Case> cases = {
        // Entries and listed files.
        {"an extra file next to manifest.json",
         {.disk = [](const fs::path& d) { testing::writeTestFile(d / "README", "x"); }}, corrupt},
        {"an extra file inside an asset directory",
         {.disk = [&](const fs::path& d) { testing::writeTestFile(asset(d, 1, "notes"), "x"); }}, corrupt},
        {"a listed file that is a symbolic link",
         {.disk =
              [&](const fs::path& d) {
                  // The file moves out of the package and the link leads to it, so its content is
                  // still right when read through the link. Only a check of the entry itself can
                  // refuse it.
                  fs::rename(asset(d, 0, "original"), outside);
                  fs::create_symlink(outside, asset(d, 0, "original"));
              }},
         unsafe},
        {"a listed file gone", {.disk = [&](const fs::path& d) { fs::remove(asset(d, 2, "playback.caf")); }}, unsafe},
        {"a listed file one byte short",
         {.disk =
              [&](const fs::path& d) {
                  const std::string bytes = testing::readTestFile(asset(d, 1, "original"));
                  fs::remove(asset(d, 1, "original"));
                  testing::writeTestFile(asset(d, 1, "original"), bytes.substr(1));
              }},
         corrupt},
        {"a listed file changed, same size",
         {.disk =
              [&](const fs::path& d) {
                  std::string bytes = testing::readTestFile(asset(d, 1, "playback.caf"));
                  // Flipping one bit of the last byte keeps the length, so the size check passes
                  // and only the digest shows the change.
                  bytes.back() ^= 0x01;
                  fs::remove(asset(d, 1, "playback.caf"));
                  testing::writeTestFile(asset(d, 1, "playback.caf"), bytes);
              }},
         corrupt},
        {"a group-writable assets directory",
         {.disk = [](const fs::path& d) { fs::permissions(d / "bgm" / "assets", fs::perms::group_write, fs::perm_options::add); }},
         unsafe},
        {"an asset file left out of the list",
         {.manifest =
              [](JsonValue& m) {
                  // The file stays on disk and only its entry goes, so the directory holds
                  // something the list doesn't name.
                  JsonValue& files = m["files"];
                  for (std::size_t i = 0; i < files.size(); ++i) {
                      if (files[i]["path"].get<std::string>().ends_with("/original")) {
                          files.erase(i);
                          // One entry is enough, and going on after the erase would skip the
                          // element that moved into position i.
                          break;
                      }
                  }
              }},
         corrupt},
        // The background music.
        {"programme schema 1", {.documents = [](auto& p) { p.program.schemaVersion = 1; }}, invalid},
        {"an asset no playlist references",
         {.files = bgmManifest([this](HotelReleaseManifest& m) {
              m.assets.push_back(current->asset(3).manifest);
              // Descending assets are refused by another rule with the same error, so the order is
              // restored to leave the missing playlist reference as the only reason.
              std::sort(m.assets.begin(), m.assets.end(),
                        [](const auto& a, const auto& b) { return a.sourceSHA256 < b.sourceSHA256; });
          })},
         invalid},
        {"a referenced track without asset", {.files = bgmManifest([](HotelReleaseManifest& m) { m.assets.pop_back(); })},
         invalid},
        {"assets in descending order",
         {.files = bgmManifest([](HotelReleaseManifest& m) { std::reverse(m.assets.begin(), m.assets.end()); })},
         invalid},
        {"a listed asset manifest other than the verified one",
         {.files = bgmManifest([](HotelReleaseManifest& m) { m.assets[0].samplePeak /= 2; })}, corrupt},
        // The two halves.
        {"lanes in different time zones",
         {.documents = [](auto& p) { p.program.b = fixtures::dailySchedule("UTC", {{"06:00", "main"}}); }}, invalid},
        {"candidate of another revision", {.documents = [](auto& p) { p.chimeCandidate["hotelRevision"] = 4; }},
         invalid},
        {"candidate of another route", {.documents = [](auto& p) { p.chimeCandidate["route"] = "independentMono"; }},
         invalid},
        {"schedule frames without lane b's start", {.documents = schedule({0, 12})}, invalid},
        {"schedule frames with a start no lane has", {.documents = schedule({0, 6, 12, 18})}, invalid},
        {"a chime candidate error passes through", {.documents = [](auto& p) { p.chimeCandidate["planVersion"] = 0; }},
         "ChimeCandidateError.invalidManifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The symbolic-link case leaves a file here. Removing a path that doesn't exist only
        // returns false, so the other cases pass through unharmed.
        fs::remove(outside);
        // The ID is that of the manifest as changed, so a manifest edit isn't refused merely for
        // having a different ID.
        const auto [directory, id] = write(c.changes);
        EXPECT_EQ(outcomeOf([&] { PreparedCompleteHotelRelease::load(directory, id, hotel); }), c.expected);
    }
}

TEST_F(CompletePackageTest, RefusesAMalformedIDAndAnotherHotel) {
    const auto [directory, id] = write({});
    // The package itself is intact in both calls. The ID differs from the right one only in letter
    // case, and it must be refused rather than converted.
    EXPECT_EQ(outcomeOf([&] { PreparedCompleteHotelRelease::load(directory, testing::upperCased(id), hotel); }),
              corrupt);
    EXPECT_EQ(outcomeOf([&] { PreparedCompleteHotelRelease::load(directory, id, "hotel-osaka"); }), invalid);
}

}  // namespace
}  // namespace sorvanti

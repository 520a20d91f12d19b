/*
 * Covers a complete release, background music and chimes together, at three depths: validating a
 * manifest value, decoding its text, and loading a whole package from disk. The manifest tests
 * begin with a valid manifest and change it case by case. The loading tests take a consistent
 * fixture package, apply changes at a chosen stage, write it into a fresh directory and load it
 * under the ID that writing returned. Outcomes are compared as text, so a case pins which error is
 * raised and, where two rules are broken, which step runs first.
 */
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudioTests/Packages/PackageTestSupport.h"
#include "SorvantiAudioTests/ReleaseStore/ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::CompactCompletePackage;
using fixtures::PackageTree;
using testing::outcomeOf;

const std::string hotel = fixtures::CompactBGMPackage::hotelID;
// The outcome of a call that returns without throwing; the other constants are the error type and
// case. Two of them end in invalidManifest, and the prefix tells the release's refusal from the
// chime plan's.
const std::string ok = "ok";
const std::string invalid = "HotelReleaseError.invalidManifest";
const std::string corrupt = "HotelReleaseError.corruptRelease";
const std::string unsafe = "HotelReleaseError.unsafePath";
const std::string chimeInvalid = "ChimeCandidateError.invalidManifest";
const std::string collision = "ChimeCandidateError.collision";
const std::string unsupported = "ChimeCandidateError.unsupportedPolicy";
const std::string mismatch = "PlaylistNormalizationError.contentMismatch";

// ---- validate ----

CompleteReleaseFile listed(std::string path, std::int64_t bytes) {
    // The digest is made from the size and not from any content, so it is merely well formed. A
    // case that later changes the size keeps the digest, and the IDs that name it still agree.
    return {.path = std::move(path), .bytes = bytes, .sha256 = HotelReleaseFiles::hash("file:" + std::to_string(bytes))};
}

// Gives a repeatable digest for each index, which the helpers use as the hash part of asset and
// receipt paths.
std::string hashNumber(int i) { return HotelReleaseFiles::hash("source-" + std::to_string(i)); }

// A manifest whose rules all hold; `files` replaces the default list (the two documents
// then get the digests the IDs name).
CompactCompleteReleaseManifest validManifest(std::vector<CompleteReleaseFile> files = {}) {
    // An empty list stands for the default one, two documents and one MP3 of 6600 bytes together,
    // so an empty manifest cannot be asked for here.
    if (files.empty()) {
        files = {listed("bgm/manifest.json", 900), listed("chimes/plan.json", 700),
                 listed("chimes/assets/" + hashNumber(1) + "/source.mp3", 5000)};
    }
    // Validation wants ascending paths. Sorting here lets callers give their files in any order
    // without breaking that rule by accident.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    CompactCompleteReleaseManifest manifest{.schemaVersion = 1,
                                            .artifactKind = "sorvanti-compact-complete-release",
                                            .requiredPlayerCapability = "sorvanti-compact-complete-v1",
                                            .deploymentStatus = "preparationOnly",
                                            .hotelID = hotel,
                                            .hotelSettingsSHA256 = std::string(64, 'c'),
                                            .bgmReleaseID = "",
                                            .chimePlanSHA256 = "",
                                            .hotelRevision = 7,
                                            .files = std::move(files)};
    // The two IDs must equal the digests listed for their documents, so they are copied from the
    // list. If a document is not listed, its ID stays empty.
    for (const CompleteReleaseFile& file : manifest.files) {
        if (file.path == "bgm/manifest.json") manifest.bgmReleaseID = file.sha256;
        if (file.path == "chimes/plan.json") manifest.chimePlanSHA256 = file.sha256;
    }
    return manifest;
}

// 160 files of exactly 4 GiB: 31 MP3s of 128 MiB, 127 receipts of 1 MiB and the two documents
// sharing the last MiB.
std::vector<CompleteReleaseFile> fourGiB() {
    // The sum is 31 × 134217728 + 127 × 1048576 + 1048575 + 1 = 4294967296 bytes. No file exceeds
    // its own limit, so the total is the only thing at its edge.
    std::vector<CompleteReleaseFile> files = {listed("bgm/manifest.json", 1048575), listed("chimes/plan.json", 1)};
    for (int i = 0; i < 31; ++i) files.push_back(listed("bgm/assets/" + hashNumber(i) + "/source.mp3", 134217728));
    for (int i = 0; i < 127; ++i) files.push_back(listed("bgm/measurements/" + hashNumber(i) + ".json", 1048576));
    return files;
}

std::vector<CompleteReleaseFile> countOf(int count) {
    std::vector<CompleteReleaseFile> files = {listed("bgm/manifest.json", 900), listed("chimes/plan.json", 700)};
    // The two documents are part of the count, so a count of 482 adds 480 receipts.
    for (int i = 0; static_cast<int>(files.size()) < count; ++i) {
        files.push_back(listed("chimes/measurements/" + hashNumber(i) + ".json", 100));
    }
    return files;
}

// The first listed file whose path ends with `suffix`.
CompleteReleaseFile& named(CompactCompleteReleaseManifest& manifest, std::string_view suffix) {
    // Some listed path must end with the suffix, because the search result is dereferenced at
    // once. The result is a reference into the manifest, so a case can edit the entry in place.
    return *std::find_if(manifest.files.begin(), manifest.files.end(),
                         [suffix](const CompleteReleaseFile& f) { return f.path.ends_with(suffix); });
}

// The manifest's text with the revision written as a number with a fraction.
std::string withFractionalRevision(const std::string& text) {
    // Finds the comma or brace that ends the revision and puts .0 in front of it, so 7 becomes
    // 7.0: the same value, but no longer written as an integer.
    const std::string key = "\"hotelRevision\":";
    const std::size_t at = text.find(key);
    const std::size_t end = text.find_first_of(",}", at);
    return text.substr(0, end) + ".0" + text.substr(end);
}

TEST(CompactCompleteManifest, ValidationRules) {
    using Manifest = CompactCompleteReleaseManifest;
    const std::string h = hashNumber(1);
    // The last field is the hotel the caller expects. It defaults to the fixture's hotel, and the
    // blank-hotel case sets it so that both sides agree and the blank itself has to be refused.
    struct Case {
        std::string name;
        std::function<void(Manifest&)> change;
        std::string expected;
        std::string hotelID = hotel;
    };
    // Adds one file and sorts again, so a refused case fails because of the path it adds and not
    // because the list is out of order.
    const auto path = [](const std::string& text) {
        return [text](Manifest& m) {
            m.files.push_back(listed(text, 10));
            std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        };
    };
    // Builds the manifest anew from the list, so the order and the two document digests still fit
    // and the number or the sizes of the files decide the outcome.
    const auto setFiles = [](std::vector<CompleteReleaseFile> files) {
        return [files](Manifest& m) { m = validManifest(files); };
    };
    // Limits come in pairs, the last value accepted and the first one refused. For example 482
    // files pass and 483 do not, and an MP3 may have 134217728 bytes but not one more. The
    // documents have a smaller limit of their own, 1048576 bytes.
    const std::vector<Case> cases = {
        {"valid", [](Manifest&) {}, ok},
        {"schema 2", [](Manifest& m) { m.schemaVersion = 2; }, invalid},
        {"another kind", [](Manifest& m) { m.artifactKind = "sorvanti-compact-bgm-release"; }, invalid},
        {"another capability", [](Manifest& m) { m.requiredPlayerCapability = "sorvanti-compact-mp3-v1"; }, invalid},
        {"development status", [](Manifest& m) { m.deploymentStatus = "developmentOnly"; }, invalid},
        {"another hotel", [](Manifest& m) { m.hotelID = "hotel-osaka"; }, invalid},
        {"blank hotel on both sides", [](Manifest& m) { m.hotelID = " "; }, invalid, " "},
        {"revision 0", [](Manifest& m) { m.hotelRevision = 0; }, invalid},
        {"revision 1", [](Manifest& m) { m.hotelRevision = 1; }, ok},
        {"revision 2^31", [](Manifest& m) { m.hotelRevision = 2147483648; }, ok},
        {"revision 2^31 + 1", [](Manifest& m) { m.hotelRevision = 2147483649; }, invalid},
        {"upper-case settings digest", [](Manifest& m) { m.hotelSettingsSHA256 = std::string(64, 'C'); }, invalid},
        {"one file", setFiles({listed("bgm/manifest.json", 1)}), invalid},
        {"482 files", setFiles(countOf(482)), ok},
        {"483 files", setFiles(countOf(483)), invalid},
        {"MP3 of 128 MiB", [](Manifest& m) { named(m, ".mp3").bytes = 134217728; }, ok},
        {"MP3 of 128 MiB + 1", [](Manifest& m) { named(m, ".mp3").bytes = 134217729; }, invalid},
        {"document of 1 MiB", [](Manifest& m) { named(m, "plan.json").bytes = 1048576; }, ok},
        {"document of 1 MiB + 1", [](Manifest& m) { named(m, "plan.json").bytes = 1048577; }, invalid},
        {"empty file", [](Manifest& m) { named(m, ".mp3").bytes = 0; }, invalid},
        {"exactly 4 GiB", setFiles(fourGiB()), ok},
        {"4 GiB + 1",
         [](Manifest& m) {
             // The list is not sorted yet, so index 1 is still the plan. Raising it from 1 byte to
             // 2 makes the total 4294967297 while each file stays within its own limit.
             std::vector<CompleteReleaseFile> files = fourGiB();
             files[1].bytes = 2;
             m = validManifest(files);
         },
         invalid},
        {"upper-case file digest",
         [](Manifest& m) { named(m, ".mp3").sha256 = testing::upperCased(named(m, ".mp3").sha256); }, invalid},
        {"descending paths", [](Manifest& m) { std::reverse(m.files.begin(), m.files.end()); }, invalid},
        {"repeated path", [](Manifest& m) { m.files.insert(m.files.begin() + 2, m.files[2]); }, invalid},
        {"receipt path", path("bgm/measurements/" + h + ".json"), ok},
        {"trailing line feed", path("bgm/measurements/" + h + ".json\n"), invalid},
        {"upper-case hash in a path", path("bgm/assets/" + testing::upperCased(h) + "/source.mp3"), invalid},
        {"63 digits", path("bgm/assets/" + h.substr(1) + "/source.mp3"), invalid},
        {"other file in an asset", path("chimes/assets/" + h + "/original"), invalid},
        {"chime candidate manifest", path("chimes/manifest.json"), invalid},
        {"upper-case suffix", path("chimes/measurements/" + h + ".JSON"), invalid},
        {"a third half", path("extra/assets/" + h + "/source.mp3"), invalid},
        {"leading slash", path("/bgm/assets/" + h + "/source.mp3"), invalid},
        {"plan digest differs", [](Manifest& m) { m.chimePlanSHA256 = std::string(64, 'd'); }, invalid},
        {"BGM ID differs", [](Manifest& m) { m.bgmReleaseID = std::string(64, 'd'); }, invalid},
        {"no plan listed",
         [](Manifest& m) { std::erase_if(m.files, [](const auto& f) { return f.path == "chimes/plan.json"; }); },
         invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases edit the manifest in place, so each one needs a new valid manifest.
        Manifest manifest = validManifest();
        c.change(manifest);
        EXPECT_EQ(outcomeOf([&] { manifest.validate(c.hotelID); }), c.expected);
    }
    // On success the result is the sum of the listed sizes, here 6600 bytes. The 4 GiB total below
    // is one more than an unsigned 32-bit integer holds.
    EXPECT_EQ(validManifest().validate(hotel), 900 + 700 + 5000);
    EXPECT_EQ(validManifest(fourGiB()).validate(hotel), 4294967296);
}

TEST(CompactCompleteManifest, DecodingRefusesAnyOtherKeySet) {
    const JsonValue base = validManifest().toJson();
    // The unchanged text has to decode to an equal manifest; otherwise the refusals below could
    // come from the base and not from the change made to it.
    EXPECT_EQ(CompactCompleteReleaseManifest::decode(writeJson(base)), validManifest());
    struct Case {
        std::string name;
        std::function<void(JsonValue&)> change;
        std::string expected;
    };
    // A wrong set of keys or a wrong container is refused as an invalid manifest. A field of the
    // wrong type inside a well-shaped entry comes out as the JSON reader's own error instead.
    const std::vector<Case> cases = {
        {"an eleventh key", [](JsonValue& j) { j["note"] = "x"; }, invalid},
        {"a missing key", [](JsonValue& j) { j.erase("hotelSettingsSHA256"); }, invalid},
        {"a file entry with a fourth key", [](JsonValue& j) { j["files"][1]["mode"] = 384; }, invalid},
        {"a file entry without bytes", [](JsonValue& j) { j["files"][1].erase("bytes"); }, invalid},
        {"files not an array", [](JsonValue& j) { j["files"] = JsonValue::object(); }, invalid},
        {"a file entry not an object", [](JsonValue& j) { j["files"][0] = "bgm/manifest.json"; }, invalid},
        {"bytes as text", [](JsonValue& j) { j["files"][0]["bytes"] = "900"; }, "JsonError.wrongType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue json = base;
        c.change(json);
        EXPECT_EQ(outcomeOf([&] { CompactCompleteReleaseManifest::decode(writeJson(json)); }), c.expected);
    }
    // The value 7.0 equals 7, yet the revision must be written as an integer.
    EXPECT_EQ(outcomeOf([&] { CompactCompleteReleaseManifest::decode(withFractionalRevision(writeJson(base))); }),
              "JsonError.wrongType");
    EXPECT_EQ(outcomeOf([] { CompactCompleteReleaseManifest::decode("[]"); }), invalid);
    // This text also lacks nine of the ten keys, so the outcome shows that the repeated key is
    // noticed before the key set is checked.
    EXPECT_EQ(outcomeOf([] { CompactCompleteReleaseManifest::decode("{\"schemaVersion\":1,\"schemaVersion\":1}"); }),
              "JsonError.duplicateKey");
}

// ---- load ----

class CompactCompletePackageTest : public ::testing::Test {
protected:
    using Changes = testing::PackageChanges<CompactCompletePackage>;

    // Writes the package as changed into a new directory and returns it with its ID.
    std::pair<fs::path, std::string> write(const Changes& changes, CompactCompletePackage package = {}) {
        // The counter gives each package a directory of its own, so a test that writes dozens of
        // them never finds files of an earlier case. The package is taken by value, which leaves
        // the caller's copy as it was built.
        const fs::path directory = scratch / ("package-" + std::to_string(++written));
        return {directory, testing::writeChanged(package, changes, directory)};
    }

    std::string outcome(const Changes& changes) {
        // The load uses the ID that belongs to the package as changed, so a refusal comes from the
        // change itself and not from a stale ID.
        const auto [directory, id] = write(changes);
        return outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, id, hotel); });
    }

    // The digest of a fixture MP3, which also names its asset directory and its receipt file
    // inside the package.
    static std::string source(int index) { return CompactCompletePackage::hash(index); }

    testing::ScratchDirectory scratch{"compact-complete"};
    int written = 0;
};

TEST_F(CompactCompletePackageTest, LoadsEveryRuleWithItsSourceAndChangesNothing) {
    const auto [directory, id] = write({});
    // The tree is recorded before the load and compared after it, because loading must leave the
    // package exactly as it was.
    const auto before = testing::treeOf(directory);
    const PreparedCompactCompleteRelease release = PreparedCompactCompleteRelease::load(directory, id, hotel);
    EXPECT_EQ(testing::treeOf(directory), before);

    EXPECT_EQ(release.releaseID(), id);
    EXPECT_EQ(release.manifest().hotelRevision, 7);
    EXPECT_EQ(release.bgm().releaseID(), release.manifest().bgmReleaseID);
    EXPECT_EQ(release.bgm().program().definition().route, PlaybackRoute::mix);
    EXPECT_EQ(release.policies(), (ChimeCandidatePolicies{.scheduleOverlap = "resumePaused",
                                                           .missedEvent = "skip",
                                                           .interruptedEvent = "restartFromBeginning"}));
    // The standard package has two chime sources, 3 and 4, for three entries: the first and the
    // last entry share source 3, so their rules carry the same digests and length.
    const PlaybackMP3Inspection& bell = fixtures::packageMP3(3).inspection;
    const PlaybackMP3Inspection& gong = fixtures::packageMP3(4).inspection;
    const CompactCompletePackage package;
    // The rules come in the order of the plan's entries. The start is in seconds of the day, so
    // 12:30:15 is 45015, while the values after it are in frames at 48 kHz, so 72000 is 1.5 s.
    const std::vector<CompactChimeRule> expected = {
        {package.entries[0].id, "Morning", source(3), bell.decodedStereoSHA256, 9 * 3600, 48000, 96000, bell.frames},
        {package.entries[1].id, "Lunch", source(4), gong.decodedStereoSHA256, 12 * 3600 + 30 * 60 + 15, 24000, 72000,
         gong.frames},
        {package.entries[2].id, "Evening", source(3), bell.decodedStereoSHA256, 21 * 3600, 0, 0, bell.frames},
    };
    EXPECT_EQ(release.rules(), expected);
}

// What a load established, as one text: the digests, frames, gains and revisions that playback
// and the documents made from the release depend on.
std::string fingerprint(const PreparedCompactCompleteRelease& release) {
    // The texts are compared as a whole, so the order of the rules and of the walks below counts
    // as well as the values.
    std::string text = release.releaseID() + ";" + writeJson(release.quietAuditionLevel().json()) + ";";
    for (const CompactChimeRule& rule : release.rules()) {
        text += rule.id + "," + rule.sourceSHA256 + "," + rule.pcmSHA256 + "," + std::to_string(rule.frames) + ";";
    }
    const LocalHotelProgram& program = release.bgm().program();
    for (const auto& [source, asset] : program.assets()) {
        text += source + "," + std::to_string(asset.frames) + "," + asset.contentRevision + ";";
        // Only an asset stored as a playback MP3 has an inspection to add; any other kind is
        // covered by its frames and content revision.
        if (const auto* mp3 = std::get_if<PreparedPlaybackMP3Asset>(&asset.storage)) {
            text += writeJson(mp3->inspection().json()) + ";";
        }
    }
    for (const auto& [track, gains] : program.normalizedTracks()) {
        for (const auto& [key, gain] : gains) {
            // std::to_string keeps six decimals of a double and could hide a small difference
            // between two gains, so the gain goes through the JSON writer.
            text += track + "," + key + "," + writeJson(JsonValue(gain.gain)) + "," + gain.revision + ";";
        }
    }
    for (const auto& [id, content] : program.contentIDs()) text += id + "," + content.sha256 + ";";
    return text;
}

TEST_F(CompactCompletePackageTest, OneWorkerOrManyLoadTheSameRelease) {
    const auto [directory, id] = write({});
    std::string sequential;
    {
        // The inner block ends the one-worker pool before the next pool is set up, while its
        // fingerprint stays outside as the reference for the others.
        testing::ScopedWorkerPool pool(1);
        sequential = fingerprint(PreparedCompactCompleteRelease::load(directory, id, hotel));
    }
    // With several workers the pieces of work may finish in another order from run to run, and
    // nothing of that may show in the result.
    for (const std::size_t workers : {std::size_t{2}, std::size_t{8}}) {
        testing::ScopedWorkerPool pool(workers);
        EXPECT_EQ(fingerprint(PreparedCompactCompleteRelease::load(directory, id, hotel)), sequential)
            << workers << " workers";
    }
}

TEST_F(CompactCompletePackageTest, ACancellationEndsTheLoadOnceTheDecodesRunningEndAndChangesNothing) {
    const auto [directory, id] = write({});
    const auto before = testing::treeOf(directory);
    // Held in an optional so that the pool can be ended in the middle of the test, before the last
    // checks, and not only when the test returns.
    std::optional<testing::ScopedWorkerPool> pool(std::in_place, 2);
    CancelSource cancel;
    // Atomic because the hook may run on several pool workers at once, while the test reads the
    // count from its own thread.
    std::atomic<int> opened{0};
    // The first compact asset manifest opened cancels the load.
    const testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view path) {
        // Only a manifest.json below an assets directory counts. The package's own manifest and
        // that of the background music have no such directory in their path inside the package, so
        // the load gets past them before it is cancelled.
        if (call == posix::SystemCall::open && path.find("/assets/") != std::string_view::npos &&
            path.ends_with("/manifest.json")) {
            ++opened;
            cancel.cancel();
        }
        return 0;
    });
    EXPECT_EQ(outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, id, hotel, nullptr, cancel.token()); }),
              "cancelled");
    const int atReturn = opened.load();
    // Another worker may open its manifest before it notices the cancellation, so the count is at
    // least one and not exactly one.
    EXPECT_GE(atReturn, 1);
    // Nothing went on reading after the load returned (the pool's workers are joined first, so
    // a stray item would have run), and the package is as it was.
    pool.reset();
    EXPECT_EQ(opened.load(), atReturn);
    EXPECT_EQ(testing::treeOf(directory), before);
}

TEST_F(CompactCompletePackageTest, RefusesDamageInTheOrderTheStepsRun) {
    // Lies in the scratch directory beside the packages, so a link to it leads out of the package
    // being loaded.
    const std::string outsideFile = (scratch / "outside").string();
    // Leaves one chime MP3 and points every input at it. The inputs keep their upload IDs and the
    // entries still refer to those, so several uploads now share one source.
    const auto onlyChimeSource = [](CompactCompletePackage& p, int index) {
        p.chimeSources.clear();
        p.chimeSources.add(fixtures::packageMP3(index));
        for (auto& input : p.inputs) input.sourceSHA256 = source(index);
    };
    struct Case {
        // A case may change the package at several stages: the fixture's fields, the plan's JSON,
        // the file tree, the manifest's JSON or the written directory. Changes to the plan or the
        // tree are made before the digests are taken, which is why plan version 127 still loads.
        std::string name;
        Changes changes;
        std::string expected;
    };
    // The groups follow the steps of the load. A case reaches its own step only if the earlier
    // ones accept the package, so a case for a late step has to keep everything before it
    // consistent.
    const std::vector<Case> cases = {
        // The directory and the manifest.
        {"stray hidden top-level file", {.disk = [](const fs::path& d) { testing::writeTestFile(d / ".stray", "x"); }},
         corrupt},
        {"manifest.json a symbolic link",
         {.disk =
              [&](const fs::path& d) {
                  // The real manifest moves outside and a link takes its place. Its content can
                  // still be read through the link and is unchanged, so it is the link itself that
                  // is refused.
                  fs::rename(d / "manifest.json", outsideFile);
                  fs::create_symlink(outsideFile, d / "manifest.json");
              }},
         unsafe},
        {"a stray file is found before the linked manifest is read",
         {.disk =
              [&](const fs::path& d) {
                  // Two rules are broken at once. The result is the stray file's error and not the
                  // link's, which fixes the order: the directory is listed before the manifest is
                  // opened.
                  fs::rename(d / "manifest.json", outsideFile);
                  fs::create_symlink(outsideFile, d / "manifest.json");
                  testing::writeTestFile(d / ".stray", "x");
              }},
         corrupt},
        {"an eleventh manifest key", {.manifest = [](JsonValue& m) { m["note"] = "x"; }}, invalid},
        {"a file entry with a fourth key", {.manifest = [](JsonValue& m) { m["files"][0]["mode"] = 384; }}, invalid},
        {"files in descending order",
         {.manifest =
              [](JsonValue& m) {
                  JsonValue reversed = JsonValue::array();
                  for (auto it = m["files"].rbegin(); it != m["files"].rend(); ++it) reversed.push_back(*it);
                  m["files"] = reversed;
              }},
         invalid},
        {"revision 2^31 in manifest and plan", {.documents = [](auto& p) { p.hotelRevision = 2147483648; }}, ok},
        {"revision 0 in manifest and plan", {.documents = [](auto& p) { p.hotelRevision = 0; }}, invalid},
        // The tree walk.
        {"empty asset directory of a source no input names",
         {.disk = [](const fs::path& d) { fs::create_directory(d / "chimes" / "assets" / source(5)); }}, corrupt},
        {"extra file in chimes/measurements",
         {.disk = [](const fs::path& d) { testing::writeTestFile(d / "chimes" / "measurements" / "notes.json", "{}"); }},
         corrupt},
        {"listed file with a second hard link",
         {.disk = [&](const fs::path& d) { testing::linkOutside(d / "chimes" / "plan.json", outsideFile); }}, unsafe},
        {"group-writable bgm directory", {.disk = [](const fs::path& d) { fs::permissions(d / "bgm", fs::perms::group_write, fs::perm_options::add); }},
         unsafe},
        {"listed MP3 changed, same size",
         {.disk =
              [](const fs::path& d) {
                  const fs::path mp3 = d / "chimes" / "assets" / source(3) / "source.mp3";
                  std::string bytes = testing::readTestFile(mp3);
                  // Flipping bits in one byte keeps the size, so the size check passes and only
                  // the digest can reveal the change.
                  bytes[bytes.size() / 2] ^= 0x55;
                  fs::remove(mp3);
                  testing::writeTestFile(mp3, bytes);
              }},
         corrupt},
        {"listed receipt gone",
         {.disk = [](const fs::path& d) { fs::remove(d / "chimes" / "measurements" / (source(4) + ".json")); }},
         corrupt},
        // The plan's shape and header.
        {"extra key in the plan", {.plan = [](JsonValue& p) { p["note"] = "x"; }}, invalid},
        {"extra key in a slot", {.plan = [](JsonValue& p) { p["hotelSettings"]["slots"][0]["note"] = "x"; }}, invalid},
        {"extra key in an entry", {.plan = [](JsonValue& p) { p["document"]["entries"][1]["note"] = "x"; }}, invalid},
        {"inputs not an array", {.plan = [](JsonValue& p) { p["inputs"] = JsonValue::object(); }}, invalid},
        {"extra key in settings", {.documents = [](auto& p) { p.settings["note"] = "x"; }}, unsupported},
        {"settings value a number", {.documents = [](auto& p) { p.settings["maximumBoostDB"] = 6; }},
         "JsonError.wrongType"},
        {"plan version 127", {.plan = [](JsonValue& p) { p["planVersion"] = 127; }}, ok},
        {"plan version 128", {.plan = [](JsonValue& p) { p["planVersion"] = 128; }}, invalid},
        {"plan version 0", {.plan = [](JsonValue& p) { p["planVersion"] = 0; }}, invalid},
        {"plan revision differs", {.plan = [](JsonValue& p) { p["hotelSettings"]["revision"] = 8; }}, invalid},
        {"plan route differs", {.plan = [](JsonValue& p) { p["hotelSettings"]["route"] = "stereoA"; }}, invalid},
        {"hotel name of 1024 two-byte scalars",
         {.documents = [](auto& p) { p.hotelName.clear(); for (int i = 0; i < 1024; ++i) p.hotelName += "\xC3\xA9"; }},
         ok},
        {"hotel name of 1025 scalars", {.documents = [](auto& p) { p.hotelName = std::string(1025, 'h'); }}, invalid},
        {"hotel-settings digest of other settings",
         {.manifest = [](JsonValue& m) { m["hotelSettingsSHA256"] = HotelReleaseFiles::hash("other"); }}, invalid},
        {"plan in another spelling of the same settings",
         {.files =
              [](PackageTree& f) {
                  // The plan file gets other bytes but the same values. The hotel-settings digest
                  // is taken over the canonical form, so it still matches.
                  const JsonValue plan = parseJson(f.at("chimes/plan.json").bytes);
                  f["chimes/plan.json"].bytes = writeJson(plan, JsonStyle::pretty, JsonSlashes::escaped);
              }},
         ok},
        // Slots and lanes.
        {"slot at 00:00:00 is the schedule's 00:00",
         {.plan = [](JsonValue& p) { p["hotelSettings"]["slots"][0]["startsAt"] = "00:00:00"; }}, ok},
        {"slot at 00:00:15 matches no whole minute",
         {.plan = [](JsonValue& p) { p["hotelSettings"]["slots"][0]["startsAt"] = "00:00:15"; }}, invalid},
        {"slot time 24:00", {.plan = [](JsonValue& p) { p["hotelSettings"]["slots"][0]["startsAt"] = "24:00"; }},
         chimeInvalid},
        {"two lane A slots at 00:00 and 00:00:00",
         {.plan =
              [](JsonValue& p) {
                  // Both spellings mean midnight, so lane A would have two slots at one moment
                  // where the schedule has a single one.
                  JsonValue again = p["hotelSettings"]["slots"][0];
                  again["startsAt"] = "00:00:00";
                  p["hotelSettings"]["slots"].push_back(again);
              }},
         invalid},
        {"slot in another time zone",
         {.plan = [](JsonValue& p) { p["hotelSettings"]["slots"][1]["timeZone"] = "Asia/Seoul"; }}, invalid},
        {"lane b absent, a lane B slot in the plan",
         {.documents =
              [](auto& p) {
                  // The background half is made consistent without lane B: the route changes, and
                  // the last playlist and the lobby policy go with the lane. The plan then adds a
                  // lane B slot that names a playlist still present, which leaves the missing lane
                  // as the fault.
                  p.bgm.program.route = PlaybackRoute::stereoA;
                  p.bgm.program.b.reset();
                  p.bgm.program.playlists.pop_back();
                  p.bgm.policies.erase("lobby");
              },
          .plan =
              [](JsonValue& p) {
                  p["hotelSettings"]["slots"].push_back(
                      {{"lane", "B"}, {"startsAt", "06:00"}, {"playlistID", "day"}, {"timeZone", "Asia/Tokyo"}});
              }},
         invalid},
        // Settings.
        {"maximum duration 0", {.documents = [](auto& p) { p.settings["maximumDurationSeconds"] = "0"; }}, invalid},
        {"maximum duration below a frame's resolution",
         {.documents = [](auto& p) { p.settings["maximumDurationSeconds"] = "0.0000208333"; }}, chimeInvalid},
        {"maximum duration of a day", {.documents = [](auto& p) { p.settings["maximumDurationSeconds"] = "86400"; }},
         ok},
        {"maximum duration shorter than a chime",
         {.documents = [](auto& p) { p.settings["maximumDurationSeconds"] = "0.1"; }}, chimeInvalid},
        {"boost 12.000", {.documents = [](auto& p) { p.settings["maximumBoostDB"] = "12.000"; }}, ok},
        {"boost +1", {.documents = [](auto& p) { p.settings["maximumBoostDB"] = "+1"; }}, chimeInvalid},
        {"unknown missed-event policy", {.documents = [](auto& p) { p.settings["missedEvent"] = "retry"; }},
         unsupported},
        {"policy text of 65 characters",
         {.documents = [](auto& p) { p.settings["targetLUFS"] = "-16." + std::string(61, '0'); }}, unsupported},
        // Inputs and entries.
        {"inputs in descending upload order",
         {.documents = [](auto& p) { std::reverse(p.inputs.begin(), p.inputs.end()); }}, invalid},
        {"an input no entry uses", {.documents = [](auto& p) { p.entries.erase(p.entries.begin() + 1); }}, invalid},
        {"upper-case upload ID",
         {.documents =
              [](auto& p) {
                  // The entries that name this upload are changed as well. Otherwise the input
                  // would be unused and the case would be refused for that reason.
                  p.inputs[0].uploadID = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
                  for (auto& e : p.entries) {
                      if (e.uploadID == "1b4e28ba-2fa1-41d2-883f-0016d3cca427") e.uploadID = p.inputs[0].uploadID;
                  }
              }},
         invalid},
        {"empty file name", {.documents = [](auto& p) { p.inputs[1].filename = ""; }}, invalid},
        {"entry receipt differs from its input's",
         {.plan = [](JsonValue& p) { p["document"]["entries"][0]["receiptSHA256"] = HotelReleaseFiles::hash("x"); }},
         chimeInvalid},
        {"entry ID in upper case", {.documents = [](auto& p) { p.entries[1].id = testing::upperCased(p.entries[1].id); }},
         chimeInvalid},
        {"two entries with one ID", {.documents = [](auto& p) { p.entries[2].id = p.entries[0].id; }}, chimeInvalid},
        {"label of 129 scalars", {.documents = [](auto& p) { p.entries[0].label = std::string(129, 'l'); }},
         chimeInvalid},
        {"fade of 60.5 s", {.documents = [](auto& p) { p.entries[0].resumeFadeInSeconds = "60.5"; }}, chimeInvalid},
        // Receipts, shared by the background music and the chimes.
        {"chime receipt of another decoder",
         {.documents =
              [](auto& p) { p.chimeSources.receipt(source(3))["inspection"]["native"]["decoderOS"] = "Another OS 1.0"; }},
         mismatch},
        {"chime receipt of another asset tool",
         {.documents =
              [](auto& p) { p.chimeSources.receipt(source(4))["producer"]["assetToolSHA256"] = std::string(64, 'c'); }},
         mismatch},
        {"two inputs of one source with one receipt", {.documents = [&](auto& p) { onlyChimeSource(p, 3); }}, ok},
        {"two inputs of one source with different receipts",
         {.documents = [&](auto& p) { onlyChimeSource(p, 3); },
          .plan =
              [](JsonValue& p) {
                  // The entry gets the same receipt digest as its input, so the two agree. What
                  // remains wrong is that one source is named with two different receipts.
                  const std::string other = HotelReleaseFiles::hash("another receipt");
                  p["inputs"][1]["receiptSHA256"] = other;
                  p["document"]["entries"][1]["receiptSHA256"] = other;
              }},
         mismatch},
        {"a chime that the background music also plays", {.documents = [&](auto& p) { onlyChimeSource(p, 1); }}, ok},
        {"a chime that the background music plays, with another receipt",
         {.documents =
              [&](auto& p) {
                  // The background music and the chimes now play the same MP3, but the chime side
                  // carries a receipt made with a different value. One source must have one
                  // receipt across both halves.
                  onlyChimeSource(p, 1);
                  p.chimeSources.receipt(source(1)) = fixtures::playbackReceipt(fixtures::packageMP3(1), -30);
              }},
         mismatch},
        // The listed files against what the halves imply.
        {"a listed receipt no input needs",
         {.files =
              [](PackageTree& f) {
                  // The receipt is added to the tree before the manifest is made, so it is both
                  // listed and on disk and the walk accepts it. It is refused later, because no
                  // input has source 5.
                  f["chimes/measurements/" + source(5) + ".json"] =
                      fixtures::PackageFile::text(writeJson(fixtures::playbackReceipt(fixtures::packageMP3(5))));
              }},
         corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share this path, so a file left by an earlier one is cleared first. fs::remove
        // just returns false when there is nothing to remove.
        fs::remove(outsideFile);
        EXPECT_EQ(outcome(c.changes), c.expected);
    }
}

TEST_F(CompactCompletePackageTest, RefusesAnExpectedIDInUpperCase) {
    const auto [directory, id] = write({});
    // The ID is compared as text: upper-case hex stands for the same digest but is not the same
    // ID.
    EXPECT_EQ(outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, testing::upperCased(id), hotel); }),
              corrupt);
    // With the right ID the package is intact, so another hotel gives the error for an invalid
    // manifest and not the one for a corrupt release.
    EXPECT_EQ(outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, id, "hotel-osaka"); }), invalid);
}

TEST_F(CompactCompletePackageTest, RefusesAManifestReplacedDuringTheLoad) {
    const auto [directory, id] = write({});
    // A trailing space leaves the JSON value as it was but changes the bytes, and with them the
    // digest that the release ID stands for.
    const std::string replacement = testing::readTestFile(directory / "manifest.json") + " ";
    // The swap happens when the plan is opened, after the manifest has been read, so the load has
    // to check the manifest once more before it can succeed.
    testing::ReplaceFileOnOpen replace("chimes/plan.json", directory / "manifest.json", replacement);
    EXPECT_EQ(outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, id, hotel); }), corrupt);
    // Other damage gives the same error, so this confirms that the swap really took place during
    // the load.
    EXPECT_TRUE(replace.fired());
}

// Slots at 06:00 (both lanes) and 23:59 (lane a), so that chimes can sit around midnight; each
// entry plays source 0 (9600 frames, 0.2 s) or source 1 (10081 frames).
TEST_F(CompactCompletePackageTest, ChimeSpansAcrossMidnight) {
    struct Chime {
        std::string startsAt;
        // Index of the fixture MP3 to play, which sets the clip length that the frame sums of the
        // cases rely on.
        int source;
        std::string fadeOut;
        std::string fadeIn;
    };
    // A chime's span runs from its start minus the fade-out to its start plus the clip and the
    // fade-in. The first frame belongs to the span and the end does not, so spans may touch each
    // other, and a slot may lie on the end but not on the beginning.
    struct Case {
        std::string name;
        std::vector<Chime> chimes;
        std::string expected;
    };
    // For the chime at 00:00, a fade-out of 60 s begins at 23:59:00, on the slot; one second later
    // it misses it. From 05:59:59, source 0 takes 9600 frames and a fade-in of 0.8 s takes 38400,
    // together 48000, which ends exactly at 06:00. Source 1 with 0.79 s takes 10081 + 37920 =
    // 48001 frames and runs one frame into the slot. The same sums make two chimes touch or
    // overlap at midnight.
    const std::vector<Case> cases = {
        {"fade-out back to the slot before midnight", {{"00:00", 0, "60", "0"}}, collision},
        {"fade-out ending a second short of it", {{"00:00:01", 0, "60", "0"}}, ok},
        {"fade-in ending on the 06:00 slot", {{"05:59:59", 0, "0", "0.8"}}, ok},
        {"fade-in one frame past the 06:00 slot", {{"05:59:59", 1, "0", "0.79"}}, collision},
        {"spans that touch across midnight", {{"23:59:59", 0, "0", "0.8"}, {"00:00:01", 0, "1", "0"}}, ok},
        {"spans overlapping by one frame across midnight",
         {{"23:59:59", 1, "0", "0.79"}, {"00:00:01", 0, "1", "0"}},
         collision},
        {"the later entry may come first in the plan", {{"00:00:01", 0, "1", "0"}, {"23:59:59", 1, "0", "0.79"}},
         collision},
        {"spans that touch within the day", {{"09:00", 0, "0", "0.8"}, {"09:00:02", 1, "1", "0"}}, ok},
        {"a fade-out that begins on the 23:59 slot", {{"23:59:30", 0, "30", "0"}}, collision},
        {"a chime starting on the slot", {{"23:59", 0, "0", "0"}}, collision},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactCompletePackage package;
        package.bgm.program.a = fixtures::dailySchedule("Asia/Tokyo", {{"06:00", "day"}, {"23:59", "night"}});
        package.bgm.program.b = fixtures::dailySchedule("Asia/Tokyo", {{"06:00", "lobby"}});
        package.chimeSources.clear();
        package.inputs.clear();
        package.entries.clear();
        // One input per source played, upload IDs ascending with the source index.
        const auto uploadID = [](int index) { return "00000000-0000-4000-8000-00000000000" + std::to_string(index); };
        // The set yields each source once and in ascending order. That keeps the upload IDs
        // ascending, as the plan requires, and gives no input that is left without an entry.
        std::set<int> played;
        for (const Chime& chime : c.chimes) played.insert(chime.source);
        for (int index : played) {
            package.chimeSources.add(fixtures::packageMP3(index));
            package.inputs.push_back({.uploadID = uploadID(index), .sourceSHA256 = source(index)});
        }
        // The entries keep the order of the case, so the case with the later chime first really
        // reaches the plan that way. The index becomes the last digit of the ID and keeps the IDs
        // distinct.
        for (std::size_t i = 0; i < c.chimes.size(); ++i) {
            const Chime& chime = c.chimes[i];
            package.entries.push_back({.id = "11111111-1111-4111-8111-11111111111" + std::to_string(i),
                                       .label = "",
                                       .startsAt = chime.startsAt,
                                       .uploadID = uploadID(chime.source),
                                       .fadeOutSeconds = chime.fadeOut,
                                       .resumeFadeInSeconds = chime.fadeIn});
        }
        const auto [directory, id] = write({}, package);
        EXPECT_EQ(outcomeOf([&] { PreparedCompactCompleteRelease::load(directory, id, hotel); }), c.expected);
    }
}

TEST_F(CompactCompletePackageTest, ChimeClipsAreIndependentSourcesNamedByTheirPCM) {
    const auto [directory, id] = write({});
    const PreparedCompactCompleteRelease release = PreparedCompactCompleteRelease::load(directory, id, hotel);
    // The second rule is the Lunch entry, which plays source 4.
    const CompactChimeRule& rule = release.rules()[1];
    const PCMFrameSourceHandle first = release.makeChimeClip(rule.id, AudioRepresentation::stereo);
    const PCMFrameSourceHandle second = release.makeChimeClip(rule.id, AudioRepresentation::stereo);
    // Each call has to make a source of its own; if both handles were the same object, the checks
    // of independence below would prove nothing.
    ASSERT_NE(first, second);
    for (const auto& clip : {first, second}) {
        // Both clips carry the digest of the decoded samples as their ID, so the ID names the
        // content and not the single clip.
        EXPECT_EQ(clip->id(), rule.pcmSHA256);
        EXPECT_EQ(clip->sampleRate(), 48000);
        EXPECT_EQ(clip->frameCount(), rule.frames);
    }
    // Reading far into one leaves the other at its own start.
    const StereoFrame late = first->frame(rule.frames - 1);
    // By now the first clip has been read at its last frame. The second is read near its start,
    // and then each is read where the other has been, which would differ if they shared a
    // position.
    const StereoFrame early = second->frame(100);
    EXPECT_EQ(first->frame(100), early);
    EXPECT_EQ(second->frame(rule.frames - 1), late);
    // The channels differ at this frame, so the clip is real stereo and the equality of the mono
    // channels below says something.
    EXPECT_NE(early.left, early.right);

    const PCMFrameSourceHandle mono = release.makeChimeClip(rule.id, AudioRepresentation::mono);
    // The mono clip keeps the same ID as the stereo ones, so the ID alone does not tell the
    // representations apart.
    EXPECT_EQ(mono->id(), rule.pcmSHA256);
    EXPECT_EQ(mono->frame(100).left, mono->frame(100).right);

    // A well-formed ID that no rule has gives an error of its own instead of an empty handle.
    EXPECT_EQ(outcomeOf([&] { release.makeChimeClip("00000000-0000-4000-8000-000000000000", AudioRepresentation::stereo); }),
              "ChimeCandidateError.missingRule");
}

// With quiet lanes the chimes set the level, so the representation they are measured in shows.
TEST_F(CompactCompletePackageTest, QuietAuditionLevelUsesMonoChimesOnlyForIndependentMono) {
    // The loudest chime of the standard package, normalised as the loader does.
    const auto chimeBound = [](AudioRepresentation representation) {
        double loudest = 0;
        // The two chime sources of the standard package; the louder of them decides the level.
        for (int index : {3, 4}) {
            const fixtures::PackageMP3& mp3 = fixtures::packageMP3(index);
            const PreparedMP3Asset native = PreparedMP3Asset::inspect(mp3.path.string(), mp3.sha256, 1 << 24, 60);
            // The receipt is turned into text once, so the bytes and the digest handed over below
            // belong to each other.
            const std::string receipt = writeJson(fixtures::playbackReceipt(mp3));
            const NormalizedPlaybackMP3Asset normalized = NormalizedPlaybackMP3Asset::prepare(
                PreparedPlaybackMP3Asset::prepare(native), testing::bytesOf(receipt), HotelReleaseFiles::hash(receipt),
                NormalizationPolicy{-16, -1, 6});
            // The bound is taken after normalisation, so it includes the gain that the receipt and
            // the policy lead to, and it depends on the representation asked for.
            loudest = std::max(loudest, normalized.samplePeakUpperBound(representation));
        }
        return loudest;
    };
    const double stereo = chimeBound(AudioRepresentation::stereo);
    const double mono = chimeBound(AudioRepresentation::mono);
    // If both bounds were equal, the loop below could not tell which representation the release
    // had used.
    ASSERT_NE(stereo, mono);

    // Both stereoA and mix must use the stereo bound; independentMono is the one route that takes
    // the mono bound.
    for (const PlaybackRoute route : {PlaybackRoute::stereoA, PlaybackRoute::mix, PlaybackRoute::independentMono}) {
        SCOPED_TRACE(std::string(rawValue(route)));
        CompactCompletePackage package;
        package.bgm.program.route = route;
        package.bgm.program.gainA = 0.01;
        package.bgm.program.gainB = 0.01;
        const auto [directory, id] = write({}, package);
        const PreparedCompactCompleteRelease release = PreparedCompactCompleteRelease::load(directory, id, hotel);
        // The chimes are scaled by the master gain alone. The lane gains of 0.01 lower the music
        // but not the chimes, which is what makes the chimes the louder part.
        const double chimes = PCMAmplitudeBound::scale(route == PlaybackRoute::independentMono ? mono : stereo,
                                                       package.bgm.program.masterGain);
        // Guards the setup: if the music had the higher bound, it would set the level and the
        // comparison below would say nothing about the chimes.
        ASSERT_GT(chimes, release.bgm().program().compactSamplePeakUpperBound());
        EXPECT_EQ(release.quietAuditionLevel(), CompactAuditionLevel(chimes));
    }
}

}  // namespace
}  // namespace sorvanti

/*
 * Assembles a release package in memory from generated assets and writes it out. The constructor
 * fills two editable documents, the programme and the chime candidate; files() derives the tree
 * from them, and manifest() then hashes that tree. Because nothing derived is stored, a test can
 * change either document first and the later stages follow. Background music and chime clips may
 * come from different fixtures, and fixtureOf() decides which one serves an index.
 */
#include "Fixtures/CompletePackageFixtures.h"

#include "Fixtures/LocalProgramFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

// The 64-bit type carries into the products below: 12 hours are 2,073,600,000 frames, and 13 hours
// would already exceed a signed 32-bit value.
constexpr std::int64_t hourFrames = 3600 * 48000;

void addAssetFiles(PackageTree& files, const std::string& prefix, const ImportedAsset& asset) {
    // The directory name is taken from the imported asset, so the package keeps the name the
    // import gave it.
    const std::string directory = prefix + "/assets/" + asset.directory.filename().string() + "/";
    for (const char* name : {"manifest.json", "original", "playback.caf"}) {
        files[directory + name] = PackageFile::copy(asset.directory / name);
    }
}

}  // namespace

CompletePackage::CompletePackage(std::int64_t bgmAssetFrames)
    : program{.schemaVersion = 2,
              .deploymentStatus = "developmentOnly",
              .hotelID = hotelID,
              .revision = "rev-3",
              .route = PlaybackRoute::mix,
              .a = dailySchedule("Asia/Tokyo", {{"00:00", "main"}, {"12:00", "noon"}}),
              .b = dailySchedule("Asia/Tokyo", {{"06:00", "main"}}),
              .gainA = 0.8,
              .gainB = 0.6,
              .masterGain = 0.5,
              .startupFadeFrames = 480,
              .changeFadeOutFrames = 480,
              .changeFadeInFrames = 480} {
    // This has to come before the playlists and their loudness records are built, since hash() and
    // asset() switch to the new fixture as soon as it exists. It holds indices 0 to 2 only; index
    // 3, the chime clip, still comes from assets_.
    if (bgmAssetFrames != ReleaseFixture::assetFrames) bgmAssets_.emplace(3, bgmAssetFrames);
    const NormalizationPolicy policy{-16, -1, 6};
    program.playlists = {
        {.id = "main",
         .sourceHashes = {hash(0), hash(1)},
         .normalization = PlaylistNormalization{policy, {patternLoudness(asset(0).manifest, -20),
                                                         patternLoudness(asset(1).manifest, -22)}}},
        {.id = "noon",
         .sourceHashes = {hash(2)},
         .normalization = PlaylistNormalization{policy, {patternLoudness(asset(2).manifest, -18)}}}};

    // Length, loudness and asset entry of the rule are all taken from this one manifest, so they
    // agree with the clip that files() copies.
    const AssetManifest& clip = asset(3).manifest;
    JsonValue rule = {{"id", ruleID},
                      {"label", "Morning"},
                      {"startsAtSecond", 9 * 3600},
                      {"fadeOutFrames", 4800},
                      {"resumeFadeInFrames", 9600},
                      {"frames", clip.frames},
                      {"loudness", patternLoudness(clip, -20).toJson()}};
    chimeCandidate = {{"schemaVersion", 1},
                      {"artifactKind", "sorvanti-chime-candidate"},
                      {"deploymentStatus", "preparationOnly"},
                      {"hotelID", hotelID},
                      {"hotelRevision", hotelRevision},
                      {"planVersion", 1},
                      {"reviewID", std::string(64, 'b')},
                      {"route", "mix"},
                      {"timeZone", "Asia/Tokyo"},
                      {"scheduleFrames", JsonValue::array({0, 6 * hourFrames, 12 * hourFrames})},
                      {"maximumDurationFrames", 48000},
                      {"normalization", policy.toJson()},
                      {"policies",
                       {{"scheduleOverlap", "resumePaused"}, {"missedEvent", "skip"}, {"interruptedEvent", "skip"}}},
                      {"entries", JsonValue::array({rule})},
                      {"assets", JsonValue::array({clip.json()})}};
}

HotelReleaseManifest CompletePackage::bgmManifest() const { return fixtureOf(0).manifest(program); }

PackageTree CompletePackage::files() const {
    PackageTree files;
    const HotelReleaseManifest bgm = bgmManifest();
    files["bgm/manifest.json"] = PackageFile::text(bgm.encoded());
    for (const AssetManifest& listed : bgm.assets) {
        // Assets are matched by source hash, so only those the programme refers to are copied. A
        // listed hash the fixture does not hold adds no files.
        for (const ImportedAsset& imported : fixtureOf(0).assets()) {
            if (imported.manifest.sourceSHA256 == listed.sourceSHA256) addAssetFiles(files, "bgm", imported);
        }
    }
    files["chimes/manifest.json"] = PackageFile::text(writeJson(chimeCandidate));
    for (const JsonValue& listed : chimeCandidate.at("assets")) {
        // Clips are looked up in assets_ directly because the replacement fixture never supplies
        // chimes.
        for (const ImportedAsset& imported : assets_.assets()) {
            if (imported.manifest.sourceSHA256 == listed.value("sourceSHA256", "")) {
                addAssetFiles(files, "chimes", imported);
            }
        }
    }
    return files;
}

JsonValue CompletePackage::manifest(const PackageTree& files) const {
    const auto digest = [&files](const std::string& path) {
        const auto found = files.find(path);
        // A path absent from the tree gives an empty digest instead of an error, so a manifest can
        // still be made for a tree that lacks one half.
        return found == files.end() ? std::string() : found->second.sha256();
    };
    return {{"schemaVersion", 1},
            {"artifactKind", "sorvanti-complete-release"},
            {"deploymentStatus", "developmentOnly"},
            {"requiredPlayerCapability", "sorvanti-complete-chimes-v1"},
            {"hotelID", hotelID},
            {"hotelRevision", hotelRevision},
            {"bgmReleaseID", digest("bgm/manifest.json")},
            {"chimeCandidateID", digest("chimes/manifest.json")},
            {"files", packageFileList(files)}};
}

std::string CompletePackage::write(const fs::path& directory) const {
    // One tree serves both the manifest and the writing, so the digests and the file list describe
    // the same content that is written.
    const PackageTree tree = files();
    return writePackage(directory, tree, writeJson(manifest(tree)));
}

}  // namespace sorvanti::fixtures

/*
 * Builds asset stores, programme definitions, manifests and whole release directories for tests.
 * Each fixture copies its assets from a template imported once per shape. Tests pick assets by
 * index; definition() turns the indices into source hashes, manifest() finds the assets again by
 * those hashes, and writeReleaseDirectory() copies their files out of a store under the same
 * directory names.
 */
#include "Fixtures/ReleaseFixtures.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "Fixtures/LocalProgramFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

void makePrivateDirectory(const fs::path& path) {
    // create_directory returns false for a directory that exists, which would otherwise let a
    // fixture mix its files with older ones. The parent must exist already.
    if (!fs::create_directory(path)) throw std::runtime_error("exists already: " + path.string());
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Imported once per process and shape, then copied: the pattern sources give the same assets
// every time, and converting them is most of a fixture's cost.
struct ImportedTemplate {
    // Owns the directory the `assets` entries point into, so the files last as long as the
    // template.
    testing::ScratchDirectory scratch{"release-fixture-template"};
    std::vector<ImportedAsset> assets;
};

const ImportedTemplate& importedTemplate(int assetCount, std::int64_t frames) {
    static std::mutex mutex;
    static std::map<std::pair<int, std::int64_t>, std::unique_ptr<ImportedTemplate>> templates;
    // Held during the import as well, so that two threads asking for the same shape import it
    // once. The returned reference outlives the lock because finished templates are never replaced
    // or erased.
    const std::lock_guard lock(mutex);
    std::unique_ptr<ImportedTemplate>& entry = templates[{assetCount, frames}];
    if (!entry) {
        auto made = std::make_unique<ImportedTemplate>();
        makePrivateDirectory(made->scratch / "assets");
        makePrivateDirectory(made->scratch / "sources");
        made->assets = importPatternAssets(made->scratch / "sources", made->scratch / "assets", assetCount, frames);
        // Stored only when complete: if the import throws, the entry stays null and the next call
        // starts over with a new scratch directory.
        entry = std::move(made);
    }
    return *entry;
}

}  // namespace

ReleaseFixture::ReleaseFixture(int assetCount, std::int64_t frames) {
    const ImportedTemplate& imported = importedTemplate(assetCount, frames);
    makePrivateDirectory(assetStore());
    for (const ImportedAsset& asset : imported.assets) {
        ImportedAsset copy = asset;
        // Only the directory changes; the manifest still describes the copied files. A test can
        // therefore damage its own store without touching the template.
        copy.directory = assetStore() / asset.directory.filename();
        // Copies keep the private modes of the imported files and directories.
        fs::copy(asset.directory, copy.directory, fs::copy_options::recursive);
        assets_.push_back(std::move(copy));
    }
}

LocalHotelProgramDefinition ReleaseFixture::definition(const std::vector<int>& assetIndices,
                                                       const std::string& revision) const {
    std::vector<std::string> hashes;
    // Order and repeats are kept: indices {1, 0, 1} give a playlist of three entries.
    for (int index : assetIndices) hashes.push_back(hash(index));
    return LocalHotelProgramDefinition{.schemaVersion = 1,
                                       .deploymentStatus = "developmentOnly",
                                       .hotelID = hotelID,
                                       .revision = revision,
                                       .route = PlaybackRoute::stereoA,
                                       .a = dailySchedule("UTC", {{"00:00", "main"}}),
                                       .gainA = 0.8,
                                       .gainB = 0.8,
                                       .masterGain = 0.5,
                                       .startupFadeFrames = 480,
                                       .changeFadeOutFrames = 480,
                                       .changeFadeInFrames = 480,
                                       .playlists = {{.id = "main", .sourceHashes = std::move(hashes)}}};
}

LocalHotelProgramDefinition ReleaseFixture::normalizedDefinition(const std::vector<int>& assetIndices,
                                                                 const std::string& revision) const {
    LocalHotelProgramDefinition normalized = definition(assetIndices, revision);
    normalized.schemaVersion = 2;
    PlaylistNormalization normalization{.policy = NormalizationPolicy{-16, -1, 6}, .tracks = {}};
    // One measurement per playlist entry, in the order of `assetIndices`, so that tracks and
    // source hashes line up by position, repeats included.
    for (int index : assetIndices) normalization.tracks.push_back(patternLoudness(asset(index).manifest, -20));
    normalized.playlists.at(0).normalization = std::move(normalization);
    return normalized;
}

HotelReleaseManifest ReleaseFixture::manifest(const LocalHotelProgramDefinition& definition) const {
    // The set drops repeats and sorts: a playlist of assets 1, 0, 1 gives two manifest entries,
    // ascending by hash whatever the playing order.
    std::set<std::string> hashes;
    for (const auto& playlist : definition.playlists) hashes.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
    HotelReleaseManifest manifest{.schemaVersion = 1, .program = definition, .assets = {}};
    for (const std::string& hash : hashes) {
        for (const ImportedAsset& asset : assets_) {
            // A hash that no asset of the fixture has adds nothing and raises no error, so the
            // manifest then lists fewer assets than the programme names.
            if (asset.manifest.sourceSHA256 == hash) manifest.assets.push_back(asset.manifest);
        }
    }
    return manifest;
}

HotelReleaseLimits ReleaseFixture::roomyLimits() {
    // The byte limit is 1 GiB, 1,073,741,824 bytes, and no free space is held back, so how full
    // the test machine's disk is does not count against the reserve.
    return HotelReleaseLimits({.maximumReleaseBytes = std::int64_t{1} << 30,
                               .maximumReleases = HotelReleaseLimits::largestCount,
                               .maximumStagingEntries = HotelReleaseLimits::largestCount,
                               .reserveFreeBytes = 0});
}

// `manifestBytes` are written and hashed as given, without being parsed or compared with
// `sourceHashes`, so a test can pair a release with a manifest that does not fit it. The hashes
// must be distinct, since a repeated one meets its own directory and throws.
std::string writeReleaseDirectory(const fs::path& directory, const std::string& manifestBytes,
                                  const fs::path& assetStore, const std::vector<std::string>& sourceHashes) {
    makePrivateDirectory(directory);
    makePrivateDirectory(directory / "assets");
    for (const std::string& hash : sourceHashes) {
        const std::string name = hash + "-" + std::string(AssetImporter::version);
        makePrivateDirectory(directory / "assets" / name);
        for (const char* file : {"original", "playback.caf", "manifest.json"}) {
            const fs::path target = directory / "assets" / name / file;
            fs::copy_file(assetStore / name / file, target);
            // Sets the mode to exactly 0600, whatever the file in the store had.
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
    }
    testing::writeTestFile(directory / "manifest.json", manifestBytes);
    return HotelReleaseFiles::hash(manifestBytes);
}

}  // namespace sorvanti::fixtures

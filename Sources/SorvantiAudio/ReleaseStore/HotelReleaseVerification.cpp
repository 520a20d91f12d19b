/*
 * Takes a release directory on disk and proves it piece by piece before a prepared release exists:
 * the directory's names, the manifest's hash, the manifest's rules, the memory estimate, then each
 * asset, and last the programme built from the assets just verified. Loading by ID and preparing a
 * selection share this one path and differ in the metadata limit, the progress reports and the
 * selection checks around it. The cheap checks come first, so a bad release is refused before
 * asset bytes are read. Refusals raised here are HotelReleaseError, and errors from the helpers
 * pass through uncaught.
 */
#include <algorithm>
#include <map>
#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/FileURL.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

// Every source hash the playlists reference, ascending and without repeats.
std::vector<std::string> referencedHashes(const LocalHotelProgramDefinition& program) {
    std::set<std::string> hashes;
    for (const LocalPlaylistDefinition& playlist : program.playlists) {
        hashes.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
    }
    return {hashes.begin(), hashes.end()};
}

void checkManifestRules(const HotelReleaseManifest& manifest, const std::string& hotelID) {
    if (manifest.schemaVersion != 1 || manifest.program.hotelID != hotelID || manifest.assets.empty() ||
        static_cast<std::int64_t>(manifest.assets.size()) > HotelReleaseStore::maximumAssets) {
        fail(Case::invalidManifest);
    }
    std::vector<std::string> listed;
    for (const AssetManifest& asset : manifest.assets) listed.push_back(asset.sourceSHA256);
    // One comparison covers missing, extra, repeated and misordered assets, because the right side
    // is sorted and free of repeats. Playlists using b, a and then b again need assets listed
    // exactly as a, b; either b, a or a, b, b is refused. The hashes must also be well formed,
    // since they become directory names later.
    if (listed != referencedHashes(manifest.program) ||
        !std::all_of(listed.begin(), listed.end(), HotelReleaseFiles::validHash)) {
        fail(Case::invalidManifest);
    }
}

// Bytes of memory the loaded release is taken to need: the manifest, fixed and per-item
// overheads, and the text of every playback file's URL.
std::int64_t metadataEstimate(const HotelReleaseManifest& manifest, std::int64_t manifestBytes,
                              const std::filesystem::path& releaseDirectory) {
    // Counts playlist slots, not distinct hashes: a source used by two playlists adds two entries
    // here but one asset below.
    std::int64_t entries = 0;
    for (const LocalPlaylistDefinition& playlist : manifest.program.playlists) {
        entries += static_cast<std::int64_t>(playlist.sourceHashes.size());
    }
    // For example, a manifest of 2000 bytes with 3 assets, 10 entries and 2 playlists gives 2000 +
    // 8192 + 1536 + 640 + 256 = 12624 before the URLs are added.
    std::int64_t estimate = manifestBytes + 8192 + 512 * static_cast<std::int64_t>(manifest.assets.size()) +
                            64 * entries + 128 * static_cast<std::int64_t>(manifest.program.playlists.size());
    for (const AssetManifest& asset : manifest.assets) {
        const std::filesystem::path playback =
            releaseDirectory / "assets" / HotelReleaseStore::assetDirectoryName(asset.sourceSHA256) / "playback.caf";
        // The URL holds the full path, so the same release is estimated higher when its directory
        // lies under a longer path.
        estimate += static_cast<std::int64_t>(fileURLString(playback).size());
    }
    return estimate;
}

}  // namespace

// The importer version is part of the name, so an asset directory named for another version does
// not match the names expected here.
std::string HotelReleaseStore::assetDirectoryName(const std::string& sourceHash) {
    return sourceHash + "-" + std::string(AssetImporter::version);
}

std::int64_t HotelReleaseStore::privateFileSize(const std::filesystem::path& path) {
    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(path);
    // A path that yields no status fails in the same way as one that is not a private file.
    if (!status || !HotelReleaseFiles::isPrivateFile(*status)) fail(Case::unsafePath);
    return status->size;
}

ImportedAsset HotelReleaseStore::checkAsset(const std::string& sourceHash, const std::filesystem::path& assetStore,
                                            const LocalHotelProgram::AssetVerifier& verify) {
    // Checked before the hash is joined into a path.
    if (!HotelReleaseFiles::validHash(sourceHash)) fail(Case::invalidManifest);
    const std::optional<posix::FileStatus> store = HotelReleaseFiles::info(assetStore);
    if (!store || !HotelReleaseFiles::isPrivateDirectory(*store)) fail(Case::unsafePath);
    const std::filesystem::path directory = assetStore / assetDirectoryName(sourceHash);
    // The set must match exactly, so a stray extra file is refused just like a missing one.
    if (HotelReleaseFiles::names(directory) != std::set<std::string>{"original", "playback.caf", "manifest.json"}) {
        fail(Case::corruptRelease);
    }
    // Called only for its check that each file is private; the sizes are dropped.
    for (const char* name : {"original", "playback.caf", "manifest.json"}) (void)privateFileSize(directory / name);
    // A supplied verifier replaces only the importer's verification; the path, name and privacy
    // checks above have already run.
    if (verify) return verify(directory, sourceHash);
    return AssetImporter::verified(directory, sourceHash, maximumAssetFrames, true);
}

PreparedHotelRelease HotelReleaseStore::verifyRelease(const std::filesystem::path& directory,
                                                      const std::string& releaseID,
                                                      std::optional<std::int64_t> metadataLimit,
                                                      const HotelReleaseProgress& progress) const {
    if (HotelReleaseFiles::names(directory) != std::set<std::string>{"manifest.json", "assets"}) {
        fail(Case::corruptRelease);
    }
    // The smaller limit wins, so a manifest that alone exceeds the caller's metadata limit is not
    // accepted. Without a caller limit only manifestLimit applies.
    const std::int64_t readLimit = metadataLimit ? std::min(*metadataLimit, manifestLimit) : manifestLimit;
    const std::vector<std::uint8_t> bytes = HotelReleaseFiles::read(directory / "manifest.json", readLimit);
    // The release ID is the hash of the manifest's raw bytes, so this must run on the bytes as
    // read, before decoding. It ties the directory's content to the ID the caller asked for.
    if (HotelReleaseFiles::hash(bytes) != releaseID) fail(Case::corruptRelease);
    HotelReleaseManifest manifest =
        HotelReleaseManifest::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    checkManifestRules(manifest, hotelID_);

    const std::int64_t manifestBytes = static_cast<std::int64_t>(bytes.size());
    const std::int64_t estimate = metadataEstimate(manifest, manifestBytes, directory);
    // Decided before the asset loop, so a release too large for the caller costs no asset
    // verification.
    if (metadataLimit && estimate > *metadataLimit) fail(Case::limitExceeded);

    const std::filesystem::path assets = directory / "assets";
    std::set<std::string> expectedNames;
    for (const AssetManifest& asset : manifest.assets) expectedNames.insert(assetDirectoryName(asset.sourceSHA256));
    if (HotelReleaseFiles::names(assets) != expectedNames) fail(Case::corruptRelease);

    std::map<std::string, ImportedAsset> verified;
    // The running total starts with the release manifest itself, so that file counts towards the
    // release limit too.
    std::int64_t total = manifestBytes;
    for (const AssetManifest& asset : manifest.assets) {
        if (progress) progress(HotelReleasePhase::verifying);
        ImportedAsset imported = checkAsset(asset.sourceSHA256, assets, {});
        // The asset's own manifest must equal its entry in the release manifest. The sizes summed
        // below come from that entry and rely on this match.
        if (imported.manifest != asset) fail(Case::corruptRelease);
        const std::int64_t assetManifestBytes =
            privateFileSize(assets / assetDirectoryName(asset.sourceSHA256) / "manifest.json");
        // Each size must be positive and the sum is tested before it is stored, so an overflowing
        // addition ends as limitExceeded. With a limit of 1000 and a total of 900, a size of 100
        // still passes and 101 fails.
        for (const std::int64_t size : {asset.sourceBytes, asset.pcmBytes, assetManifestBytes}) {
            const std::optional<std::int64_t> sum = checked::add(total, size);
            if (size <= 0 || !sum || *sum > limits_.maximumReleaseBytes()) fail(Case::limitExceeded);
            total = *sum;
        }
        verified.emplace(asset.sourceSHA256, std::move(imported));
    }

    // The assets were verified just above, within this operation: preparation takes those
    // results instead of reading every byte again.
    const auto checkpoint = [&progress] {
        if (progress) progress(HotelReleasePhase::verifying);
    };
    const auto assetDirectory = [&assets](const std::string& hash) { return assets / assetDirectoryName(hash); };
    // A stored result is reused only if its directory is also the one asked for; otherwise the
    // asset is verified in full. These lambdas refer to locals of this call and must not outlive
    // it.
    const auto alreadyVerified = [&verified](const std::filesystem::path& assetPath, const std::string& hash) {
        const auto found = verified.find(hash);
        if (found != verified.end() && found->second.directory == assetPath) return found->second;
        return AssetImporter::verified(assetPath, hash, maximumAssetFrames, true);
    };
    // Must come before the return below, which moves the manifest away.
    LocalHotelProgram program = LocalHotelProgram::prepare(manifest.program, checkpoint, assetDirectory, alreadyVerified);
    return PreparedHotelRelease(releaseID, std::move(manifest), std::move(program), estimate);
}

PreparedHotelRelease HotelReleaseStore::load(const std::string& releaseID) const {
    requireOpen();
    // The ID becomes a path component on the next line, so its form is checked first.
    if (!HotelReleaseFiles::validHash(releaseID)) fail(Case::invalidManifest);
    return verifyRelease(releasesDirectory() / releaseID, releaseID, std::nullopt, {});
}

// An empty result means only that nothing is selected; a selected release that fails verification
// throws from load.
std::optional<PreparedHotelRelease> HotelReleaseStore::loadCurrent() const {
    const std::optional<HotelReleaseSelection> live = selection();
    if (!live) return std::nullopt;
    return load(live->currentReleaseID);
}

SelectedHotelRelease HotelReleaseStore::prepareSelected(const HotelReleaseSelection& expected,
                                                        const HotelReleasePreparationLimits& limits,
                                                        const HotelReleaseProgress& progress) const {
    requireOpen();
    if (expected.hotelID != hotelID_) fail(Case::wrongHotel);
    // The selection is compared before and after the verification. The first test avoids work on a
    // stale request; the second catches a selection that changed while the assets were being read,
    // so the result is not paired with an outdated selection.
    if (selection() != expected) fail(Case::staleSelection);
    if (progress) progress(HotelReleasePhase::verifying);
    PreparedHotelRelease release = verifyRelease(releasesDirectory() / expected.currentReleaseID,
                                                 expected.currentReleaseID, limits.maximumMetadataBytes(), progress);
    if (progress) progress(HotelReleasePhase::verifying);
    if (selection() != expected) fail(Case::staleSelection);
    return SelectedHotelRelease{.selection = expected, .release = std::move(release)};
}

}  // namespace sorvanti

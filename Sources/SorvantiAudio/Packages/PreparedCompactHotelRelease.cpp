/*
 * Works outward from one hash: the expected ID must match the manifest bytes, and the manifest
 * then gives the names, sizes and digests that the rest of the package must match. Only after that
 * are the MP3s decoded on the pool. Decoded assets and their receipts meet in two maps keyed by
 * source hash, from which the programme is prepared. A failed check throws, so no partly loaded
 * release is ever returned.
 */
#include "SorvantiAudio/Packages/PreparedCompactHotelRelease.h"

#include <map>
#include <optional>
#include <set>

#include "SorvantiAudio/Assets/PreparedCompactMP3Asset.h"
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;
namespace fs = std::filesystem;

void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

}  // namespace

PreparedCompactHotelRelease PreparedCompactHotelRelease::load(const fs::path& directory, const std::string& expectedID,
                                                              const std::string& hotelID, MP3DecodeMemo* memo,
                                                              const CancelToken& cancel) {
    // Checked before any file access, so a malformed ID gives corruptRelease whatever the
    // directory holds.
    require(HotelReleaseFiles::validHash(expectedID), Case::corruptRelease);
    ReleasePackageFiles::requireNames(directory, {"manifest.json", "assets", "measurements"});
    const fs::path manifestURL = directory / "manifest.json";
    const std::vector<std::uint8_t> bytes =
        HotelReleaseFiles::read(manifestURL, CompactHotelReleaseManifest::maximumBytes);
    // The raw bytes are hashed before they are parsed, so only a document that matches the ID
    // reaches the JSON decoder.
    require(HotelReleaseFiles::hash(bytes) == expectedID, Case::corruptRelease);
    CompactHotelReleaseManifest manifest = CompactHotelReleaseManifest::decode(ReleasePackageFiles::text(bytes));
    (void)manifest.validate(hotelID);

    std::set<std::string> assetNames;
    std::set<std::string> receiptNames;
    for (const CompactHotelReleaseManifest::Asset& asset : manifest.assets) {
        assetNames.insert(asset.sourceSHA256);
        receiptNames.insert(asset.sourceSHA256 + ".json");
    }
    ReleasePackageFiles::requireNames(directory / "assets", assetNames);
    ReleasePackageFiles::requireNames(directory / "measurements", receiptNames);
    ReleasePackageFiles::verifyListed(directory, manifest.files, cancel);

    // Each asset's decode runs on a worker; its results are taken in manifest order.
    const std::vector<CompactHotelReleaseManifest::Asset>& assets = manifest.assets;
    // One empty slot per asset, sized before the run: each worker fills only the slot of its own
    // index, and the vector never grows while workers hold references into it.
    std::vector<std::optional<PreparedPlaybackMP3Asset>> decoded(assets.size());
    std::map<std::string, PreparedPlaybackMP3Asset> prepared;
    std::map<std::string, LocalHotelProgram::CompactReceipt> receipts;
    WorkerPool::shared()->run(
        assets.size(),
        [&](std::size_t index) {
            const std::string& source = assets[index].sourceSHA256;
            const PreparedCompactMP3Asset inspected = PreparedCompactMP3Asset::inspect(
                directory / "assets" / source, assets[index].manifestSHA256, MP3FilePlatform::system(), memo);
            // The directory was chosen by the listed hash, so the asset's own manifest must name
            // the same source; otherwise the maps would hold it under the wrong key.
            require(inspected.manifest().sourceSHA256 == source, Case::corruptRelease);
            decoded[index].emplace(inspected.preparePlayback48k());
        },
        [&](std::size_t index) {
            const std::string& source = assets[index].sourceSHA256;
            prepared.emplace(source, std::move(*decoded[index]));
            // Moving the value out leaves the optional engaged with a moved-from asset; the reset
            // destroys that remainder at once instead of at the end of the load.
            decoded[index].reset();
            receipts.emplace(source, LocalHotelProgram::CompactReceipt{
                                         .data = HotelReleaseFiles::read(directory / "measurements" / (source + ".json"),
                                                                         CompactHotelReleaseManifest::maximumDocumentBytes),
                                         .hash = assets[index].measurementSHA256});
        },
        cancel);
    LocalHotelProgram program =
        LocalHotelProgram::prepareCompact(manifest.program, prepared, receipts, manifest.policies);

    // The buffer still holds the bytes whose digest matched the ID, so this second read notices a
    // manifest replaced while the decodes were running.
    ReleasePackageFiles::requireUnchanged(manifestURL, bytes, CompactHotelReleaseManifest::maximumBytes);
    return PreparedCompactHotelRelease(expectedID, std::move(manifest), std::move(program));
}

}  // namespace sorvanti

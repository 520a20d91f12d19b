#include "SorvantiAudio/Packages/PreparedCompactHotelRelease.h"

#include <map>
#include <set>

#include "SorvantiAudio/Assets/PreparedCompactMP3Asset.h"
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;
namespace fs = std::filesystem;

void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

}  // namespace

PreparedCompactHotelRelease PreparedCompactHotelRelease::load(const fs::path& directory, const std::string& expectedID,
                                                              const std::string& hotelID) {
    require(HotelReleaseFiles::validHash(expectedID), Case::corruptRelease);
    ReleasePackageFiles::requireNames(directory, {"manifest.json", "assets", "measurements"});
    const fs::path manifestURL = directory / "manifest.json";
    const std::vector<std::uint8_t> bytes =
        HotelReleaseFiles::read(manifestURL, CompactHotelReleaseManifest::maximumBytes);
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
    for (const CompleteReleaseFile& file : manifest.files) ReleasePackageFiles::verifyListed(directory, file);

    std::map<std::string, PreparedPlaybackMP3Asset> prepared;
    std::map<std::string, LocalHotelProgram::CompactReceipt> receipts;
    for (const CompactHotelReleaseManifest::Asset& asset : manifest.assets) {
        const std::string& source = asset.sourceSHA256;
        const PreparedCompactMP3Asset inspected =
            PreparedCompactMP3Asset::inspect(directory / "assets" / source, asset.manifestSHA256);
        require(inspected.manifest().sourceSHA256 == source, Case::corruptRelease);
        prepared.emplace(source, inspected.preparePlayback48k());
        receipts.emplace(source, LocalHotelProgram::CompactReceipt{
                                     .data = HotelReleaseFiles::read(directory / "measurements" / (source + ".json"),
                                                                     CompactHotelReleaseManifest::maximumDocumentBytes),
                                     .hash = asset.measurementSHA256});
    }
    LocalHotelProgram program =
        LocalHotelProgram::prepareCompact(manifest.program, prepared, receipts, manifest.policies);

    ReleasePackageFiles::requireUnchanged(manifestURL, bytes, CompactHotelReleaseManifest::maximumBytes);
    return PreparedCompactHotelRelease(expectedID, std::move(manifest), std::move(program));
}

}  // namespace sorvanti

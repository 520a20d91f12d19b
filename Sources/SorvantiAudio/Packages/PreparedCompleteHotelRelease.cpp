/*
 * Loads the two halves of a package, background music and chimes, and proves that they belong
 * together. The outer manifest gives the digests of the listed files and the ID of each half; each
 * half is then decoded and verified, and the two are compared before the programme is prepared.
 * Asset results from the workers are kept in a map so that the preparation can reuse them. The
 * file list is compared last, because the paths it must contain are known only once both halves
 * are decoded.
 */
#include "SorvantiAudio/Packages/PreparedCompleteHotelRelease.h"

#include <map>
#include <optional>
#include <set>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;
namespace fs = std::filesystem;

constexpr std::int64_t maximumBGMAssets = 340;
// Used both to check each background asset directory and to build the list of expected paths, so a
// change here affects both checks alike.
const std::set<std::string> assetEntries = {"manifest.json", "original", "playback.caf"};

void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

// The background music's own rules: schema versions, hotel, asset count, and the assets being
// exactly the tracks its playlists reference, ascending.
void checkBackgroundMusic(const HotelReleaseManifest& manifest, const std::string& hotelID) {
    const auto count = static_cast<std::int64_t>(manifest.assets.size());
    require(manifest.schemaVersion == 1 && manifest.program.schemaVersion == 2 && manifest.program.hotelID == hotelID &&
                count >= 1 && count <= maximumBGMAssets,
            Case::invalidManifest);
    // A track used by several playlists is kept once, and the set iterates in ascending order,
    // which is what the comparison at the end relies on.
    std::set<std::string> referenced;
    for (const LocalPlaylistDefinition& playlist : manifest.program.playlists) {
        referenced.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
    }
    std::vector<std::string> listed;
    for (const AssetManifest& asset : manifest.assets) {
        require(HotelReleaseFiles::validHash(asset.sourceSHA256), Case::invalidManifest);
        listed.push_back(asset.sourceSHA256);
    }
    // The listed hashes keep their manifest order, so this one comparison refuses a missing,
    // extra, repeated or misplaced asset. With playlists using {b, a} and {a}, only the list [a,
    // b] passes; [b, a] and [a, a, b] both fail.
    require(listed == std::vector<std::string>(referenced.begin(), referenced.end()), Case::invalidManifest);
}

// Start frames of every lane's entries (lane b only when present), ascending and distinct.
std::vector<std::int64_t> laneStartFrames(const LocalHotelProgramDefinition& program) {
    std::set<std::int64_t> frames;
    const auto add = [&frames](const DailySchedule& schedule) {
        for (const ScheduleEntry& entry : schedule.entries()) {
            // Frames count from midnight: an entry at 07:30 is minute 450, so second 27000, times
            // the sample rate. Lanes that start at the same minute give one frame, as the set
            // drops the repeat.
            frames.insert(entry.startsAt.minutesSinceMidnight() * 60 * LocalHotelProgram::sampleRate);
        }
    };
    add(program.a);
    if (program.b) add(*program.b);
    return {frames.begin(), frames.end()};
}

// Each document may be well formed by itself, so a disagreement between them is reported as
// invalidManifest and not as a damaged file.
void checkHalvesAgree(const CompleteHotelReleaseManifest& manifest, const LocalHotelProgramDefinition& program,
                      const ChimeCandidateManifest& chimes) {
    require(chimes.hotelRevision == manifest.hotelRevision, Case::invalidManifest);
    require(rawValue(chimes.route) == rawValue(program.route), Case::invalidManifest);
    require(program.a.timeZoneIdentifier() == chimes.timeZone, Case::invalidManifest);
    // A programme without lane b passes here; when the lane is present it must share the time zone
    // already required of lane a.
    require(!program.b || program.b->timeZoneIdentifier() == chimes.timeZone, Case::invalidManifest);
    // Vector equality includes the order, so the chimes must list their frames ascending and
    // without repeats, exactly as laneStartFrames builds them.
    require(chimes.scheduleFrames == laneStartFrames(program), Case::invalidManifest);
}

// Adds three paths per asset. With the prefix "bgm", an asset gives
// "bgm/assets/<directory>/manifest.json" and, beside it, "original" and "playback.caf".
void addAssetPaths(std::set<std::string>& paths, const std::string& prefix, const std::vector<AssetManifest>& assets) {
    for (const AssetManifest& asset : assets) {
        for (const std::string& name : assetEntries) {
            paths.insert(prefix + "/assets/" + HotelReleaseStore::assetDirectoryName(asset.sourceSHA256) + "/" + name);
        }
    }
}

}  // namespace

PreparedCompleteHotelRelease PreparedCompleteHotelRelease::load(const fs::path& directory,
                                                                const std::string& expectedID,
                                                                const std::string& hotelID,
                                                                const CancelToken& cancel) {
    require(HotelReleaseFiles::validHash(expectedID), Case::corruptRelease);
    ReleasePackageFiles::requireNames(directory, {"manifest.json", "bgm", "chimes"});
    const std::vector<std::uint8_t> bytes =
        HotelReleaseFiles::read(directory / "manifest.json", CompleteHotelReleaseManifest::maximumBytes);
    require(HotelReleaseFiles::hash(bytes) == expectedID, Case::corruptRelease);
    CompleteHotelReleaseManifest manifest = CompleteHotelReleaseManifest::decode(ReleasePackageFiles::text(bytes));
    (void)manifest.validate(hotelID);

    // This proves that the listed files match their entries, not that the list is complete;
    // completeness is settled at the end of the load.
    ReleasePackageFiles::verifyListed(directory, manifest.files, cancel);

    const fs::path bgm = directory / "bgm";
    ReleasePackageFiles::requireNames(bgm, {"manifest.json", "assets"});
    const std::vector<std::uint8_t> bgmBytes =
        HotelReleaseFiles::read(bgm / "manifest.json", CompleteHotelReleaseManifest::maximumBGMManifestBytes);
    // The listed digest was computed from a separate read, so the bytes about to be decoded are
    // hashed again, here against the ID that the outer manifest gives for this half.
    require(HotelReleaseFiles::hash(bgmBytes) == manifest.bgmReleaseID, Case::corruptRelease);
    HotelReleaseManifest bgmManifest = HotelReleaseManifest::decode(ReleasePackageFiles::text(bgmBytes));
    // Must come before the hashes are turned into directory names below: it has by then refused
    // malformed and repeated ones.
    checkBackgroundMusic(bgmManifest, hotelID);

    const fs::path assets = bgm / "assets";
    std::set<std::string> assetNames;
    for (const AssetManifest& asset : bgmManifest.assets) {
        assetNames.insert(HotelReleaseStore::assetDirectoryName(asset.sourceSHA256));
    }
    ReleasePackageFiles::requireNames(assets, assetNames);
    // Each asset is verified on a worker; the results are taken in manifest order.
    std::vector<std::optional<ImportedAsset>> checked(bgmManifest.assets.size());
    std::map<std::string, ImportedAsset> verified;
    WorkerPool::shared()->run(
        checked.size(),
        [&](std::size_t index) {
            const AssetManifest& asset = bgmManifest.assets[index];
            const fs::path assetDirectory = assets / HotelReleaseStore::assetDirectoryName(asset.sourceSHA256);
            ReleasePackageFiles::requireNames(assetDirectory, assetEntries);
            ImportedAsset imported = AssetImporter::verified(assetDirectory, asset.sourceSHA256,
                                                             HotelReleaseStore::maximumAssetFrames, true);
            // The whole manifest found in the asset directory must equal the listed one, not just
            // its source hash, because the programme is prepared from what was verified here.
            require(imported.manifest == asset, Case::corruptRelease);
            checked[index].emplace(std::move(imported));
        },
        [&](std::size_t index) {
            verified.emplace(bgmManifest.assets[index].sourceSHA256, std::move(*checked[index]));
            checked[index].reset();
        },
        cancel);

    // The halves are compared before the programme is prepared: the schedule planner refuses
    // lanes in different time zones with an error of its own, and such a package is a manifest
    // whose halves disagree.
    PreparedChimeCandidate chimes =
        PreparedChimeCandidate::load(directory / "chimes", manifest.chimeCandidateID, hotelID, cancel);
    checkHalvesAgree(manifest, bgmManifest.program, chimes.manifest());

    // The assets were verified just above: preparation takes those results instead of reading
    // every byte a third time.
    const auto assetDirectory = [&assets](const std::string& hash) {
        return assets / HotelReleaseStore::assetDirectoryName(hash);
    };
    // A stored result is reused only when both hash and directory match; any other request is
    // verified in full. The result is returned by value, so the map keeps its entry for a repeated
    // request.
    const auto alreadyVerified = [&verified](const fs::path& path, const std::string& hash) {
        const auto found = verified.find(hash);
        if (found != verified.end() && found->second.directory == path) return found->second;
        return AssetImporter::verified(path, hash, HotelReleaseStore::maximumAssetFrames, true);
    };
    LocalHotelProgram program = LocalHotelProgram::prepare(bgmManifest.program, {}, assetDirectory, alreadyVerified);

    // Both half manifests are always expected, plus three files per asset: one background asset
    // and two chime assets give 2 + 3 + 6 = 11 paths.
    std::set<std::string> expected = {"bgm/manifest.json", "chimes/manifest.json"};
    addAssetPaths(expected, "bgm", bgmManifest.assets);
    addAssetPaths(expected, "chimes", chimes.manifest().assets);
    std::set<std::string> listed;
    for (const CompleteReleaseFile& file : manifest.files) listed.insert(file.path);
    // Equality works both ways: a file that a half needs but the list omits is refused, and so is
    // a listed file that neither half accounts for.
    require(listed == expected, Case::corruptRelease);

    // Computed before bgmManifest is moved from, since it needs the asset count. A manifest of
    // 20000 bytes with 10 assets gives 20000 + 8192 + 5120 = 33312.
    const std::int64_t metadataBytes =
        static_cast<std::int64_t>(bgmBytes.size()) + 8192 + 512 * static_cast<std::int64_t>(bgmManifest.assets.size());
    // This must precede the return below, which moves the outer manifest away while its
    // bgmReleaseID is still needed here.
    PreparedHotelRelease bgmRelease(manifest.bgmReleaseID, std::move(bgmManifest), std::move(program), metadataBytes);
    return PreparedCompleteHotelRelease(expectedID, std::move(manifest), std::move(bgmRelease), std::move(chimes));
}

}  // namespace sorvanti

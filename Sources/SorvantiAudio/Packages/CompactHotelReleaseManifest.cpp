/*
 * Reads and writes the manifest of a compact BGM release and checks that its parts agree with each
 * other. Decoding builds the value from typed reads; validation then derives each list from the
 * one before it. The playlists' source hashes fix which assets must be listed, and the assets fix
 * the paths, order and digests of the files. The playlists' IDs likewise fix the keys of the
 * policies. The steps of validation therefore build on each other and cannot be freely reordered.
 */
#include "SorvantiAudio/Packages/CompactHotelReleaseManifest.h"

#include <algorithm>
#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

// The failure is a parameter because an excessive total is reported as limitExceeded, while the
// other checks report invalidManifest.
void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

}  // namespace

JsonValue CompactHotelReleaseManifest::Asset::toJson() const {
    return JsonValue{{"sourceSHA256", sourceSHA256},
                     {"manifestSHA256", manifestSHA256},
                     {"measurementSHA256", measurementSHA256}};
}

CompactHotelReleaseManifest::Asset CompactHotelReleaseManifest::Asset::fromJson(const JsonObjectReader& object) {
    return Asset{.sourceSHA256 = object.string("sourceSHA256"),
                 .manifestSHA256 = object.string("manifestSHA256"),
                 .measurementSHA256 = object.string("measurementSHA256")};
}

JsonValue CompactHotelReleaseManifest::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["artifactKind"] = artifactKind;
    object["requiredPlayerCapability"] = requiredPlayerCapability;
    object["program"] = program.toJson();
    JsonValue policyObject = JsonValue::object();
    for (const auto& [id, policy] : policies) policyObject[id] = policy.toJson();
    object["policies"] = std::move(policyObject);
    JsonValue assetList = JsonValue::array();
    for (const Asset& asset : assets) assetList.push_back(asset.toJson());
    object["assets"] = std::move(assetList);
    JsonValue fileList = JsonValue::array();
    for (const CompleteReleaseFile& file : files) fileList.push_back(file.toJson());
    object["files"] = std::move(fileList);
    return object;
}

CompactHotelReleaseManifest CompactHotelReleaseManifest::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    const std::int64_t schemaVersion = object.int64("schemaVersion");
    std::string artifactKind = object.string("artifactKind");
    std::string capability = object.string("requiredPlayerCapability");
    LocalHotelProgramDefinition program = LocalHotelProgramDefinition::fromJson(object.object("program"));
    std::map<std::string, NormalizationPolicy> policies;
    const JsonObjectReader policyObject = object.object("policies");
    // The policy IDs are data, not fixed names, so the object's own keys drive the loop;
    // validation later compares them with the playlist IDs.
    for (const std::string& id : policyObject.keys()) {
        policies.emplace(id, NormalizationPolicy::fromJson(policyObject.object(id)));
    }
    std::vector<Asset> assets;
    for (const JsonValueReader& element : object.array("assets")) assets.push_back(Asset::fromJson(element.object()));
    std::vector<CompleteReleaseFile> files;
    for (const JsonValueReader& element : object.array("files")) {
        files.push_back(CompleteReleaseFile::fromJson(element.object()));
    }
    return CompactHotelReleaseManifest{.schemaVersion = schemaVersion,
                                       .artifactKind = std::move(artifactKind),
                                       .requiredPlayerCapability = std::move(capability),
                                       .program = std::move(program),
                                       .policies = std::move(policies),
                                       .assets = std::move(assets),
                                       .files = std::move(files)};
}

std::int64_t CompactHotelReleaseManifest::validate(const std::string& hotelID) const {
    require(schemaVersion == 1 && artifactKind == "sorvanti-compact-bgm-release" &&
                requiredPlayerCapability == "sorvanti-compact-mp3-v1",
            Case::invalidManifest);
    require(program.hotelID == hotelID && program.schemaVersion == 1 && program.deploymentStatus == "developmentOnly" &&
                !program.chimesEnabled,
            Case::invalidManifest);
    // A playlist must not carry its own normalization here: the policies stand in the separate
    // map, keyed by playlist ID.
    require(std::none_of(program.playlists.begin(), program.playlists.end(),
                         [](const LocalPlaylistDefinition& playlist) { return playlist.normalization.has_value(); }),
            Case::invalidManifest);
    const auto count = static_cast<std::int64_t>(assets.size());
    // Each asset accounts for three files (MP3, manifest, measurement), so two assets need exactly
    // six.
    require(count >= 1 && count <= maximumAssets && static_cast<std::int64_t>(files.size()) == 3 * count,
            Case::invalidManifest);

    // A set drops repeats and iterates in ascending byte order; a source shared by several
    // playlists thus counts once.
    std::set<std::string> used;
    std::set<std::string> playlistIDs;
    for (const LocalPlaylistDefinition& playlist : program.playlists) {
        used.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
        playlistIDs.insert(playlist.id);
    }
    std::vector<std::string> listed;
    for (const Asset& asset : assets) listed.push_back(asset.sourceSHA256);
    // Comparing sequences checks membership, order and uniqueness together. If one playlist uses b
    // and a and another b, the assets must be a, b; the lists b, a and a, b, b and a alone all
    // fail.
    require(listed == std::vector<std::string>(used.begin(), used.end()), Case::invalidManifest);
    // The source hashes are checked for form before they become parts of paths below.
    for (const Asset& asset : assets) {
        require(HotelReleaseFiles::validHash(asset.sourceSHA256) && HotelReleaseFiles::validHash(asset.manifestSHA256) &&
                    HotelReleaseFiles::validHash(asset.measurementSHA256),
                Case::invalidManifest);
    }
    std::set<std::string> policyIDs;
    for (const auto& [id, policy] : policies) policyIDs.insert(id);
    // Set equality refuses both a playlist without a policy and a policy without a playlist.
    require(policyIDs == playlistIDs, Case::invalidManifest);

    // Path to expected digest; the map's order is the required order of `files`.
    std::map<std::string, std::string> expected;
    // Source hashes are distinct by now, so no emplace meets an existing key and the map gets
    // three entries per asset. Sorting puts "assets/" before "measurements/", and for one hash
    // "manifest.json" before "source.mp3", whatever the order of insertion.
    for (const Asset& asset : assets) {
        expected.emplace("assets/" + asset.sourceSHA256 + "/source.mp3", asset.sourceSHA256);
        expected.emplace("assets/" + asset.sourceSHA256 + "/manifest.json", asset.manifestSHA256);
        expected.emplace("measurements/" + asset.sourceSHA256 + ".json", asset.measurementSHA256);
    }
    // The form of std::equal with both ends also fails on different lengths. It compares paths
    // alone; the digests follow in the loop below.
    require(std::equal(files.begin(), files.end(), expected.begin(), expected.end(),
                       [](const CompleteReleaseFile& file, const auto& entry) { return file.path == entry.first; }),
            Case::invalidManifest);

    std::int64_t total = 0;
    for (const CompleteReleaseFile& file : files) {
        const std::int64_t limit = file.path.ends_with(".mp3") ? maximumSourceBytes : maximumDocumentBytes;
        // The lookup finds its key because the paths were matched above. For an MP3 the expected
        // digest is the source hash that also names its directory.
        require(file.sha256 == expected.at(file.path) && file.bytes >= 1 && file.bytes <= limit, Case::invalidManifest);
        // At most 384 terms of at most 2^27: no overflow.
        total += file.bytes;
        // Tested after each addition, so the loop stops at the first file that takes the sum past
        // the limit. A single file over its own limit has already failed as invalidManifest.
        require(total <= maximumTotalBytes, Case::limitExceeded);
    }
    return total;
}

}  // namespace sorvanti

/*
 * Writes, reads and checks the top-level list of a package that joins one background-music release
 * with one chime candidate. Decoding requires only keys and JSON types, so a decoded value
 * promises nothing until validate has accepted it for a hotel. Validation starts with the fixed
 * fields, goes once through the files, and finally ties the two IDs to the listed digests of the
 * two nested manifests. No file is opened here, so sizes and digests are judged only as listed.
 */
#include "SorvantiAudio/Packages/CompleteHotelReleaseManifest.h"

#include <algorithm>
#include <optional>
#include <set>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

// The exact length is tested first, so the 64 characters handed to validHash exist and nothing can
// stand between the digest and the suffix.
bool isAssetDirectoryName(std::string_view name) {
    const std::string suffix = "-" + std::string(AssetImporter::version);
    return name.size() == 64 + suffix.size() && name.ends_with(suffix) &&
           HotelReleaseFiles::validHash(name.substr(0, 64));
}

// The size limit of a listed "manifest.json"; none for other files.
std::optional<std::int64_t> manifestLimit(std::string_view path) {
    using Manifest = CompleteHotelReleaseManifest;
    // validate calls this after the pattern check, so the ending can only belong to one of the two
    // nested manifests or to an asset's.
    if (!path.ends_with("/manifest.json")) return std::nullopt;
    if (path == "bgm/manifest.json") return Manifest::maximumBGMManifestBytes;
    if (path == "chimes/manifest.json") return Manifest::maximumChimeManifestBytes;
    return Manifest::maximumAssetManifestBytes;
}

}  // namespace

JsonValue CompleteHotelReleaseManifest::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["artifactKind"] = artifactKind;
    object["deploymentStatus"] = deploymentStatus;
    object["requiredPlayerCapability"] = requiredPlayerCapability;
    object["hotelID"] = hotelID;
    object["hotelRevision"] = hotelRevision;
    object["bgmReleaseID"] = bgmReleaseID;
    object["chimeCandidateID"] = chimeCandidateID;
    JsonValue list = JsonValue::array();
    for (const CompleteReleaseFile& file : files) list.push_back(file.toJson());
    object["files"] = std::move(list);
    return object;
}

CompleteHotelReleaseManifest CompleteHotelReleaseManifest::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    CompleteHotelReleaseManifest manifest;
    manifest.schemaVersion = object.int64("schemaVersion");
    manifest.artifactKind = object.string("artifactKind");
    manifest.deploymentStatus = object.string("deploymentStatus");
    manifest.requiredPlayerCapability = object.string("requiredPlayerCapability");
    manifest.hotelID = object.string("hotelID");
    manifest.hotelRevision = object.int64("hotelRevision");
    manifest.bgmReleaseID = object.string("bgmReleaseID");
    manifest.chimeCandidateID = object.string("chimeCandidateID");
    // Entries keep their order and repeats, because validate must see both to reject them.
    for (const JsonValueReader& element : object.array("files")) {
        manifest.files.push_back(CompleteReleaseFile::fromJson(element.object()));
    }
    return manifest;
}

bool CompleteHotelReleaseManifest::matchesFilePattern(std::string_view path) {
    const std::vector<std::string_view> parts = ReleasePackageFiles::parts(path);
    if (parts[0] != "bgm" && parts[0] != "chimes") return false;
    // Two parts can only be a nested manifest such as "bgm/manifest.json"; a path of three parts,
    // or of more than four, matches nothing.
    if (parts.size() == 2) return parts[1] == "manifest.json";
    return parts.size() == 4 && parts[1] == "assets" && isAssetDirectoryName(parts[2]) &&
           (parts[3] == "original" || parts[3] == "playback.caf" || parts[3] == "manifest.json");
}

std::int64_t CompleteHotelReleaseManifest::validate(const std::string& expectedHotelID) const {
    require(schemaVersion == 1 && artifactKind == "sorvanti-complete-release" &&
                deploymentStatus == "developmentOnly" && requiredPlayerCapability == "sorvanti-complete-chimes-v1" &&
                hotelID == expectedHotelID && hotelRevision >= 1 && hotelRevision <= maximumRevision &&
                HotelReleaseFiles::validHash(bgmReleaseID) && HotelReleaseFiles::validHash(chimeCandidateID),
            Case::invalidManifest);
    const auto count = static_cast<std::int64_t>(files.size());
    require(count >= minimumFiles && count <= maximumFiles, Case::invalidManifest);

    std::set<std::string> seen;
    std::int64_t total = 0;
    for (const CompleteReleaseFile& file : files) {
        require(matchesFilePattern(file.path), Case::invalidManifest);
        // The insertion reports false for a path already present, so the second of two equal paths
        // fails here; the sort check below would let equal neighbours pass.
        require(seen.insert(file.path).second, Case::invalidManifest);
        require(file.bytes >= 1 && file.bytes <= maximumFileBytes && HotelReleaseFiles::validHash(file.sha256),
                Case::invalidManifest);
        const std::optional<std::int64_t> limit = manifestLimit(file.path);
        // Reached only with a size of 1 to 2^31: an asset manifest of 65536 bytes passes, one of
        // 65537 is limitExceeded.
        require(!limit || file.bytes <= *limit, Case::limitExceeded);
        // At most 1024 terms of at most 2^31: no overflow.
        total += file.bytes;
        // Two files of 2^31 bytes reach exactly 2^32 and pass; one further byte in a third file
        // fails.
        require(total <= maximumTotalBytes, Case::limitExceeded);
    }
    // With repeats already excluded, this order is strictly ascending, so a given set of files has
    // one valid order and "bgm/" entries precede "chimes/" entries.
    require(std::is_sorted(files.begin(), files.end(),
                           [](const CompleteReleaseFile& a, const CompleteReleaseFile& b) { return a.path < b.path; }),
            Case::invalidManifest);

    const auto first = [this](std::string_view path) {
        return std::find_if(files.begin(), files.end(), [path](const CompleteReleaseFile& f) { return f.path == path; });
    };
    const auto bgm = first("bgm/manifest.json");
    const auto chimes = first("chimes/manifest.json");
    // Each end test stands before its dereference. The equal digests are what bind the two IDs to
    // listed content.
    require(bgm != files.end() && bgm->sha256 == bgmReleaseID && chimes != files.end() &&
                chimes->sha256 == chimeCandidateID,
            Case::invalidManifest);
    return total;
}

}  // namespace sorvanti

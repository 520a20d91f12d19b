/*
 * Converts a compact-complete manifest between its JSON bytes and a plain value, and judges that
 * value. Decoding settles shape and JSON types and leaves the values unchecked, so a decoded
 * manifest has to pass validation before its contents are relied on. Validation goes from the
 * fixed fields to the file list, testing each entry's path and size, then the total and the order,
 * and last ties two listed digests to the top-level fields. The listed files themselves are not
 * opened here.
 */
#include "SorvantiAudio/Packages/CompactCompleteReleaseManifest.h"

#include <algorithm>
#include <set>

#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

void require(bool condition) {
    if (!condition) throw HotelReleaseError(Case::invalidManifest);
}

}  // namespace

JsonValue CompactCompleteReleaseManifest::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["artifactKind"] = artifactKind;
    object["requiredPlayerCapability"] = requiredPlayerCapability;
    object["deploymentStatus"] = deploymentStatus;
    object["hotelID"] = hotelID;
    object["hotelSettingsSHA256"] = hotelSettingsSHA256;
    object["bgmReleaseID"] = bgmReleaseID;
    object["chimePlanSHA256"] = chimePlanSHA256;
    object["hotelRevision"] = hotelRevision;
    JsonValue list = JsonValue::array();
    for (const CompleteReleaseFile& file : files) list.push_back(file.toJson());
    object["files"] = std::move(list);
    return object;
}

CompactCompleteReleaseManifest CompactCompleteReleaseManifest::decode(std::string_view bytes) {
    JsonValue document = parseJson(bytes);
    // The reads below ask for keys by name, so an extra key has to be caught here, on the raw
    // document.
    require(ReleasePackageFiles::hasExactKeys(
        document, {"schemaVersion", "artifactKind", "requiredPlayerCapability", "deploymentStatus", "hotelID",
                   "hotelRevision", "hotelSettingsSHA256", "bgmReleaseID", "chimePlanSHA256", "files"}));
    const JsonValue& files = document["files"];
    require(files.is_array());
    for (const JsonValue& file : files) require(ReleasePackageFiles::hasExactKeys(file, {"path", "bytes", "sha256"}));

    // The document is moved into the reader, so the reference `files` must not be used past this
    // point; the list is fetched again through the reader.
    const JsonObjectReader object(std::move(document));
    CompactCompleteReleaseManifest manifest;
    manifest.schemaVersion = object.int64("schemaVersion");
    manifest.artifactKind = object.string("artifactKind");
    manifest.requiredPlayerCapability = object.string("requiredPlayerCapability");
    manifest.deploymentStatus = object.string("deploymentStatus");
    manifest.hotelID = object.string("hotelID");
    manifest.hotelSettingsSHA256 = object.string("hotelSettingsSHA256");
    manifest.bgmReleaseID = object.string("bgmReleaseID");
    manifest.chimePlanSHA256 = object.string("chimePlanSHA256");
    manifest.hotelRevision = object.int64("hotelRevision");
    for (const JsonValueReader& element : object.array("files")) {
        manifest.files.push_back(CompleteReleaseFile::fromJson(element.object()));
    }
    return manifest;
}

bool CompactCompleteReleaseManifest::matchesFilePattern(std::string_view path) {
    if (path == "bgm/manifest.json" || path == "chimes/plan.json") return true;
    const std::vector<std::string_view> parts = ReleasePackageFiles::parts(path);
    if (parts[0] != "bgm" && parts[0] != "chimes") return false;
    if (parts.size() == 4) {
        return parts[1] == "assets" && HotelReleaseFiles::validHash(parts[2]) &&
               (parts[3] == "source.mp3" || parts[3] == "manifest.json");
    }
    // 69 is 64 digest characters plus the 5 of ".json", so the prefix and the suffix together
    // cover the whole name.
    return parts.size() == 3 && parts[1] == "measurements" && parts[2].size() == 69 && parts[2].ends_with(".json") &&
           HotelReleaseFiles::validHash(parts[2].substr(0, 64));
}

std::int64_t CompactCompleteReleaseManifest::validate(const std::string& expectedHotelID) const {
    require(schemaVersion == 1 && artifactKind == "sorvanti-compact-complete-release" &&
            requiredPlayerCapability == "sorvanti-compact-complete-v1" && deploymentStatus == "preparationOnly");
    require(hotelID == expectedHotelID && HotelReleaseFiles::validID(expectedHotelID));
    require(hotelRevision >= 1 && hotelRevision <= maximumRevision);
    require(HotelReleaseFiles::validHash(hotelSettingsSHA256) && HotelReleaseFiles::validHash(bgmReleaseID) &&
            HotelReleaseFiles::validHash(chimePlanSHA256));
    const auto count = static_cast<std::int64_t>(files.size());
    // The count is bounded before the loop because the overflow bound noted there rests on it.
    require(count >= minimumFiles && count <= maximumFiles);
    std::int64_t total = 0;
    for (const CompleteReleaseFile& file : files) {
        require(matchesFilePattern(file.path) && HotelReleaseFiles::validHash(file.sha256));
        // Past the pattern check a path ending in ".mp3" must be a "source.mp3", so the suffix is
        // enough to pick the limit.
        const std::int64_t limit = file.path.ends_with(".mp3") ? maximumSourceBytes : maximumDocumentBytes;
        require(file.bytes >= 1 && file.bytes <= limit);
        // At most 482 terms of at most 2^27: no overflow.
        total += file.bytes;
    }
    // 32 files of 2^27 bytes make exactly 2^32 and pass; one byte more is refused.
    require(total <= maximumTotalBytes);
    // Searches for a neighbouring pair that is not strictly ascending. With >= two equal paths
    // also count as a hit, so duplicates are refused too.
    require(std::adjacent_find(files.begin(), files.end(), [](const CompleteReleaseFile& a, const CompleteReleaseFile& b) {
                return a.path >= b.path;
            }) == files.end());
    // Gives a pointer into `files`, or null for an unlisted path. Paths are distinct by now, so
    // the first match is the sole one.
    const auto digestOf = [this](std::string_view path) -> const std::string* {
        const auto found =
            std::find_if(files.begin(), files.end(), [path](const CompleteReleaseFile& f) { return f.path == path; });
        return found == files.end() ? nullptr : &found->sha256;
    };
    const std::string* bgm = digestOf("bgm/manifest.json");
    const std::string* plan = digestOf("chimes/plan.json");
    require(bgm && *bgm == bgmReleaseID && plan && *plan == chimePlanSHA256);
    return total;
}

}  // namespace sorvanti

// The compact kind of preparation download: a compact background-music release offered under
// "/v1/device/compact-preparations/", with the strict file checks and an exact tree check.
#include <array>
#include <set>

#include "SorvantiAudio/Packages/CompactHotelReleaseManifest.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"
#include "SorvantiDelivery/Download/PreparedCompactDownload.h"

namespace sorvanti {
namespace {

using preparation::fail;
using Case = SyncError::Case;

// The server's offer of one compact release; the content of "prepared-record.json".
struct CompactOffer {
    // The two strings validate() compares with artifactKind and requiredPlayerCapability. The
    // match is exact, so an offer for another kind or capability is refused rather than
    // downloaded.
    static constexpr const char* kind = "sorvanti-compact-bgm-preparation";
    static constexpr const char* capability = "sorvanti-compact-mp3-v1";

    std::int64_t schemaVersion = 0;
    std::string artifactKind;
    std::string releaseID;
    std::string hotelID;
    std::string requiredPlayerCapability;
    std::int64_t hotelRevision = 0;
    std::string hotelSettingsSHA256;
    std::int64_t manifestBytes = 0;
    // Must be false in an acceptable offer: validate() refuses one in which it is true.
    bool playbackAdopted = false;

    // Compares every field, so a field added to the struct counts here at once, while toJson(),
    // fromJson() and validate() must each be extended by hand.
    bool operator==(const CompactOffer&) const = default;

    JsonValue toJson() const {
        JsonValue document = JsonValue::object();
        document["schemaVersion"] = schemaVersion;
        document["artifactKind"] = artifactKind;
        document["releaseID"] = releaseID;
        document["hotelID"] = hotelID;
        document["requiredPlayerCapability"] = requiredPlayerCapability;
        document["hotelRevision"] = hotelRevision;
        document["hotelSettingsSHA256"] = hotelSettingsSHA256;
        document["manifestBytes"] = manifestBytes;
        document["playbackAdopted"] = playbackAdopted;
        return document;
    }
    // Reads the same keys toJson() writes, so a stored record compares equal to the offer it came
    // from. Values are only read here; judging them is left to validate(). The initialisers must
    // stay in the order in which the fields are declared.
    static CompactOffer fromJson(const JsonObjectReader& object) {
        return {.schemaVersion = object.int64("schemaVersion"),
                .artifactKind = object.string("artifactKind"),
                .releaseID = object.string("releaseID"),
                .hotelID = object.string("hotelID"),
                .requiredPlayerCapability = object.string("requiredPlayerCapability"),
                .hotelRevision = object.int64("hotelRevision"),
                .hotelSettingsSHA256 = object.string("hotelSettingsSHA256"),
                .manifestBytes = object.int64("manifestBytes"),
                .playbackAdopted = object.boolean("playbackAdopted")};
    }
    // Binds the offer to the hotel and release the caller expects. Because releaseID must equal
    // expectedReleaseID and also pass validHash(), a malformed expected ID fails too. Revisions
    // start at 1, and manifestBytes may be 1 up to and including manifestLimit, so 0 is refused.
    // Every mismatch gives the same integrity error.
    void validate(const std::string& expectedHotelID, const std::string& expectedReleaseID) const {
        if (schemaVersion != 1 || artifactKind != kind || releaseID != expectedReleaseID ||
            !HotelReleaseFiles::validHash(releaseID) || hotelID != expectedHotelID || hotelRevision <= 0 ||
            !HotelReleaseFiles::validHash(hotelSettingsSHA256) || requiredPlayerCapability != capability ||
            playbackAdopted || manifestBytes < 1 || manifestBytes > preparation::manifestLimit) {
            fail(Case::integrity);
        }
    }
};

// The compile-time description of the compact kind, handed as a type or value to the shared
// templates run, enter and readBack. It holds no data, so a temporary CompactKind{} is enough for
// each call.
struct CompactKind {
    using Offer = CompactOffer;
    using Manifest = CompactHotelReleaseManifest;
    static constexpr const char* identityFile = PreparedCompactDownload::identityFile;
    static constexpr bool strict = true;
    // The names bindRoot() tolerates directly under a strict root; any other entry there makes it
    // fail with invalidState. Whatever new file or directory is to live in the root must be added
    // here, with the array size, or the next pass refuses the root.
    static constexpr std::array<std::string_view, 5> allowList{preparation::Layout::lockName, identityFile,
                                                               "downloads", "prepared",
                                                               preparation::Layout::recordName};
    static constexpr const char* state = "compactPrepared";
    static constexpr bool checksPublishedManifestSize = false;
    // Ends in a slash because the release ID is appended directly: release "ab12" gives the file
    // prefix "/v1/device/compact-preparations/ab12/".
    static constexpr const char* offers = "/v1/device/compact-preparations/";

    // Polls with the same flags() value the kind publishes, so that the offer request is marked
    // compact as well.
    Offer offer(Receiver& receiver, const std::string& releaseID, const CancelToken& cancel) const {
        return preparation::pollOffer<Offer>(receiver, offers, releaseID, flags(), cancel);
    }
    std::string filePrefix(const std::string& releaseID) const { return offers + releaseID + "/"; }
    // requestOffer() copies this flag into the request it sends.
    preparation::FetchFlags flags() const { return {.compact = true}; }
    static PreparedCompactHotelRelease load(const std::filesystem::path& directory, const std::string& releaseID,
                                            const std::string& hotelID, const CancelToken& cancel) {
        return PreparedCompactHotelRelease::load(directory, releaseID, hotelID, nullptr, cancel);
    }
    // "assets", "measurements" and one directory per source; "manifest.json" and the listed files.
    static void checkTree(const std::filesystem::path& directory, const Manifest& manifest) {
        // Both levels must be named, because the walk enters only listed directories:
        // "assets/<hash>" is reached only if "assets" is in the set. Assets that share a source
        // hash collapse into one entry.
        std::set<std::string> directories{"assets", "measurements"};
        for (const CompactHotelReleaseManifest::Asset& asset : manifest.assets) {
            directories.insert("assets/" + asset.sourceSHA256);
        }
        // The manifest is added by hand beside the files it lists. A listed file is reached only
        // when its parent is among the directories above; an unlisted parent directory is itself
        // refused with integrity.
        std::set<std::string> files{"manifest.json"};
        for (const CompleteReleaseFile& file : manifest.files) files.insert(file.path);
        preparation::checkTree(directory, directories, files);
    }
};

}  // namespace

// Passes this receiver on, so the shared sequence makes its requests through it.
DeviceDownloadResult Receiver::prepareCompact(const std::string& releaseID, const CancelToken& cancel) {
    return preparation::run(*this, CompactKind{}, releaseID, cancel);
}

DeviceDownloadResult DeviceDownload::prepareCompact(const std::filesystem::path& credentialURL,
                                                    const std::filesystem::path& root, const std::string& releaseID,
                                                    const CancelToken& cancel) {
    // The member pointer selects the Receiver method to run, while the template argument supplies
    // the matching kind; the two must name the same kind.
    return preparation::enter<CompactKind>(credentialURL, root, releaseID, cancel, &Receiver::prepareCompact);
}

// Works from the root alone, with no Receiver or credential file: the caller supplies the hotel,
// device and server.
PreparedCompactHotelRelease PreparedCompactDownload::load(const std::filesystem::path& root, const std::string& hotelID,
                                                          const std::string& deviceID, const std::string& serverURL,
                                                          const CancelToken& cancel) {
    return preparation::readBack<CompactKind>(root, hotelID, deviceID, serverURL, cancel);
}

}  // namespace sorvanti

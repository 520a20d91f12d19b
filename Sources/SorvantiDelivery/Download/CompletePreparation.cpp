// The complete kind of preparation download: a complete release (background music and chime
// candidate) offered under "/v1/device/preparations/", with the basic file checks.
#include <array>

#include "SorvantiAudio/Packages/CompleteHotelReleaseManifest.h"
#include "SorvantiAudio/Packages/PreparedCompleteHotelRelease.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"

namespace sorvanti {
namespace {

using preparation::fail;
using Case = SyncError::Case;

// The server's offer of one complete release; the content of "prepared-record.json".
struct CompleteOffer {
    // The one capability validate() accepts. It differs from the compact kind's, so neither kind
    // accepts an offer meant for the other.
    static constexpr const char* capability = "sorvanti-complete-chimes-v1";

    std::string releaseID;
    std::string hotelID;
    std::string requiredPlayerCapability;
    std::int64_t manifestBytes = 0;
    // An offer in which this is true is refused by validate().
    bool playbackAdopted = false;

    // Covers all five fields, including any added later; the JSON functions do not follow by
    // themselves.
    bool operator==(const CompleteOffer&) const = default;

    JsonValue toJson() const {
        JsonValue document = JsonValue::object();
        document["releaseID"] = releaseID;
        document["hotelID"] = hotelID;
        document["requiredPlayerCapability"] = requiredPlayerCapability;
        document["manifestBytes"] = manifestBytes;
        document["playbackAdopted"] = playbackAdopted;
        return document;
    }
    // Mirrors the keys of toJson(), so that writing a record and reading it back gives an equal
    // offer. A renamed key has to change in both. Ranges and expected values are left to
    // validate().
    static CompleteOffer fromJson(const JsonObjectReader& object) {
        return {.releaseID = object.string("releaseID"),
                .hotelID = object.string("hotelID"),
                .requiredPlayerCapability = object.string("requiredPlayerCapability"),
                .manifestBytes = object.int64("manifestBytes"),
                .playbackAdopted = object.boolean("playbackAdopted")};
    }
    // Ties the offer to the requested release and the expected hotel, then bounds the manifest
    // size: 0 is refused, 1 and manifestLimit itself pass. The first condition that holds ends the
    // test, and all of them lead to the same integrity error.
    void validate(const std::string& expectedHotelID, const std::string& expectedReleaseID) const {
        if (releaseID != expectedReleaseID || hotelID != expectedHotelID || requiredPlayerCapability != capability ||
            playbackAdopted || manifestBytes < 1 || manifestBytes > preparation::manifestLimit) {
            fail(Case::integrity);
        }
    }
};

// The counterpart of CompactKind for the same shared templates, also without data. It has no
// checkTree().
struct CompleteKind {
    using Offer = CompleteOffer;
    using Manifest = CompleteHotelReleaseManifest;
    static constexpr const char* identityFile = "complete-identity.json";
    // With false, readCredential() applies the basic owner and mode rule and reports invalidInput,
    // and bindRoot() returns before it looks for foreign names in the root.
    static constexpr bool strict = false;
    // Empty because bindRoot() reads the allow list only in strict mode. Setting strict to true
    // without filling this would make every entry of the root, the lock file included, an error.
    static constexpr std::array<std::string_view, 0> allowList{};
    static constexpr const char* state = "prepared";
    static constexpr bool checksPublishedManifestSize = false;
    // The trailing slash lets the release ID follow directly: "ab12" gives the file prefix
    // "/v1/device/preparations/ab12/".
    static constexpr const char* offers = "/v1/device/preparations/";

    Offer offer(Receiver& receiver, const std::string& releaseID, const CancelToken& cancel) const {
        return preparation::pollOffer<Offer>(receiver, offers, releaseID, flags(), cancel);
    }
    std::string filePrefix(const std::string& releaseID) const { return offers + releaseID + "/"; }
    // Leaves each flag at its default, where the compact kind sets one.
    preparation::FetchFlags flags() const { return {}; }
    static PreparedCompleteHotelRelease load(const std::filesystem::path& directory, const std::string& releaseID,
                                             const std::string& hotelID, const CancelToken& cancel) {
        return PreparedCompleteHotelRelease::load(directory, releaseID, hotelID, cancel);
    }
};

}  // namespace

// Runs the same shared sequence as prepareCompact(); only the kind passed in makes the difference.
DeviceDownloadResult Receiver::prepareComplete(const std::string& releaseID, const CancelToken& cancel) {
    return preparation::run(*this, CompleteKind{}, releaseID, cancel);
}

DeviceDownloadResult DeviceDownload::prepareComplete(const std::filesystem::path& credentialURL,
                                                     const std::filesystem::path& root, const std::string& releaseID,
                                                     const CancelToken& cancel) {
    // Kind and member pointer belong together: the pointer must name the Receiver method that runs
    // CompleteKind.
    return preparation::enter<CompleteKind>(credentialURL, root, releaseID, cancel, &Receiver::prepareComplete);
}

}  // namespace sorvanti

// The compact-complete kind of preparation download, standalone (offered under
// "/v1/device/compact-complete-preparations/") or for a compact deployment (the assignment as
// the offer, files under "/v1/device/compact-deployments/<generation>/"), with the strict file
// checks and an exact tree check.
#include <array>
#include <set>

#include "SorvantiAudio/Packages/CompactCompleteReleaseManifest.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"

namespace sorvanti {
namespace {

using preparation::fail;
using Case = SyncError::Case;

// The offer of one compact-complete release; the content of "prepared-record.json".
struct CompactCompleteOffer {
    // validate demands exactly this string, and offers built from a deployment carry it too, so
    // both kinds of offer meet the same test.
    static constexpr const char* capability = "sorvanti-compact-complete-v1";

    std::string releaseID;
    std::string hotelID;
    std::string requiredPlayerCapability;
    std::int64_t manifestBytes = 0;
    bool chimesIncluded = false;
    bool preparationOnly = false;
    bool receiverVerified = false;
    bool playbackAdopted = false;

    // Compares every field, so a field added later takes part in equality without further work.
    bool operator==(const CompactCompleteOffer&) const = default;

    // Writes the same eight keys that fromJson reads. A new field must be added to both, or a
    // record written here would not read back as an equal offer.
    JsonValue toJson() const {
        JsonValue document = JsonValue::object();
        document["releaseID"] = releaseID;
        document["hotelID"] = hotelID;
        document["requiredPlayerCapability"] = requiredPlayerCapability;
        document["manifestBytes"] = manifestBytes;
        document["chimesIncluded"] = chimesIncluded;
        document["preparationOnly"] = preparationOnly;
        document["receiverVerified"] = receiverVerified;
        document["playbackAdopted"] = playbackAdopted;
        return document;
    }
    // Designated initializers must follow the order in which the fields are declared, so
    // reordering the struct means reordering this list.
    static CompactCompleteOffer fromJson(const JsonObjectReader& object) {
        return {.releaseID = object.string("releaseID"),
                .hotelID = object.string("hotelID"),
                .requiredPlayerCapability = object.string("requiredPlayerCapability"),
                .manifestBytes = object.int64("manifestBytes"),
                .chimesIncluded = object.boolean("chimesIncluded"),
                .preparationOnly = object.boolean("preparationOnly"),
                .receiverVerified = object.boolean("receiverVerified"),
                .playbackAdopted = object.boolean("playbackAdopted")};
    }
    // Only one combination of the flags passes: chimesIncluded and preparationOnly true,
    // receiverVerified and playbackAdopted false. manifestBytes may run from 1 up to and including
    // manifestLimit, so 0 fails. The hash check also rejects a malformed release ID that the
    // caller itself expected. Every mismatch is reported as integrity, without telling which field
    // was wrong.
    void validate(const std::string& expectedHotelID, const std::string& expectedReleaseID) const {
        if (releaseID != expectedReleaseID || !HotelReleaseFiles::validHash(releaseID) || hotelID != expectedHotelID ||
            requiredPlayerCapability != capability || !chimesIncluded || !preparationOnly || receiverVerified ||
            playbackAdopted || manifestBytes < 1 || manifestBytes > preparation::manifestLimit) {
            fail(Case::integrity);
        }
    }
};

// Supplies the compact-complete types, names and steps to the shared preparation::run and
// preparation::readBack. The optional deployment is its only state and selects between the two
// modes in offer, filePrefix and flags, which must agree with each other.
class CompactCompleteKind {
public:
    using Offer = CompactCompleteOffer;
    using Manifest = CompactCompleteReleaseManifest;
    // Taken from PreparedCompactCompleteDownload so that the preparing and the reading side use
    // one name.
    static constexpr const char* identityFile = PreparedCompactCompleteDownload::identityFile;
    static constexpr bool strict = true;
    static constexpr std::array<std::string_view, 5> allowList{preparation::Layout::lockName, identityFile,
                                                               "downloads", "prepared",
                                                               preparation::Layout::recordName};
    static constexpr const char* state = "compactCompletePrepared";
    static constexpr bool checksPublishedManifestSize = true;
    // Both prefixes end in a slash because filePrefix appends the release ID or generation
    // directly.
    static constexpr const char* offers = "/v1/device/compact-complete-preparations/";
    static constexpr const char* deployments = "/v1/device/compact-deployments/";

    explicit CompactCompleteKind(const std::optional<CompactDeploymentAssignment>& deployment)
        : deployment_(deployment) {}

    // Standalone: the server's offer. Deployment: the assignment polled again, unchanged.
    Offer offer(Receiver& receiver, const std::string& releaseID, const CancelToken& cancel) const {
        if (!deployment_) return preparation::pollOffer<Offer>(receiver, offers, releaseID, flags(), cancel);
        // A deployment that was withdrawn or replaced since it was handed in differs here and ends
        // as staleAssignment, before an offer is made from outdated values.
        if (receiver.compactAssignment(nullptr, cancel) != deployment_) fail(Case::staleAssignment);
        // No offer is requested in this mode, so one is assembled locally. The capability and the
        // four flags are the values validate accepts, and the hotel comes from the receiver's
        // credential. Only manifestBytes comes from the assignment, so its range still matters.
        return {.releaseID = releaseID,
                .hotelID = receiver.credential().hotelID,
                .requiredPlayerCapability = Offer::capability,
                .manifestBytes = deployment_->manifestBytes,
                .chimesIncluded = true,
                .preparationOnly = true,
                .receiverVerified = false,
                .playbackAdopted = false};
    }
    // A deployment's path depends on its generation and not on the release ID: generation 12 gives
    // "/v1/device/compact-deployments/12/". Standalone paths put the release ID in that place.
    std::string filePrefix(const std::string& releaseID) const {
        if (!deployment_) return offers + releaseID + "/";
        return deployments + std::to_string(deployment_->generation) + "/";
    }
    // Sets one flag per mode and leaves the others at their defaults. The standalone offer poll
    // uses these flags too.
    preparation::FetchFlags flags() const {
        if (!deployment_) return {.compactComplete = true};
        return {.compactDeployment = true};
    }
    // The memo is optional and comes last here, while PreparedCompactCompleteRelease::load takes
    // it before `cancel`.
    static PreparedCompactCompleteRelease load(const std::filesystem::path& directory, const std::string& releaseID,
                                               const std::string& hotelID, const CancelToken& cancel,
                                               MP3DecodeMemo* memo = nullptr) {
        return PreparedCompactCompleteRelease::load(directory, releaseID, hotelID, memo, cancel);
    }
    // "bgm", "chimes" and every parent of a listed file; "manifest.json" and the listed files.
    static void checkTree(const std::filesystem::path& directory, const Manifest& manifest) {
        // Both directories are expected even when the manifest lists no file below them.
        std::set<std::string> directories{"bgm", "chimes"};
        // The manifest is added by hand, so it is expected whether or not its own file list names
        // it.
        std::set<std::string> files{"manifest.json"};
        for (const CompleteReleaseFile& file : manifest.files) {
            // For a listed "bgm/a/b.mp3" both "bgm" and "bgm/a" are expected. Files that share a
            // parent add it repeatedly, and the set keeps one entry.
            for (std::string& parent : preparation::parentsOf(file.path)) directories.insert(std::move(parent));
            files.insert(file.path);
        }
        // The qualified name is needed because a plain checkTree would find this member instead of
        // the shared check.
        preparation::checkTree(directory, directories, files);
    }

private:
    // Empty means standalone. Held as a copy, so the kind does not depend on the lifetime of the
    // caller's assignment.
    std::optional<CompactDeploymentAssignment> deployment_;
};

}  // namespace

// Both modes run through the same preparation::run; the kind built from `deployment` carries the
// whole difference.
DeviceDownloadResult Receiver::prepareCompactComplete(const std::string& releaseID,
                                                      const std::optional<CompactDeploymentAssignment>& deployment,
                                                      const CancelToken& cancel) {
    return preparation::run(*this, CompactCompleteKind(deployment), releaseID, cancel);
}

DeviceDownloadResult DeviceDownload::prepareCompactComplete(const std::filesystem::path& credentialURL,
                                                            const std::filesystem::path& root,
                                                            const std::string& releaseID, const CancelToken& cancel) {
    // Read before the receiver is built, so a credential that fails the strict checks ends the
    // call before the root is used.
    Credential credential = preparation::readCredential(credentialURL, CompactCompleteKind::strict);
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    // std::nullopt selects the standalone mode, so this entry point polls an offer for `releaseID`
    // and never looks at an assignment.
    return receiver.prepareCompactComplete(releaseID, std::nullopt, cancel);
}

// Needs no receiver: the caller states the hotel, device and server. The kind is given as a type
// and no deployment is passed, so the arguments do not say which mode prepared the release. The
// memo moves behind `cancel` in the inner call, the reverse of the order here.
PreparedCompactCompleteRelease PreparedCompactCompleteDownload::load(const std::filesystem::path& root,
                                                                     const std::string& hotelID,
                                                                     const std::string& deviceID,
                                                                     const std::string& serverURL,
                                                                     MP3DecodeMemo* memo, const CancelToken& cancel) {
    return preparation::readBack<CompactCompleteKind>(root, hotelID, deviceID, serverURL, cancel, memo);
}

}  // namespace sorvanti

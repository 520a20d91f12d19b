// The compact deployment sync with its acknowledgement, and the unchanged check.
#include <algorithm>
#include <array>

#include <unistd.h>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentSyncResult.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;

constexpr std::string_view acknowledgementPath = "/v1/device/compact-installed";
constexpr std::int64_t replyLimit = 16384;
// Authorisation files are never removed: a root that accepted this many generations refuses new
// ones until room is made by hand.
constexpr std::size_t authorizationLimit = 128;

// The whole set of names a sync accepts in the root. Another name there ends the sync with
// invalidState, so a new file or directory kept in the root has to be added here as well.
constexpr std::array<std::string_view, 8> rootEntries{
    deployment::lockName,           deployment::identityName,  deployment::incomingName,
    deployment::retainedName,       deployment::authorizationsName, deployment::installedName,
    deployment::acknowledgedName,   deployment::activationAcknowledgedName};

[[noreturn]] void fail(Case errorCase) { throw SyncError(errorCase); }

// The installation receipt of a record: what the acknowledgement sends and
// "acknowledged.json" keeps.
struct StoredReceipt {
    std::int64_t schemaVersion = 1;
    std::int64_t generation = 0;
    std::string releaseID;
    std::int64_t localRevision = 0;
    std::string storeIdentitySHA256;
    std::string state = "verifiedStored";

    // Compares all six fields, so a stored receipt that differs only in local revision or store
    // hash already counts as not acknowledged, and the sync sends the receipt again.
    bool operator==(const StoredReceipt&) const = default;

    // Built from the record alone, without clock or random parts, so the same record gives an
    // equal receipt at any later time. Both the sync and the unchanged check rely on this when
    // they compare it with the stored one.
    static StoredReceipt of(const CompactDeploymentRecord& record) {
        return {.schemaVersion = 1,
                .generation = record.assignment.generation,
                .releaseID = record.assignment.releaseID,
                .localRevision = record.selection.localRevision,
                .storeIdentitySHA256 = record.selection.identitySHA256,
                .state = "verifiedStored"};
    }
    JsonValue toJson() const {
        JsonValue document = JsonValue::object();
        document["schemaVersion"] = schemaVersion;
        document["generation"] = generation;
        document["releaseID"] = releaseID;
        document["localRevision"] = localRevision;
        document["storeIdentitySHA256"] = storeIdentitySHA256;
        document["state"] = state;
        return document;
    }
    // Judges no value; callers do that by comparing the result with the receipt made by of().
    static StoredReceipt fromJson(const JsonObjectReader& object) {
        return {.schemaVersion = object.int64("schemaVersion"),
                .generation = object.int64("generation"),
                .releaseID = object.string("releaseID"),
                .localRevision = object.int64("localRevision"),
                .storeIdentitySHA256 = object.string("storeIdentitySHA256"),
                .state = object.string("state")};
    }
};

// The server's reply to an acknowledgement.
struct StoredAcknowledgement {
    bool acknowledged = false;
    std::int64_t generation = 0;
    bool playbackAdopted = false;

    static StoredAcknowledgement fromJson(const JsonObjectReader& object) {
        return {.acknowledged = object.boolean("acknowledged"),
                .generation = object.int64("generation"),
                .playbackAdopted = object.boolean("playbackAdopted")};
    }
};

// A view without a copy, valid only while the vector lives and is not changed.
std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The release ID alone is not enough: the manifest must also name the assigned music release and
// chime plan, so the same ID made of other halves is refused.
bool sameRelease(const PreparedCompactCompleteRelease& release, const CompactDeploymentAssignment& assignment) {
    return release.releaseID() == assignment.releaseID && release.manifest().bgmReleaseID == assignment.bgmReleaseID &&
           release.manifest().chimePlanSHA256 == assignment.chimePlanSHA256;
}

// Posts the record's receipt; returns once the server acknowledged exactly it.
void acknowledgeCompact(Receiver& receiver, const CompactDeploymentRecord& record, const CancelToken& cancel) {
    Receiver::Request post;
    post.body = delivery::encoded(StoredReceipt::of(record).toJson());
    post.maximum = replyLimit;
    post.compactDeployment = true;
    const Receiver::Reply reply = receiver.request(acknowledgementPath, post, cancel);
    const StoredAcknowledgement answer = StoredAcknowledgement::fromJson(JsonObjectReader::parse(textOf(reply.body)));
    // For a record of generation 7 the reply must say acknowledged, generation 7 and playback not
    // adopted. The receipt only reports a stored release, so a reply claiming adopted playback
    // does not match it.
    if (!answer.acknowledged || answer.generation != record.assignment.generation || answer.playbackAdopted) {
        fail(Case::integrity);
    }
}

}  // namespace

JsonValue CompactDeploymentSyncResult::toJson() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    if (record) document["record"] = record->toJson();
    document["storedAcknowledged"] = storedAcknowledged;
    document["playbackAdopted"] = playbackAdopted;
    return document;
}

// Checks the root and the installed record, asks the server for the assignment, installs when its
// generation is new, and acknowledges last. Failures up to the installation are thrown; a failed
// acknowledgement becomes a result, because the release is installed by then.
CompactDeploymentSyncResult Receiver::syncCompactDeployment(const CancelToken& cancel) {
    cancel.throwIfCancelled();
    delivery::directory(root_);
    const FileLock lock = deployment::lockRoot(root_, true);
    identity().bind(root_, {.file = deployment::identityName, .ownEntries = {deployment::lockName}, .privateFile = true});
    // A save cut short by a crash must not lock the root for good; anything else foreign is
    // still refused.
    delivery::removeSaveTemporaries(root_);
    // Runs under the root's lock and after the temporaries are removed, so what a killed save left
    // behind is not taken for a foreign entry.
    for (const std::string& name : posix::listDirectory(root_)) {
        if (std::find(rootEntries.begin(), rootEntries.end(), name) == rootEntries.end()) fail(Case::invalidState);
    }
    // Likewise an authorisation's save: before anything counts the directory's entries against
    // its limit, and at every sync, not only at the next install.
    const fs::path authorizations = root_ / deployment::authorizationsName;
    // The directory is missing until the first installation creates it further down.
    if (delivery::exists(authorizations)) {
        delivery::directory(authorizations);
        delivery::removeSaveTemporaries(authorizations);
    }
    const std::string& hotelID = credential_.hotelID;
    const std::string& deviceID = credential_.deviceID;
    const std::string& serverURL = credential_.serverURL;
    std::optional<CompactDeploymentRecord> current;
    // Loaded before the server is asked, so an installed deployment that fails to load ends the
    // sync before the assignment request.
    if (delivery::exists(root_ / deployment::installedName)) {
        current = PreparedCompactDeployment::load(root_, hotelID, deviceID, serverURL).record;
    }

    const std::optional<CompactDeploymentAssignment> assigned = compactAssignment(nullptr, cancel);
    // An assignment that has gone away does not uninstall anything: with a record installed it is
    // an error, and only a root without one reports that nothing is assigned.
    if (!assigned) {
        if (current) fail(Case::staleAssignment);
        return {.state = CompactDeploymentSyncResult::noAssignment};
    }
    const CompactDeploymentAssignment& assignment = *assigned;
    std::optional<CompactDeploymentRecord> record;
    // Generations never go backwards, and one generation stands for one assignment. With
    // generation 7 installed, an assigned 6 fails, a 7 differing in any field fails, an identical
    // 7 keeps the installed record, and an 8 leaves the record empty and so leads to an
    // installation.
    if (current) {
        if (assignment.generation < current->assignment.generation) fail(Case::staleAssignment);
        if (assignment.generation == current->assignment.generation) {
            if (assignment != current->assignment) fail(Case::staleAssignment);
            record = current;
        }
    }

    if (!record) {
        // Install: download into "incoming", pin into the store under "retained", authorise.
        const fs::path incoming = root_ / deployment::incomingName;
        {
            // The download has its own receiver, rooted in "incoming" and sharing this one's
            // credential and clock. The block ends its life before the directory is loaded again.
            Receiver download(credential_, incoming, *clock_);
            (void)download.prepareCompactComplete(assignment.releaseID, assignment, cancel);
        }
        // Loads the release from disk again instead of relying on the download's return value, so
        // the check covers the files that are pinned next.
        if (!sameRelease(PreparedCompactCompleteDownload::load(incoming, hotelID, deviceID, serverURL, nullptr, cancel),
                         assignment)) {
            fail(Case::integrity);
        }
        CompactCompletePreparationStore store(root_ / deployment::retainedName, hotelID, deviceID, serverURL,
                                              trustAnchorSHA256_);
        const std::optional<CompactPreparationSelection> before = store.selection();
        // The store refuses a revision that is not its current one, so the one just read is passed
        // on, for example 3 for a selection at revision 3, and 0 when nothing has been selected
        // yet.
        const CompactPreparationSelection pinned =
            store.pin(incoming, assignment.releaseID, before ? before->localRevision : 0);
        if (!sameRelease(store.prepareSelected(pinned.localRevision).release, assignment)) fail(Case::integrity);
        // Downloading and pinning can take long, so the server is asked again. If the assignment
        // has changed or is gone, the sync stops before writing an authorisation or the installed
        // record; the pinned version stays in the store.
        if (compactAssignment(nullptr, cancel) != assignment) fail(Case::staleAssignment);
        cancel.throwIfCancelled();

        CompactDeploymentRecord installed{.schemaVersion = CompactDeploymentRecord::currentSchema,
                                          .assignment = assignment,
                                          .selection = pinned};
        delivery::directory(authorizations);
        const fs::path authorization = deployment::authorizationFile(root_, assignment.generation);
        if (delivery::exists(authorization)) {
            // The generation was authorised before: that record stays the one of this generation.
            const CompactDeploymentRecord stored = deployment::readRecord(authorization);
            // The file is found by generation only, so its assignment must be compared in full
            // before the record is used.
            if (stored.assignment != assignment) fail(Case::integrity);
            (void)PreparedCompactDeployment::loadRecord(stored, root_, hotelID, deviceID, serverURL);
            // The stored record may carry an earlier selection than the one just pinned; it is the
            // one installed and acknowledged.
            installed = stored;
        } else {
            // Counted only when a file would be added: with 128 entries a new generation is
            // refused, while one authorised before can still be installed.
            if (posix::listDirectory(authorizations).size() >= authorizationLimit) {
                fail(Case::capacity);
            }
            delivery::save(delivery::encoded(installed.toJson()), authorization);
        }
        // Saved after the authorisation, so the installed record does not name a generation
        // without one. If the run stops between the two saves, the next sync finds the
        // authorisation and installs its record.
        delivery::save(delivery::encoded(installed.toJson()), root_ / deployment::installedName);
        store.close();
        record = installed;
    }

    // The acknowledgement of the installed record, sent again until the server has taken it.
    const StoredReceipt expected = StoredReceipt::of(*record);
    const fs::path acknowledged = root_ / deployment::acknowledgedName;
    // An equal stored receipt saves the request. This read stands outside the try below, so an
    // error in it is thrown and not reported as a pending receipt.
    if (delivery::exists(acknowledged) &&
        delivery::deploymentRead(acknowledged, StoredReceipt::fromJson) == expected) {
        return {.state = CompactDeploymentSyncResult::verifiedStored, .record = record, .storedAcknowledged = true};
    }
    try {
        acknowledgeCompact(*this, *record, cancel);
        // Saved only once the server's reply has passed its check. If this save fails, the server
        // has the receipt but the result is still pending, and the next sync sends the same
        // receipt again.
        delivery::save(delivery::encoded(expected.toJson()), acknowledged);
    } catch (const std::exception&) {
        return {.state = CompactDeploymentSyncResult::receiptPending, .record = record, .storedAcknowledged = false};
    }
    return {.state = CompactDeploymentSyncResult::verifiedStored, .record = record, .storedAcknowledged = true};
}

// Returns false for differences a sync can settle, such as another installed record, a missing or
// different receipt or a newer assignment, and throws when the root or the assignment contradicts
// the given record. It saves nothing itself.
bool Receiver::compactAssignmentUnchanged(const CompactDeploymentRecord& since, AutomaticJournalCollection* collection,
                                          const CancelToken& cancel) {
    cancel.throwIfCancelled();
    const std::optional<posix::FileStatus> status = posix::lstatPath(root_);
    // The status is that of the path itself, so a symbolic link to a directory is refused. The
    // mask rejects any group or other permission: 0700 passes, 0750 leaves 050 and fails.
    if (!status || status->type != posix::FileType::directory || status->owner != ::getuid() ||
        (status->mode & 077) != 0) {
        fail(Case::invalidState);
    }
    const FileLock lock = deployment::lockRoot(root_, false);
    const Identity stored = PreparedCompactDeployment::validateAuthority(since, root_, credential_.hotelID,
                                                                         credential_.deviceID, credential_.serverURL);
    if (stored != identity()) fail(Case::integrity);
    const fs::path installed = root_ / deployment::installedName;
    // The local comparisons come before the request, so a root that already differs is answered
    // without asking the server.
    if (deployment::readRecord(installed) != since) return false;
    const fs::path acknowledged = root_ / deployment::acknowledgedName;
    if (!delivery::exists(acknowledged)) return false;
    if (delivery::deploymentRead(acknowledged, StoredReceipt::fromJson) != StoredReceipt::of(since)) return false;

    const std::optional<CompactDeploymentAssignment> assigned = compactAssignment(collection, cancel);
    // For a record of generation 7, no assignment, a 6 or a different 7 throws; an 8 passes here
    // and makes the final comparison false.
    if (!assigned || assigned->generation < since.assignment.generation ||
        (assigned->generation == since.assignment.generation && *assigned != since.assignment)) {
        fail(Case::staleAssignment);
    }
    cancel.throwIfCancelled();
    // Read a second time because the request lies between, so true also means the record was still
    // installed after the server answered.
    const bool stillInstalled = deployment::readRecord(installed) == since;
    return *assigned == since.assignment && stillInstalled;
}

// Builds a new receiver for each call, so nothing carries over between calls except what is on
// disk under the root.
CompactDeploymentSyncResult DeviceDownload::syncCompactDeployment(const fs::path& credentialURL, const fs::path& root,
                                                                  const CancelToken& cancel) {
    Credential credential = readCredentialFile(credentialURL, Case::invalidState);
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    return receiver.syncCompactDeployment(cancel);
}

// Passes the collection on as it is; it is used only for the assignment request, where the sync
// itself passes null.
bool DeviceDownload::compactAssignmentUnchanged(const fs::path& credentialURL, const fs::path& root,
                                                const CompactDeploymentRecord& since,
                                                AutomaticJournalCollection* collection, const CancelToken& cancel) {
    Credential credential = readCredentialFile(credentialURL, Case::invalidState);
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    return receiver.compactAssignmentUnchanged(since, collection, cancel);
}

}  // namespace sorvanti

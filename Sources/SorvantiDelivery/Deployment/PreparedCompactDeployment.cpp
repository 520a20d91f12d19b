/*
 * Proves that the record installed under a deployment root is authorised for this hotel, device
 * and server, then loads the release it names. The checks build on each other: the root's
 * identity, the authorisation file, the assignment and selection, and last the stored version. A
 * full load ends by reading the installed record again, since no lock keeps it still. The cheaper
 * check for changes compares records first and starts a full load only when needed.
 */
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/SyncError.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;
using preparation::fail;
using preparation::requirePrivateDirectory;

// The root's identity, which must name this hotel, device and server (the anchor is not
// compared: a renewed pin keeps the deployment playable).
Identity rootIdentity(const fs::path& root, const std::string& hotelID, const std::string& deviceID,
                      const std::string& serverURL) {
    const Identity identity = delivery::deploymentRead(root / deployment::identityName, Identity::fromJson);
    if (identity.hotelID != hotelID || identity.deviceID != deviceID || identity.serverURL != serverURL) {
        fail(Case::invalidState);
    }
    return identity;
}

}  // namespace

namespace deployment {

fs::path authorizationFile(const fs::path& root, std::int64_t generation) {
    return root / authorizationsName / (std::to_string(generation) + ".json");
}

fs::path versionDirectory(const fs::path& root, const std::string& releaseID) {
    return root / retainedName / "versions" / releaseID;
}

CompactDeploymentRecord readRecord(const fs::path& path) {
    return delivery::deploymentRead(path, CompactDeploymentRecord::fromJson);
}

FileLock lockRoot(const fs::path& root, bool create) {
    // An empty result becomes invalidState, so a caller that gets a lock back need not test
    // whether it holds one.
    std::optional<FileLock> lock = delivery::privateLock(root / lockName, true, create);
    if (!lock) fail(Case::invalidState);
    return std::move(*lock);
}

}  // namespace deployment

// The digest depends on the exact encoded bytes. A change to the identity's JSON or its encoding
// changes the digest, and selections already stored would then fail validateAuthority.
std::string deploymentIdentityHash(const Identity& identity) {
    return HotelReleaseFiles::hash(delivery::encoded(identity.toJson()));
}

// Each step needs the one before: the root is proven private before its identity is read, and the
// identity is needed to judge the assignment and the selection's digest.
Identity PreparedCompactDeployment::validateAuthority(const CompactDeploymentRecord& record, const fs::path& rootPath,
                                                      const std::string& hotelID, const std::string& deviceID,
                                                      const std::string& serverURL) {
    const fs::path root = HotelReleaseFiles::standardized(rootPath);
    requirePrivateDirectory(root);
    const Identity identity = rootIdentity(root, hotelID, deviceID, serverURL);
    requirePrivateDirectory(root / deployment::authorizationsName);
    // The record's own generation picks the file: a record of generation 7 must equal
    // authorizations/7.json as a whole, not just share its number.
    if (deployment::readRecord(deployment::authorizationFile(root, record.assignment.generation)) != record) {
        fail(Case::integrity);
    }
    // Equality above shows only that two stored documents agree; this ties the assignment to the
    // identity of the root.
    record.assignment.validate(identity);
    // The selection's own rules (revision, digest, release IDs) hold for a record as for the
    // store, and it must select the assigned release.
    const bool valid = record.schemaVersion == CompactDeploymentRecord::currentSchema &&
                       record.selection.isValid(deploymentIdentityHash(identity)) &&
                       record.selection.releaseID == record.assignment.releaseID;
    if (!valid) fail(Case::integrity);
    return identity;
}

// Authority is proven before the version directory is touched, because the release ID that forms
// its path comes from the record.
VerifiedCompactDeployment PreparedCompactDeployment::loadRecord(const CompactDeploymentRecord& record,
                                                                const fs::path& rootPath, const std::string& hotelID,
                                                                const std::string& deviceID,
                                                                const std::string& serverURL) {
    const Identity identity = validateAuthority(record, rootPath, hotelID, deviceID, serverURL);
    const fs::path root = HotelReleaseFiles::standardized(rootPath);
    requirePrivateDirectory(root / deployment::retainedName);
    requirePrivateDirectory(root / deployment::retainedName / "versions");
    const std::string& releaseID = record.selection.releaseID;
    const fs::path version = deployment::versionDirectory(root, releaseID);
    const Identity stored =
        delivery::deploymentRead(version / PreparedCompactCompleteDownload::identityFile, Identity::fromJson);
    // The version carries its own copy of the identity. Comparing it with the root's refuses a
    // version that was prepared under another one.
    if (stored != identity) fail(Case::integrity);

    PreparedCompactCompleteRelease release = PreparedCompactCompleteDownload::load(version, hotelID, deviceID, serverURL);
    const CompactDeploymentAssignment& assignment = record.assignment;
    // The load shows that the release is sound in itself; this shows it is the assigned one, with
    // the assigned BGM release and chime plan.
    if (release.releaseID() != assignment.releaseID || release.manifest().bgmReleaseID != assignment.bgmReleaseID ||
        release.manifest().chimePlanSHA256 != assignment.chimePlanSHA256) {
        fail(Case::integrity);
    }
    // The published manifest is the one its own record promised (checked by the read-back); a
    // different size here means the assignment moved on, not that the files were damaged.
    if (delivery::info(version / "prepared" / releaseID / "manifest.json").size != assignment.manifestBytes) {
        fail(Case::staleAssignment);
    }
    return {.record = record, .inbox = version, .release = std::move(release)};
}

VerifiedCompactDeployment PreparedCompactDeployment::load(const fs::path& rootPath, const std::string& hotelID,
                                                          const std::string& deviceID, const std::string& serverURL) {
    const fs::path root = HotelReleaseFiles::standardized(rootPath);
    // Privacy and identity are tested before the installed record is read. loadRecord repeats
    // both, since it can also be called alone.
    requirePrivateDirectory(root);
    (void)rootIdentity(root, hotelID, deviceID, serverURL);
    const CompactDeploymentRecord record = deployment::readRecord(root / deployment::installedName);
    VerifiedCompactDeployment loaded = loadRecord(record, root, hotelID, deviceID, serverURL);
    // A sync may have installed another record while the release was verified.
    if (deployment::readRecord(root / deployment::installedName) != record) fail(Case::staleAssignment);
    return loaded;
}

// Equality is tested before the generation. With generation 5 known, the same record gives none
// and a record of generation 6 is loaded, while generation 4, or a different record still numbered
// 5, is stale. The result holds the record that load reads itself, which may be newer than the one
// compared here.
std::optional<VerifiedCompactDeployment> PreparedCompactDeployment::loadIfChanged(
    const fs::path& root, const std::string& hotelID, const std::string& deviceID, const std::string& serverURL,
    const std::optional<CompactDeploymentRecord>& known) {
    const CompactDeploymentRecord installed = deployment::readRecord(root / deployment::installedName);
    if (!known) return load(root, hotelID, deviceID, serverURL);
    if (installed == *known) return std::nullopt;
    if (known->assignment.generation >= installed.assignment.generation) fail(Case::staleAssignment);
    return load(root, hotelID, deviceID, serverURL);
}

}  // namespace sorvanti

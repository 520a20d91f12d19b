#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {

// The installed compact deployment, proven authorised for this device and loaded: what the
// player plays.
struct VerifiedCompactDeployment {
    CompactDeploymentRecord record;
    // "retained/versions/<releaseID>" under the deployment root: a compact-complete preparation
    // root holding the release.
    std::filesystem::path inbox;
    PreparedCompactCompleteRelease release;
};

// The names a deployment root holds.
namespace deployment {
inline constexpr const char* lockName = "receiver.lock";
inline constexpr const char* identityName = "deployment-identity.json";
inline constexpr const char* incomingName = "incoming";
inline constexpr const char* retainedName = "retained";
inline constexpr const char* authorizationsName = "authorizations";
inline constexpr const char* installedName = "installed.json";
inline constexpr const char* acknowledgedName = "acknowledged.json";
inline constexpr const char* activationAcknowledgedName = "activation-acknowledged.json";

// "authorizations/<generation>.json".
std::filesystem::path authorizationFile(const std::filesystem::path& root, std::int64_t generation);
// "retained/versions/<releaseID>".
std::filesystem::path versionDirectory(const std::filesystem::path& root, const std::string& releaseID);
// Reads a stored record with delivery::deploymentRead (its errors pass through).
CompactDeploymentRecord readRecord(const std::filesystem::path& path);
// The lock of a deployment root, held by the sync, the unchanged check and the activation
// report for their whole run: "receiver.lock" (created 0600 by the sync only) opened without
// following a link, a private single-link file, locked without waiting. SyncError invalidState
// when it cannot be opened, is not private or is held elsewhere.
FileLock lockRoot(const std::filesystem::path& root, bool create);
}  // namespace deployment

// Lower-case hex SHA-256 of the bytes delivery::encoded gives for `identity`: the digest the
// preparation store writes into the identitySHA256 of every selection it makes. Throws only
// what encoding throws (JsonError).
std::string deploymentIdentityHash(const Identity& identity);

// Reads back what the compact deployment sync stored under a deployment root and proves it,
// without server contact and without taking the root's lock: a sync may rewrite the root
// meanwhile, and "installed.json" is read again after a load to catch that. Nothing is written.
// Stateless; any thread. hotelID, deviceID and serverURL come from the caller's credential or
// configuration.
//
// Errors: SyncError invalidState (the root, "authorizations", "retained" or "retained/versions"
// not a private directory of the real user; the root's identity naming another hotel, device or
// server), integrity (the authorisation file differs from the record, a selection rule fails,
// the version's identity differs from the root's, the release differs from the assignment),
// staleAssignment (the published manifest's size differs from the assignment's manifestBytes;
// "installed.json" changed while load ran; loadIfChanged finds a changed record without a
// higher generation). The errors of delivery::deploymentRead and info (a missing document, a
// link, a file that is not private), of CompactDeploymentAssignment::validate, of
// PreparedCompactCompleteDownload::load and of JSON decoding pass through unchanged.
class PreparedCompactDeployment {
public:
    PreparedCompactDeployment() = delete;

    // The deployment of the record in "installed.json".
    static VerifiedCompactDeployment load(const std::filesystem::path& root, const std::string& hotelID,
                                          const std::string& deviceID, const std::string& serverURL);
    // The deployment of `record`, which must be authorised in the root.
    static VerifiedCompactDeployment loadRecord(const CompactDeploymentRecord& record,
                                                const std::filesystem::path& root, const std::string& hotelID,
                                                const std::string& deviceID, const std::string& serverURL);
    // None when "installed.json" equals `known` (one small read: the release is not touched);
    // otherwise load(), provided the installed record is of a higher generation than `known`.
    static std::optional<VerifiedCompactDeployment> loadIfChanged(const std::filesystem::path& root,
                                                                  const std::string& hotelID,
                                                                  const std::string& deviceID,
                                                                  const std::string& serverURL,
                                                                  const std::optional<CompactDeploymentRecord>& known);
    // Proves `record` authorised in the root (its authorisation file, its assignment against the
    // root's identity, its selection's rules) and returns the root's identity.
    static Identity validateAuthority(const CompactDeploymentRecord& record, const std::filesystem::path& root,
                                      const std::string& hotelID, const std::string& deviceID,
                                      const std::string& serverURL);
};

}  // namespace sorvanti

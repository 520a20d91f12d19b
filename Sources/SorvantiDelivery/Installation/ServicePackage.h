#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "SorvantiDelivery/Installation/InstallationFiles.h"

// The service package of one site: the directory from which the service manager runs it. It
// holds the three files of `inputs` (0700), "config.json", "service.json", "agent.plist" (0600)
// and the manifest "sha256.json" (0600) of those six. Writing and checking run on the caller's
// thread while it holds the "service" and "player" leases, so neither the launcher nor the
// supervisor can touch the directory meanwhile.
namespace sorvanti::installation {

inline constexpr const char* configFileName = "config.json";
inline constexpr const char* servicePlanFileName = "service.json";
inline constexpr const char* agentFileName = "agent.plist";
// What the supervisor and the launcher's start chain write beside a package once the agent
// runs; a package keeps verifying with them, unread.
inline constexpr const char* serviceStateFileName = "service-state.json";
inline constexpr const char* maintenanceReportFileName = "config.json.startup-maintenance.json";
// Most bytes of "sha256.json" when read, and of each package file.
inline constexpr std::int64_t packageManifestLimit = 32768;
inline constexpr std::int64_t packageFileLimit = installedFileLimit;

// The six names a package manifest lists: the three of `inputs`, then the three documents.
std::array<std::string_view, 6> packageFileNames();

// What the preparation flow hands over for writing one package.
struct PackageSource {
    // Where the files go: the staging directory siteRoot + "/.service-preparing", or the
    // service directory itself; it exists and is private.
    std::string target;
    // Canonical; every path written names siteRoot + "/service" (never the staging directory),
    // siteRoot + "/runtime" and siteRoot + "/inbox".
    std::string siteRoot;
    std::string bundlePath;
    // The bundle's "SHA256SUMS.json" as first read: path relative to the bundle to digest.
    std::map<std::string, std::string> bundleManifest;
    // Canonical path of the device credential and its identities, as written there.
    std::string credentialPath;
    std::string hotelID;
    std::string deviceID;
    std::string serverURL;
    // The service manager label of the site's agent.
    std::string label;
};

// Writes the package into source.target with publish() (write-once: equal files already there
// are kept), in this order: the three bundle inputs, "config.json", "service.json",
// "agent.plist", "sha256.json"; then checks it with verifyPackage(). Temporaries that an
// interrupted earlier run left in the target are removed first. Returns the bytes of
// "sha256.json", whose digest is the package's manifest digest. Throws invalidBundle when a
// bundle input's digest is not the one its manifest gave at the start, changedInput when a
// package file exists with other bytes or mode, the errors of read(), publish(),
// removeLeftoverTemporaries() and verifyPackage(), JsonError and PropertyListError. Nothing is
// removed after a failure.
Bytes writePackage(const PackageSource& source);

// Proves that `directory` holds exactly the package whose "sha256.json" has the digest
// `expectedManifest`: the directory private, the manifest's digest that one (changedInput),
// its keys exactly the six package names and the directory's entries only those, "sha256.json",
// "service-state.json" and "config.json.startup-maintenance.json" (incompletePreparation), and
// each listed file of the recorded size and digest with mode exactly 0700 (inputs) or 0600
// (changedInput). The errors of directory(), read() and fileIdentity() pass through (a missing
// file is unsafePath); so do JsonError of decoding the manifest and posix::PosixError of
// listing. Reads only: it never writes, repairs or removes anything.
void verifyPackage(const std::string& directory, const std::string& expectedManifest);

}  // namespace sorvanti::installation

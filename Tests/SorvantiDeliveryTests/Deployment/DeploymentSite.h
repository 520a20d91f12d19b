#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "../Download/PreparationSite.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::testing {

// A deployment root as the compact deployment sync leaves it, built without a server: the
// identity of the site's receiver, the package of the site's hotel published as a retained
// version, its authorisation and "installed.json" of `generation`. `root` (PreparationSite's)
// is the deployment root. Not thread-safe.
struct DeploymentSite : PreparationSite {
    fixtures::CompactCompletePackage builder;
    Identity identity = Receiver(credential, root).identity();
    std::string releaseID;
    std::int64_t manifestBytes = 0;
    std::string bgmReleaseID;
    std::string chimePlanSHA256;

    static void makeDirectory(const std::filesystem::path& path) {
        if (!std::filesystem::exists(path)) posix::createPrivateDirectory(path);
    }
    static void writeDocument(const std::filesystem::path& path, const JsonValue& document) {
        const std::vector<std::uint8_t> bytes = delivery::encoded(document);
        std::filesystem::remove(path);
        writeTestFile(path, std::string(bytes.begin(), bytes.end()));
    }

    // The bound root with its lock and the published version, nothing authorised yet.
    DeploymentSite() {
        makeDirectory(root);
        writeTestFile(root / deployment::lockName, "");
        writeDocument(root / deployment::identityName, identity.toJson());
        makeDirectory(root / deployment::authorizationsName);
        makeDirectory(root / deployment::retainedName);
        makeDirectory(root / deployment::retainedName / "versions");
        publish();
    }

    // Publishes what `builder` writes as a retained version (a package already published is
    // left alone) and makes it the release recordOf() names.
    void publish() {
        const std::filesystem::path staging = scratch / "package";
        std::filesystem::remove_all(staging);
        releaseID = builder.write(staging);
        const std::filesystem::path version = deployment::versionDirectory(root, releaseID);
        if (!std::filesystem::exists(version)) {
            makeDirectory(version);
            makeDirectory(version / "prepared");
            std::filesystem::rename(staging, version / "prepared" / releaseID);
        }
        const std::filesystem::path manifest = version / "prepared" / releaseID / "manifest.json";
        manifestBytes = static_cast<std::int64_t>(std::filesystem::file_size(manifest));
        const JsonObjectReader parsed = JsonObjectReader::parse(readTestFile(manifest));
        bgmReleaseID = parsed.string("bgmReleaseID");
        chimePlanSHA256 = parsed.string("chimePlanSHA256");
        writeDocument(version / "compact-complete-identity.json", identity.toJson());
        writeDocument(version / "prepared-record.json", endpoints.compactCompleteOffer(releaseID, manifestBytes));
    }

    CompactDeploymentAssignment assignmentOf(std::int64_t generation) const {
        return CompactDeploymentAssignment::fromJson(JsonObjectReader(
            endpoints.assignment(releaseID, manifestBytes, generation, bgmReleaseID, chimePlanSHA256)));
    }
    CompactDeploymentRecord recordOf(std::int64_t generation, std::int64_t localRevision = 1) const {
        return {.schemaVersion = 1,
                .assignment = assignmentOf(generation),
                .selection = {.schemaVersion = 1,
                              .purpose = CompactPreparationSelection::purposeWord,
                              .identitySHA256 = deploymentIdentityHash(identity),
                              .localRevision = localRevision,
                              .releaseID = releaseID}};
    }
    // Writes the record's authorisation file.
    void authorize(const CompactDeploymentRecord& record) const {
        writeDocument(deployment::authorizationFile(root, record.assignment.generation), record.toJson());
    }
    // Authorises and installs the record.
    void install(const CompactDeploymentRecord& record) const {
        authorize(record);
        writeDocument(root / deployment::installedName, record.toJson());
    }
    std::filesystem::path published() const {
        return deployment::versionDirectory(root, releaseID) / "prepared" / releaseID;
    }
};

}  // namespace sorvanti::testing

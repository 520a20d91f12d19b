#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakeHandoffEndpoints.h"
#include "SorvantiDeliveryTests/Download/PreparationSite.h"
#include "SorvantiDeliveryTests/Installation/InstallationTestSupport.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDeviceSync/InstallationPreparation.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {

// One device about to be installed: its credential and management server (PreparationSite's),
// the compact deployment the server serves at generation 4 (assigned only once assign() says
// so; installations acknowledged), the hand-off endpoints with plan version 1, a release bundle
// with a stand-in "bin/SorvantiDeviceSync", an installations directory (not created) and a
// private directory for the leases. While it lives, the delivery code sees a roomy volume. Not
// thread-safe but for the server.
struct InstallationSite : PreparationSite {
    static constexpr std::int64_t generation = 4;

    fixtures::CompactCompletePackage builder;
    Package package = serve(builder, "package", "", FakePreparationEndpoints::deploymentPrefix(generation));
    FakeHandoffEndpoints handoff{server(), credential.deviceID, credential.hotelID};
    std::string bundle = (scratch / "bundle").string();
    std::string installations = (scratch / "installations").string();
    std::string leases = (scratch / "leases").string();
    std::string ownProgram = bundle + "/bin/SorvantiDeviceSync";

    InstallationSite() {
        for (const auto& [relative, content] : std::vector<std::pair<std::string, std::string>>{
                 {"bin/SorvantiStartup", "#!/bin/sh\n# startup\n"},
                 {"bin/SorvantiPlayer", "#!/bin/sh\n# player\n"},
                 {"Scripts/sorvanti-service.sh", "#!/bin/sh\n# service\n"},
                 {"bin/SorvantiDeviceSync", "#!/bin/sh\n# device sync\n"}}) {
            std::filesystem::create_directories(std::filesystem::path(bundle + "/" + relative).parent_path());
            writeTestFile(bundle + "/" + relative, content, 0755);
            bundleManifest[relative] = Sha256::hex(content);
        }
        writeBundleManifest();
        std::filesystem::create_directory(leases);
        std::filesystem::permissions(leases, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        endpoints.acknowledgeInstallations();
        handoff.servePlan({handoff.plan(1)});
        handoff.acknowledgeReports();
        assign(false);
        // Downloads check free space; the tests must not depend on how full the machine is.
        delivery::setFreeSpaceProbe([](const std::filesystem::path&) { return std::optional<std::int64_t>(1LL << 50); });
    }
    ~InstallationSite() { delivery::setFreeSpaceProbe(nullptr); }
    InstallationSite(const InstallationSite&) = delete;
    InstallationSite& operator=(const InstallationSite&) = delete;

    // Whether the server assigns the deployment.
    void assign(bool deployment) {
        if (!deployment) {
            endpoints.assign({endpoints.envelope(std::nullopt)});
            return;
        }
        const JsonObjectReader manifest = JsonObjectReader::parse(readTestFile(package.directory / "manifest.json"));
        endpoints.assign({endpoints.envelope(endpoints.assignment(package.releaseID, package.manifestBytes, generation,
                                                                  manifest.string("bgmReleaseID"),
                                                                  manifest.string("chimePlanSHA256")))});
    }
    // Whether the server acknowledges stored deployments.
    void acknowledgeStorage(bool acknowledged) {
        if (acknowledged) {
            endpoints.acknowledgeInstallations();
        } else {
            server().reply("POST", FakePreparationEndpoints::installedPath, ScriptedReply::text(503, ""));
        }
    }

    void writeBundleManifest() const {
        JsonValue document = JsonValue::object();
        for (const auto& [relative, digest] : bundleManifest) document[relative] = digest;
        std::filesystem::remove(bundle + "/SHA256SUMS.json");
        writeTestFile(bundle + "/SHA256SUMS.json", writeJson(document), 0644);
    }

    InstallationEnvironment environment() const {
        return InstallationEnvironment{.invocationPath = ownProgram, .leaseDirectory = leases};
    }
    InstallationResult prepare(bool withHandoff = false) const {
        return InstallationPreparation::prepare(credentialFile.string(), installations, bundle, withHandoff,
                                                environment());
    }
    std::string outcome(bool withHandoff = false) const {
        return outcomeOf([&] { (void)prepare(withHandoff); });
    }

    // installations + "/device-1-" + 16 digits of the credential's digest.
    std::string siteRoot() const {
        return installations + "/" + credential.deviceID + "-" + Sha256::hex(readTestFile(credentialFile)).substr(0, 16);
    }

    std::map<std::string, std::string> bundleManifest;
};

}  // namespace sorvanti::testing

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../Transport/TransportTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/Receiver.h"

namespace sorvanti::testing {

// One device of the package fixtures' hotel and its management server for preparation tests:
// an HTTPS fake server pinned by the credential, its preparation endpoints, the credential file
// (private) and a preparation root ("root", not created) in a scratch directory. Not
// thread-safe but for the server, which answers on its own threads.
struct PreparationSite {
    PreparationSite() { writeCredential(credential, credentialFile); }

    ScratchDirectory scratch{"preparation-site"};
    PinnedServer pinned;
    Credential credential{"device-1", fixtures::CompactBGMPackage::hotelID, sampleToken(), pinned.server->origin(),
                          pinned.authority.certificateBase64()};
    FakePreparationEndpoints endpoints{*pinned.server, credential.deviceID, credential.hotelID};
    std::filesystem::path credentialFile = scratch / "credential.json";
    std::filesystem::path root = scratch / "root";

    static void writeCredential(const Credential& credential, const std::filesystem::path& path) {
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        std::filesystem::remove(path);
        writeTestFile(path, std::string(bytes.begin(), bytes.end()));
    }
    FakeManagementServer& server() const { return *pinned.server; }

    // A published package: its release ID, the size of its "manifest.json", and its files in
    // manifest order, "manifest.json" first.
    struct Package {
        std::string releaseID;
        std::int64_t manifestBytes = 0;
        std::vector<std::string> paths;
        std::filesystem::path directory;
    };

    // Writes the package into the scratch directory under `name` and serves it at
    // `offers` + release ID + "/" (or `filesPrefix` when given).
    template <typename PackageBuilder>
    Package serve(const PackageBuilder& builder, const std::string& name, const std::string& offers,
                  const std::string& filesPrefix = {}) {
        Package package;
        package.directory = scratch / name;
        package.releaseID = builder.write(package.directory);
        package.manifestBytes = static_cast<std::int64_t>(std::filesystem::file_size(package.directory / "manifest.json"));
        const JsonObjectReader manifest = JsonObjectReader::parse(readTestFile(package.directory / "manifest.json"));
        package.paths.push_back("manifest.json");
        for (const JsonValueReader& file : manifest.array("files")) package.paths.push_back(file.object().string("path"));
        endpoints.serveTree(package.directory,
                            filesPrefix.empty() ? FakePreparationEndpoints::filePrefix(offers, package.releaseID)
                                                : filesPrefix);
        return package;
    }

    // The paths requested below `prefix`, the prefix removed, in arrival order.
    std::vector<std::string> fileRequests(const std::string& prefix) const {
        std::vector<std::string> paths;
        for (const RecordedRequest& request : endpoints.requestsUnder(prefix)) {
            paths.push_back(request.path.substr(prefix.size()));
        }
        return paths;
    }
};

}  // namespace sorvanti::testing

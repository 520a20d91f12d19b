#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"

namespace sorvanti::testing {

// A release bundle (its three package inputs, mode 0755 as an unpacked bundle may have them)
// and an empty private site root with its "runtime" directory, in one scratch directory, for
// writing and checking service packages. No GoogleTest inside: benchmarks use it too.
class PackageSite {
public:
    // The bundle's "bin/SorvantiStartup", "bin/SorvantiPlayer" and script contents.
    struct Inputs {
        std::string startup = "#!/bin/sh\n# startup stand-in\n";
        std::string player = "#!/bin/sh\n# player stand-in\n";
        std::string script = "#!/bin/sh\n# service management stand-in\n";
    };

    explicit PackageSite(Inputs inputs);
    PackageSite() : PackageSite(Inputs{}) {}

    // What the preparation flow would hand over for writing into `target`; the bundle manifest
    // holds the digests of the inputs as written at construction.
    installation::PackageSource source(const std::string& target) const;

    // Creates `directory` (mode 0700) when missing and writes a package into it.
    installation::Bytes writeInto(const std::string& directory) const;

    ScratchDirectory scratch{"sorvanti-package"};
    std::string siteRoot;
    std::string bundle;
    std::string staging;  // siteRoot + "/.service-preparing"
    std::string service;  // siteRoot + "/service"
    std::string credentialPath;
    std::string hotelID = "hotel-tokyo";
    std::string deviceID = "device-0001";
    std::string serverURL = "https://management.example/v1/";
    std::string label = "jp.example.sorvanti-0123456789abcdef";

private:
    std::map<std::string, std::string> manifest_;
};

}  // namespace sorvanti::testing

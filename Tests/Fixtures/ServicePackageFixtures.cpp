/*
 * Lays out a bundle, a credential file and a private site root on disk, then describes them as the
 * source for a package. The constructor does all the disk setup and fills the manifest; source
 * only gathers the stored values, and writeInto passes them to the package writer. The staging and
 * service paths are only named here, not created.
 */
#include "Fixtures/ServicePackageFixtures.h"

#include <filesystem>

#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {
namespace fs = std::filesystem;

PackageSite::PackageSite(Inputs inputs)
    : siteRoot((scratch / "site").string()),
      bundle((scratch / "bundle").string()),
      staging(siteRoot + "/.service-preparing"),
      service(siteRoot + "/service"),
      credentialPath((scratch / "credential.json").string()) {
    fs::create_directories(bundle + "/bin");
    fs::create_directories(bundle + "/Scripts");
    const std::pair<std::string, const std::string*> files[] = {
        {"bin/SorvantiStartup", &inputs.startup},
        {"bin/SorvantiPlayer", &inputs.player},
        {std::string(installation::inputs[2].bundlePath), &inputs.script},
    };
    for (const auto& [relative, content] : files) {
        writeTestFile(bundle + "/" + relative, *content, 0755);
        // Hashes the same string that was just written, so manifest and file agree until a test
        // alters one of them.
        manifest_[relative] = Sha256::hex(*content);
    }
    writeTestFile(credentialPath, "{}");
    fs::create_directory(siteRoot);
    fs::create_directory(siteRoot + "/runtime");
    for (const std::string& directory : {siteRoot, siteRoot + "/runtime"}) {
        // A new directory's mode depends on the umask; replacing it gives exactly 0700.
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    }
}

installation::PackageSource PackageSite::source(const std::string& target) const {
    return installation::PackageSource{
        .target = target,
        .siteRoot = siteRoot,
        .bundlePath = bundle,
        .bundleManifest = manifest_,
        .credentialPath = credentialPath,
        .hotelID = hotelID,
        .deviceID = deviceID,
        .serverURL = serverURL,
        .label = label,
    };
}

installation::Bytes PackageSite::writeInto(const std::string& directory) const {
    // The target must exist before the writer runs.
    installation::directory(directory, true);
    return installation::writePackage(source(directory));
}

}  // namespace sorvanti::testing

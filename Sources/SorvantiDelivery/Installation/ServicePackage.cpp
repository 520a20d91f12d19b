/*
 * Writes the service package of a site and checks that a package directory still matches its
 * manifest. writePackage copies the bundle's executables, generates the player configuration, the
 * supervisor's plan and the launch agent, and records size and digest of all six in a manifest.
 * The order follows the digests: the plan names those of the executables and the configuration, so
 * these come first, and the manifest covers all six, so it comes last. verifyPackage starts from a
 * manifest digest given by the caller and works down to names, contents and permissions;
 * writePackage ends by running it on its own output.
 */
#include "SorvantiDelivery/Installation/ServicePackage.h"

#include <algorithm>
#include <set>

#include "SorvantiDelivery/Installation/InstallationRecords.h"
#include "SorvantiDelivery/Installation/PropertyList.h"

namespace sorvanti::installation {
namespace {

using Case = InstallationError::Case;

[[noreturn]] void fail(Case errorCase) { throw InstallationError(errorCase); }

// The service manager runs the agent with nothing of the installer's environment.
const char* const agentPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// In seconds: the least time between two starts of the agent, and the time it gets to stop before
// it is killed.
constexpr std::int64_t agentRestartInterval = 60;
constexpr std::int64_t agentExitTimeout = 60;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The player runs the site's compact deployment audibly on the headphone jack, from the site
// root's runtime and inbox.
JsonValue configurationOf(const PackageSource& source) {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = 1;
    document["hotelID"] = source.hotelID;
    document["deviceID"] = source.deviceID;
    document["serverURL"] = source.serverURL;
    // For a site root "/srv/a" these are "/srv/a/runtime" and "/srv/a/inbox", beside
    // "/srv/a/service" and not inside it, where verifyPackage refuses unknown names.
    document["root"] = source.siteRoot + "/runtime";
    document["inbox"] = source.siteRoot + "/inbox";
    document["credentialPath"] = source.credentialPath;
    document["outputPolicy"] = "headphoneJack";
    return document;
}

// The supervisor's plan: this package's executables and configuration, no journal
// maintenance, the continuous audible form (which requires "headphoneJack"), production timing.
JsonValue servicePlanOf(const std::string& serviceDirectory, const FileIdentity& startup, const FileIdentity& player,
                        const std::string& configSHA256) {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = 1;
    document["startup"] = serviceDirectory + "/SorvantiStartup";
    // The digests tie the plan to exactly these files: a changed executable or configuration needs
    // a new plan, and with it a new manifest.
    document["startupSHA256"] = startup.sha256;
    document["player"] = serviceDirectory + "/SorvantiPlayer";
    document["playerSHA256"] = player.sha256;
    document["config"] = serviceDirectory + "/" + configFileName;
    document["configSHA256"] = configSHA256;
    document["maintenance"] = nullptr;
    document["arguments"] = JsonValue::array({"--compact-deployment"});
    document["qualification"] = nullptr;
    return document;
}

std::string agentOf(const std::string& label, const std::string& serviceDirectory) {
    using P = PropertyList;
    // With SuccessfulExit false, launchd starts the agent again after a failed exit and leaves it
    // down after a clean one. The listing order here does not matter, since the map writes keys in
    // byte order, "AbandonProcessGroup" first.
    return P::dictionary({
                             {"Label", P::string(label)},
                             {"ProgramArguments", P::array({P::string(serviceDirectory + "/SorvantiStartup"),
                                                            P::string("--service"),
                                                            P::string(serviceDirectory + "/" + servicePlanFileName)})},
                             {"RunAtLoad", P::boolean(true)},
                             {"KeepAlive", P::dictionary({{"SuccessfulExit", P::boolean(false)}})},
                             {"ThrottleInterval", P::integer(agentRestartInterval)},
                             {"ExitTimeOut", P::integer(agentExitTimeout)},
                             {"AbandonProcessGroup", P::boolean(false)},
                             {"ProcessType", P::string("Interactive")},
                             {"WorkingDirectory", P::string(serviceDirectory)},
                             {"StandardOutPath", P::string("/dev/null")},
                             {"StandardErrorPath", P::string("/dev/null")},
                             {"EnvironmentVariables",
                              P::dictionary({{"PATH", P::string(agentPath)},
                                             {"LANG", P::string("C")},
                                             {"LC_ALL", P::string("C")}})},
                         })
        .xml();
}

// Publishes one file of the package and gives its identity.
FileIdentity place(const Bytes& bytes, const std::string& target, const std::string& name, bool executable) {
    publish(bytes, target + "/" + name, executable);
    // Taken from the bytes in memory, not read back; the verification at the end of writePackage
    // compares it with the stored file.
    return FileIdentity{.sha256 = digest(bytes), .bytes = static_cast<std::int64_t>(bytes.size())};
}

}  // namespace

std::array<std::string_view, 6> packageFileNames() {
    // Takes three inputs by index, while writePackage loops over the whole table. An input added
    // to the table must be added here too, or the finished package fails with
    // incompletePreparation.
    return {inputs[0].packageName, inputs[1].packageName, inputs[2].packageName,
            configFileName,        servicePlanFileName,   agentFileName};
}

Bytes writePackage(const PackageSource& source) {
    const std::string serviceDirectory = source.siteRoot + "/service";
    // Only the preparation holding the leases gets here: a crash's temporaries would otherwise
    // keep the package from verifying for good.
    removeLeftoverTemporaries(source.target);
    // Encoded once and kept: the same bytes are placed and hashed for the plan, so plan and
    // manifest agree on the digest.
    const Bytes configuration = json(configurationOf(source));

    PackageManifest manifest;
    for (const PackageInput& input : inputs) {
        const std::string bundlePath(input.bundlePath);
        const Bytes bytes = read(source.bundlePath + "/" + bundlePath, packageFileLimit, false);
        const auto expected = source.bundleManifest.find(bundlePath);
        // One read serves both the check and the copy, so the bytes placed are those that matched.
        // A path the bundle manifest does not list fails like a wrong digest, and testing for
        // end() first keeps the missing entry from being dereferenced.
        if (expected == source.bundleManifest.end() || expected->second != digest(bytes)) fail(Case::invalidBundle);
        const std::string name(input.packageName);
        manifest.files[name] = place(bytes, source.target, name, true);
    }
    manifest.files[configFileName] = place(configuration, source.target, configFileName, false);
    // at() throws std::out_of_range for an absent name, so these two texts must match package
    // names in the input table.
    const Bytes plan = json(servicePlanOf(serviceDirectory, manifest.files.at("SorvantiStartup"),
                                          manifest.files.at("SorvantiPlayer"), digest(configuration)));
    manifest.files[servicePlanFileName] = place(plan, source.target, servicePlanFileName, false);
    manifest.files[agentFileName] =
        place(bytesOf(agentOf(source.label, serviceDirectory)), source.target, agentFileName, false);

    // The manifest does not list itself. Its own digest is what verifyPackage is given, and a
    // caller can compute it again from the returned bytes.
    const Bytes manifestBytes = json(manifest.json());
    publish(manifestBytes, source.target + "/" + PackageManifest::fileName, false);
    verifyPackage(source.target, digest(manifestBytes));
    return manifestBytes;
}

// Stops at the first mismatch. Wrong names, listed or found in the directory, give
// incompletePreparation; a differing digest, size or permission gives changedInput.
void verifyPackage(const std::string& packageDirectory, const std::string& expectedManifest) {
    directory(packageDirectory, false);
    const Bytes manifestBytes = read(packageDirectory + "/" + PackageManifest::fileName, packageManifestLimit, true);
    // Before any decoding: a manifest re-encoded with the same content is still another manifest.
    if (digest(manifestBytes) != expectedManifest) fail(Case::changedInput);
    const PackageManifest manifest = PackageManifest::fromJson(
        JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size())));

    const std::array<std::string_view, 6> names = packageFileNames();
    const std::set<std::string_view> expectedNames(names.begin(), names.end());
    std::set<std::string_view> listed;
    for (const auto& entry : manifest.files) listed.insert(entry.first);
    // Comparing whole sets catches a missing entry as well as an extra one.
    if (listed != expectedNames) fail(Case::incompletePreparation);

    // The manifest says nothing of files it does not list, so the directory is read as well.
    // Besides the six names, the manifest itself, the service state and the maintenance report may
    // be there; the contents of the last two are not checked.
    for (const std::string& entry : posix::listDirectory(packageDirectory)) {
        const bool known = expectedNames.contains(entry) || entry == PackageManifest::fileName ||
                           entry == serviceStateFileName || entry == maintenanceReportFileName;
        if (!known) fail(Case::incompletePreparation);
    }

    for (const auto& [name, identity] : manifest.files) {
        const std::string path = packageDirectory + "/" + name;
        // Hashed as it is read: an executable of 32 MiB need not sit in memory to be checked.
        const FileIdentity found = fileIdentity(path, packageFileLimit, true);
        if (found.bytes != identity.bytes || found.sha256 != identity.sha256) fail(Case::changedInput);
        // The mask leaves the nine permission bits, which must match exactly: an executable with
        // mode 0755 fails even when its contents are intact.
        if ((statFile(path, true).mode & 0777U) != (isInputName(name) ? 0700U : 0600U)) fail(Case::changedInput);
    }
}

}  // namespace sorvanti::installation

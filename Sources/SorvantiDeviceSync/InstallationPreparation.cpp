/*
 * Builds a site root, a directory per device credential that holds a service package and the
 * records about it, and can be run again on the same inputs. prepare() lets inspectInputs() prove
 * the credential, the bundle and the running program, and bind() ties the directory to them. A
 * site root with a completion record is then verified; any other is synced, and completePackage()
 * writes the package once the release is stored and acknowledged. On request handOff() fetches a
 * plan and reports the state reached. A Run carries the proven inputs through these steps, and
 * each step relies on the records of the one before.
 */
#include "SorvantiDeviceSync/InstallationPreparation.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Installation/InstallationHandoffClient.h"
#include "SorvantiDelivery/Installation/InstallationRecords.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiSupport/UrlParts.h"

namespace sorvanti {
namespace {

using namespace installation;
using Case = InstallationError::Case;

[[noreturn]] void fail(Case errorCase) { throw InstallationError(errorCase); }

// The first two names are relative to the bundle, the others to the site root. A new name in the
// site root must also join siteRootEntries, or the next run's bind() refuses the directory.
constexpr const char* bundleManifestName = "SHA256SUMS.json";
constexpr const char* ownExecutable = "bin/SorvantiDeviceSync";
constexpr const char* inboxName = "inbox";
constexpr const char* runtimeName = "runtime";
constexpr const char* serviceName = "service";
constexpr const char* stagingName = ".service-preparing";
constexpr const char* handoffName = "handoff";

// Everything a site root may hold; any other name makes it unusable.
const std::set<std::string, std::less<>> siteRootEntries = {
    Binding::fileName, inboxName, runtimeName, serviceName, stagingName, Completion::fileName, handoffName};

// The view borrows the bytes, so they have to outlive whatever reads it.
std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Both bounds are inclusive and count bytes; an empty text passes only with a minimum of 0.
bool consistsOf(std::string_view text, std::size_t minimum, std::size_t maximum, bool (*allowed)(char)) {
    if (text.size() < minimum || text.size() > maximum) return false;
    for (const char c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}

bool isIdentifierCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool isTokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Checks the decoded credential before any of its values is used in a path or a record. The first
// broken rule ends the run with invalidCredential.
void checkCredential(const installation::Credential& credential) {
    const auto require = [](bool rule) {
        if (!rule) fail(Case::invalidCredential);
    };
    // The device identifier becomes part of the site root's name, so its alphabet must not admit
    // "/" or ".".
    require(consistsOf(credential.hotelID, 1, 100, isIdentifierCharacter));
    require(consistsOf(credential.deviceID, 1, 100, isIdentifierCharacter));
    const std::string_view token = credential.token;
    // The prefix is tested first because substr() throws std::out_of_range on a token shorter than
    // it. The 20 to 128 characters are counted after the prefix.
    require(token.starts_with(credentialTokenPrefix) &&
            consistsOf(token.substr(credentialTokenPrefix.size()), 20, 128, isTokenCharacter));
    const std::optional<url::Parts> server = url::parse(credential.serverURL);
    // A separate step because the next rule dereferences the parsed address; require() throws
    // before that when there is none.
    require(server.has_value());
    require(server->scheme == "https" && !server->host.empty() && !server->hasUserInfo && !server->hasQuery &&
            !server->hasFragment && (server->path.empty() || server->path == "/"));
}

// "SHA256SUMS.json": bundle-relative path to digest text. Any value but a string, or a document
// that is not an object, is the decoder's error.
std::map<std::string, std::string> decodeBundleManifest(const Bytes& bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(textOf(bytes));
    std::map<std::string, std::string> manifest;
    for (const std::string& key : object.keys()) manifest[key] = object.string(key);
    return manifest;
}

// The file's digest must be the manifest's text for `relative`, compared as text.
void requireListed(const std::map<std::string, std::string>& manifest, const std::string& relative,
                   const std::string& path) {
    const auto listed = manifest.find(relative);
    if (listed == manifest.end()) fail(Case::invalidBundle);
    // Hashed as it is read, with read()'s checks: an executable need not sit in memory.
    if (fileIdentity(path, InstallationPreparation::executableLimit, false).sha256 != listed->second) {
        fail(Case::invalidBundle);
    }
}

// The invocation path resolved against the working directory, every link followed.
std::string resolvedInvocation(const std::string& invocationPath) {
    if (invocationPath.empty()) fail(Case::invalidBundle);
    // realpath() allocates the result with malloc, hence the free() deleter. It does no PATH
    // lookup: a bare program name is looked for in the working directory. A path that does not
    // resolve counts as an invalid bundle.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(invocationPath.c_str(), nullptr), &std::free);
    if (!resolved) fail(Case::invalidBundle);
    return resolved.get();
}

// The temporaries a killed run left are removed before the entries are judged; whatever else is
// unexpected stays and is refused.
std::vector<std::string> entriesAfterCleanup(const std::string& directory) {
    removeLeftoverTemporaries(directory);
    return posix::listDirectory(directory);
}

// Filled by inspectInputs() and read-only afterwards. The raw bytes of the credential and the
// manifest are kept beside their decoded forms so that later steps can compare the files with what
// was proven.
struct Run {
    std::string credentialFile;
    std::string bundle;
    Bytes credentialBytes;
    installation::Credential credential;
    Bytes manifestBytes;
    std::map<std::string, std::string> manifest;
    std::string siteRoot;
    Binding binding;

    std::string at(const char* name) const { return siteRoot + "/" + name; }
    InstallationResult result(const std::string& state, const std::optional<CompactDeploymentRecord>& record) const;
};

// Without a record the release is an empty text. A state that matches none of the names ends in
// waitingForCompleteRelease, so a new state needs its own branch here.
InstallationResult Run::result(const std::string& state, const std::optional<CompactDeploymentRecord>& record) const {
    const std::string releaseID = record ? record->assignment.releaseID : std::string();
    if (state == "waitingForStorageReceipt") {
        return InstallationResult::waitingForStorageReceipt(siteRoot, credential.hotelID, credential.deviceID, releaseID);
    }
    if (state == "installationPrepared") {
        return InstallationResult::installationPrepared(siteRoot, credential.hotelID, credential.deviceID, releaseID);
    }
    if (state == "installationAlreadyPrepared") {
        return InstallationResult::installationAlreadyPrepared(siteRoot, credential.hotelID, credential.deviceID,
                                                               releaseID);
    }
    return InstallationResult::waitingForCompleteRelease(siteRoot, credential.hotelID, credential.deviceID);
}

// Steps 2 to 7: the inputs proven, the site root made and the binding formed.
Run inspectInputs(const std::string& credentialPath, const std::string& installations, const std::string& bundlePath,
                  const InstallationEnvironment& environment) {
    Run run;
    // All three paths are put through canonical() before any file is read.
    run.credentialFile = canonical(credentialPath);
    run.bundle = canonical(bundlePath);
    const std::string installationsPath = canonical(installations);

    // Read once: the decoded fields and the digest below come from the same bytes, so they cannot
    // describe two versions of the file.
    run.credentialBytes = read(run.credentialFile, installation::credentialFileLimit, true);
    run.credential = installation::Credential::fromJson(JsonObjectReader::parse(textOf(run.credentialBytes)));
    checkCredential(run.credential);

    run.manifestBytes = read(run.bundle + "/" + bundleManifestName, InstallationPreparation::bundleManifestLimit, false);
    run.manifest = decodeBundleManifest(run.manifestBytes);
    // Each file the package is made from must match the manifest before any directory is touched.
    for (const PackageInput& input : inputs) {
        const std::string relative(input.bundlePath);
        requireListed(run.manifest, relative, run.bundle + "/" + relative);
    }
    requireListed(run.manifest, ownExecutable, run.bundle + "/" + ownExecutable);
    // Only the bundle's own program may prepare from it: another build would install files it
    // has not checked the way this one does.
    try {
        // The running program is compared by digest, not by location: a copy elsewhere with the
        // same bytes passes, a differing build does not.
        requireListed(run.manifest, ownExecutable, resolvedInvocation(environment.invocationPath));
    } catch (const InstallationError& error) {
        // The bundle's own copy passed the same limit just above: a larger program is another.
        if (error.errorCase() == Case::fileBudget) fail(Case::invalidBundle);
        throw;
    }

    directory(installationsPath, true);
    const std::string credentialDigest = digest(run.credentialBytes);
    // The credential's digest is part of the name, so a changed credential leads to another site
    // root even for the same device. Device "lobby-1" with a digest starting "0123456789abcdef"
    // gives "lobby-1-0123456789abcdef".
    run.siteRoot = installationsPath + "/" + run.credential.deviceID + "-" + credentialDigest.substr(0, 16);
    directory(run.siteRoot, true);
    // Holds whatever later runs must find unchanged, since bind() compares it as a whole. The
    // label comes from the site root's path alone and so stays the same from run to run.
    run.binding = Binding{
        .schemaVersion = 1,
        .credentialPath = run.credentialFile,
        .credentialSHA256 = credentialDigest,
        .bundlePath = run.bundle,
        .bundleManifestSHA256 = digest(run.manifestBytes),
        .siteRoot = run.siteRoot,
        .hotelID = run.credential.hotelID,
        .deviceID = run.credential.deviceID,
        .serverURL = run.credential.serverURL,
        .label = InstallationPreparation::labelPrefix + digest(bytesOf(run.siteRoot)).substr(0, 16),
    };
    return run;
}

// Step 8: the site root bound to this run's inputs, once.
void bind(const Run& run) {
    const std::vector<std::string> entries = entriesAfterCleanup(run.siteRoot);
    bool bound = false;
    for (const std::string& entry : entries) {
        if (!siteRootEntries.contains(entry)) fail(Case::incompletePreparation);
        // Gathers the answer without leaving the loop, so that the entries after the binding are
        // judged too.
        bound = bound || entry == Binding::fileName;
    }
    if (bound) {
        const Bytes stored = read(run.at(Binding::fileName), recordFileLimit, true);
        // The directory's name already depends on the credential's content, so a difference here
        // typically means a moved credential file, another bundle or a changed manifest.
        if (!(Binding::fromJson(JsonObjectReader::parse(textOf(stored))) == run.binding)) fail(Case::changedInput);
        return;
    }
    // Content without a binding cannot be traced to any inputs, so only an empty directory is
    // bound.
    if (!entries.empty()) fail(Case::incompletePreparation);
    // Published before the sync and the package, so a run that stops later leaves a directory the
    // next run can recognise as its own.
    publish(json(run.binding.json()), run.at(Binding::fileName), false);
}

// Steps 11 to 14: the package written, moved into place and recorded as complete.
void completePackage(const Run& run, const CompactDeploymentRecord& record) {
    // The inputs were proven before the sync, which can take a while. Reading both files again
    // refuses a package made from a credential or manifest replaced in the meantime.
    if (read(run.credentialFile, installation::credentialFileLimit, true) != run.credentialBytes) fail(Case::changedInput);
    if (read(run.bundle + "/" + bundleManifestName, InstallationPreparation::bundleManifestLimit, false) !=
        run.manifestBytes) {
        fail(Case::changedInput);
    }

    // A runtime a player has used must not get a package written beside it.
    directory(run.at(runtimeName), true);
    if (!posix::listDirectory(run.at(runtimeName)).empty()) fail(Case::incompletePreparation);

    const std::string service = run.at(serviceName);
    const std::string staging = run.at(stagingName);
    // Four situations follow. With neither directory the package is written to staging. Staging
    // alone is a run cut short while writing, and is written again. Service alone is a run that
    // stopped between the move and the completion record, and is written in place. Both together
    // fit no step of this function and are refused.
    const bool serviceExists = present(service);
    if (serviceExists && present(staging)) fail(Case::incompletePreparation);
    const std::string target = serviceExists ? service : staging;
    directory(target, true);
    const Bytes packageManifest = writePackage(PackageSource{
        .target = target,
        .siteRoot = run.siteRoot,
        .bundlePath = run.bundle,
        .bundleManifest = run.manifest,
        .credentialPath = run.credentialFile,
        .hotelID = run.credential.hotelID,
        .deviceID = run.credential.deviceID,
        .serverURL = run.credential.serverURL,
        .label = run.binding.label,
    });
    if (!serviceExists) {
        // The package gets its final name only after writePackage() has returned, so a cut-short
        // write stays under the staging name.
        moveExclusively(staging, service);
        flush(run.siteRoot);
    }

    const Completion completion{
        .schemaVersion = 1,
        .binding = run.binding,
        .record = record,
        .serviceManifestSHA256 = digest(packageManifest),
    };
    // Must come last: prepare() takes this record as the sign that the package is in place, and
    // verifies it against the manifest digest stored here instead of syncing again.
    publish(json(completion.json()), run.at(Completion::fileName), false);
}

// Step 15: the plan, its procedure text and the report's receipt, each published write-once.
void handOff(const Run& run, InstallationResult& result, const std::optional<CompactDeploymentRecord>& record,
             const CancelToken& cancel) {
    // For a site root that was already complete this is the only repeated check of the credential,
    // as completePackage() did not run.
    if (read(run.credentialFile, installation::credentialFileLimit, true) != run.credentialBytes) fail(Case::changedInput);
    const std::string handoff = run.at(handoffName);
    directory(handoff, true);
    // Counted before this run adds its own files; exactly the limit still passes.
    if (entriesAfterCleanup(handoff).size() > InstallationPreparation::handoffEntryLimit) fail(Case::fileBudget);

    InstallationHandoffClient client(run.credentialBytes, run.siteRoot);
    const InstallationPlan plan = client.plan(cancel);
    const std::string version = std::to_string(plan.version);
    publish(json(plan.json()), handoff + "/plan-" + version + ".json", false);
    // The plan's version ties the two files together: version 7 gives "plan-7.json" and
    // "手順-7.txt". The receipt is numbered by its own sequence instead.
    const std::string instructionsPath = handoff + "/手順-" + version + ".txt";
    publish(bytesOf(plan.instructions()), instructionsPath, false);

    // Sent after the plan and its text are on disk, so the state is not reported for a plan the
    // site does not hold.
    const InstallationReportReceipt receipt = client.report(plan, result.state, record, cancel);
    publish(json(receipt.json()), handoff + "/receipt-" + std::to_string(receipt.sequence) + ".json", false);
    result.handoff = InstallationHandoffResult{
        .planVersion = plan.version,
        .instructionsPath = instructionsPath,
        .managementAcknowledged = receipt.acknowledged,
        .receivedAt = receipt.receivedAt,
    };
}

}  // namespace

InstallationResult InstallationPreparation::prepare(const std::string& credentialPath, const std::string& installations,
                                                    const std::string& bundlePath, bool handoff,
                                                    const InstallationEnvironment& environment) {
    // The launcher's supervisor holds the first for a service's life, the player the second.
    const Lease serviceLease("service", environment.leaseDirectory);
    // Both leases are locals and so live through the hand-off, until prepare() returns or throws.
    const Lease playerLease("player", environment.leaseDirectory);

    const Run run = inspectInputs(credentialPath, installations, bundlePath, environment);
    bind(run);

    InstallationResult result;
    std::optional<CompactDeploymentRecord> record;
    // The completion record alone chooses the branch. With it nothing is synced, so the site root
    // keeps the release recorded there.
    if (present(run.at(Completion::fileName))) {
        const Bytes stored = read(run.at(Completion::fileName), recordFileLimit, true);
        const Completion completion = Completion::fromJson(JsonObjectReader::parse(textOf(stored)));
        // The binding inside the record is compared as well, since bind() checked only the
        // separate binding file.
        if (completion.schemaVersion != 1 || !(completion.binding == run.binding)) fail(Case::changedInput);
        const std::string service = run.at(serviceName);
        directory(service, false);
        // The supervisor's own writes may have been cut short there too.
        removeLeftoverTemporaries(service);
        verifyPackage(service, completion.serviceManifestSHA256);
        record = completion.record;
        result = run.result("installationAlreadyPrepared", record);
    } else {
        const CompactDeploymentSyncResult sync =
            DeviceDownload::syncCompactDeployment(run.credentialFile, run.at(inboxName), environment.cancel);
        record = sync.record;
        // The first two outcomes write no package and no completion record, so a later run with
        // the same inputs comes back to the sync and can go further.
        if (!record) {
            result = run.result("waitingForCompleteRelease", record);
        } else if (!sync.storedAcknowledged) {
            result = run.result("waitingForStorageReceipt", record);
        } else {
            // Throws on any failure, so "installationPrepared" is set only after the completion
            // record is published.
            completePackage(run, *record);
            result = run.result("installationPrepared", record);
        }
    }
    // Runs for the waiting states too, where the record may be empty. If it throws, the caller
    // gets no result, but the published package and records remain for the next run.
    if (handoff) handOff(run, result, record, environment.cancel);
    return result;
}

}  // namespace sorvanti

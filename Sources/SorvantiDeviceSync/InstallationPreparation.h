#pragma once

#include <string>

#include "SorvantiDelivery/Installation/InstallationFiles.h"
#include "SorvantiDelivery/Installation/InstallationResult.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// What a preparation takes from the process that runs it.
struct InstallationEnvironment {
    // The program's first command-line argument as given (argv[0]): resolved against the working
    // directory with every link followed, it must be the bundle's own "bin/SorvantiDeviceSync".
    std::string invocationPath;
    // Where the "service" and "player" lease files are; tests use their own directory.
    std::string leaseDirectory = installation::leaseDirectory;
    CancelToken cancel{};
};

// Installation preparation: turns a verified release bundle and the device credential into a
// prepared site root below the installations directory ("<deviceID>-<16 hex digits of the
// credential's digest>": its binding "preparation.json", the compact deployment in "inbox", an
// empty "runtime", the service package in "service" and, last, "prepared.json"), and with the
// hand-off fetches the site-setup plan, writes it and its procedure text into "handoff" and
// reports the outcome to the management server. It starts nothing: no player, no launcher, no
// service. Nothing it wrote is ever deleted; a later run continues from what an earlier one left,
// after removing only the temporaries of the project's own writers that a killed run left in the
// directories it checks. Stateless.
class InstallationPreparation {
public:
    InstallationPreparation() = delete;

    // The label's fixed prefix; the label is this and 16 hexadecimal digits of the site root's
    // digest.
    static constexpr const char* labelPrefix = "jp.quenmarsh.sorvanti-";
    static constexpr std::int64_t bundleManifestLimit = 65536;
    static constexpr std::int64_t executableLimit = installation::installedFileLimit;
    // Entries the hand-off directory may hold when a hand-off starts.
    static constexpr std::size_t handoffEntryLimit = 388;

    // Runs one preparation with the three paths as typed and the hand-off flag. Holds the
    // "service" and then the "player" lease for the whole run (ownerBusy at once when either is
    // held). Returns one of the four outcomes: "waitingForCompleteRelease" (nothing assigned),
    // "waitingForStorageReceipt" (stored, acknowledgement missing), "installationPrepared"
    // (package and "prepared.json" written now) and "installationAlreadyPrepared" (a prepared
    // site root verified; the server is not asked, the hand-off aside); with `handoff` it
    // carries the hand-off's result. Throws InstallationError for every refusal (unsafePath,
    // changedInput, ownerBusy, invalidCredential, invalidBundle, incompletePreparation,
    // fileBudget, writeFailed); JsonError of decoding, posix::PosixError of listing, the
    // compact deployment sync's and the hand-off client's errors, PropertyListError and
    // CancellationError pass through. Blocks; runs on the calling thread.
    static InstallationResult prepare(const std::string& credentialPath, const std::string& installations,
                                      const std::string& bundlePath, bool handoff,
                                      const InstallationEnvironment& environment);
};

}  // namespace sorvanti

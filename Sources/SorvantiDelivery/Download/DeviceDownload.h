#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentSyncResult.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

class AutomaticJournalCollection;

// The entry points of complete-release delivery. Stateless.
class DeviceDownload {
public:
    DeviceDownload() = delete;

    // Limits of the inbox release store a receive cycle opens.
    static constexpr std::int64_t inboxReleaseBytes = 68'719'476'736;
    static constexpr std::int64_t inboxReleases = 32;
    static constexpr std::int64_t inboxStagingEntries = 32;
    static constexpr std::int64_t inboxReserveFreeBytes = 1'073'741'824;
    // Release directories "downloads" may hold; a new release needs one free. Download
    // directories are never removed, so a root that received this many refuses new releases.
    static constexpr std::int64_t downloadDirectories = 32;
    static constexpr std::int64_t maximumAssets = 10000;
    static constexpr std::int64_t maximumSourceBytes = 536'870'912;
    static constexpr std::int64_t maximumPCMBytes = 2'147'483'648;
    // Sum of source and PCM bytes over a release's assets.
    static constexpr std::int64_t maximumReleaseBytes = 4'294'967'296;
    // Bytes under the data root plus twice the release (staging copy and store copy).
    static constexpr std::int64_t maximumRootBytes = 8'589'934'592;

    // One receive cycle for the credential file `credentialURL` (a private file of the real
    // user: SyncError invalidInput otherwise; read and decoding errors pass through) into the
    // data root `root` (standardised): builds a Receiver with the system clock and returns
    // its run(). Every error passes through unchanged. Blocks; any thread; the signature is
    // AsyncDeviceDownload's pass.
    static DeviceDownloadResult run(const std::filesystem::path& credentialURL, const std::filesystem::path& root,
                                    const CancelToken& cancel = {});

    // One preparation download of `releaseID` into the preparation root `root` (standardised),
    // through a receiver with the system clock: Receiver::prepareComplete, prepareCompact and
    // prepareCompactComplete (standalone) say what it does. The credential file must be the real
    // user's without group or other bits (complete: SyncError invalidInput) or a private file
    // with one link (compact kinds: invalidState); read and decoding errors pass through, and so
    // does every error of the download. Blocks; any thread.
    static DeviceDownloadResult prepareComplete(const std::filesystem::path& credentialURL,
                                                const std::filesystem::path& root, const std::string& releaseID,
                                                const CancelToken& cancel = {});
    static DeviceDownloadResult prepareCompact(const std::filesystem::path& credentialURL,
                                               const std::filesystem::path& root, const std::string& releaseID,
                                               const CancelToken& cancel = {});
    static DeviceDownloadResult prepareCompactComplete(const std::filesystem::path& credentialURL,
                                                       const std::filesystem::path& root, const std::string& releaseID,
                                                       const CancelToken& cancel = {});

    // One compact deployment sync, and one unchanged check, for the credential file
    // `credentialURL` (a private single-link file: SyncError invalidState; read and decoding
    // errors pass through) on the deployment root `root` (standardised), through a receiver with
    // the system clock: Receiver::syncCompactDeployment and compactAssignmentUnchanged. Blocks;
    // any thread.
    static CompactDeploymentSyncResult syncCompactDeployment(const std::filesystem::path& credentialURL,
                                                             const std::filesystem::path& root,
                                                             const CancelToken& cancel = {});
    static bool compactAssignmentUnchanged(const std::filesystem::path& credentialURL,
                                           const std::filesystem::path& root, const CompactDeploymentRecord& since,
                                           AutomaticJournalCollection* collection, const CancelToken& cancel = {});

    // One activation report for the credential file `credentialURL` (a private single-link file:
    // SyncError invalidState; read and decoding errors pass through) on the deployment root
    // `root` (standardised), of the activation file `activationURL` (standardised), through a
    // receiver with the system clock: Receiver::reportCompactActivation. Blocks; any thread.
    static CompactActivationReportResult reportCompactActivation(const std::filesystem::path& credentialURL,
                                                                 const std::filesystem::path& root,
                                                                 const std::filesystem::path& activationURL,
                                                                 const CancelToken& cancel = {});
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <filesystem>

#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiDeviceSync/DeviceSyncOperations.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The device sync commands that look at a stored compact deployment or preparation: whether the
// server still assigns a stored record, and the offline proofs of what a deployment or a
// preparation download published. None of them starts playback or writes anything of its own.
// Stateless; each runs on the calling thread.
class CompactDeploymentChecks {
public:
    CompactDeploymentChecks() = delete;

    // Most bytes of the record file of the assignment check; one more is read to notice a
    // larger file.
    static constexpr std::int64_t recordLimit = 16384;

    // Opens `recordFile` for reading (no link followed; a FIFO does not block), reads at most
    // recordLimit + 1 bytes and decodes them as a CompactDeploymentRecord. The open file is kept
    // by `context` until the result is printed. Throws posix::PosixError (open, read),
    // DeviceDownloadFailure requiresAttention (more than recordLimit bytes, not decoded) and
    // JsonError (an empty file, bytes that are not such a record).
    static CompactDeploymentRecord readRecord(const std::filesystem::path& recordFile,
                                              const DeviceSyncContext& context);

    // --check-compact-assignment CREDENTIAL ROOT RECORD: readRecord, then one poll of
    // DeviceDownload::compactAssignmentUnchanged without a journal collection. Returns
    // {"assignmentUnchanged", "mediaVerifiedThisCall": false, "playbackAdopted": false}. Errors
    // pass through unchanged.
    static JsonValue checkAssignment(const DeviceSyncRequest& request, const DeviceSyncContext& context);

    // --verify-compact-deployment HOTEL DEVICE SERVER ROOT: the record of
    // PreparedCompactDeployment::load, as stored.
    static JsonValue verifyDeployment(const DeviceSyncRequest& request);
    // --verify-compact-complete-offline / --verify-compact-offline HOTEL DEVICE SERVER ROOT: the
    // published preparation loaded and verified by its reader, reported as a DeviceDownloadResult
    // with state "compactCompletePreparedOffline" / "compactPreparedOffline", its release ID,
    // no generation, reused true and playbackAdopted false.
    static JsonValue verifyCompactCompleteOffline(const DeviceSyncRequest& request);
    static JsonValue verifyCompactOffline(const DeviceSyncRequest& request);
};

}  // namespace sorvanti

/*
 * Runs checks on stored compact data and shapes each result as JSON. The assignment check decodes
 * a size-limited record file and passes it to one DeviceDownload call; the offline checks hand a
 * root path and three text operands to a loader and report what it returns. Errors are not caught
 * here, so a document exists only when the call behind it succeeded.
 */
#include "SorvantiDeviceSync/CompactDeploymentChecks.h"

#include <fcntl.h>

#include <memory>
#include <string_view>

#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Download/PreparedCompactDownload.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

// Shared by the two preparation checks, which differ here only in state; both flags are constants,
// not findings of the loader.
JsonValue offlineResult(const char* state, const std::string& releaseID) {
    return DeviceDownloadResult{.state = state, .releaseID = releaseID, .reused = true, .playbackAdopted = false}
        .toJson();
}

}  // namespace

CompactDeploymentRecord CompactDeploymentChecks::readRecord(const std::filesystem::path& recordFile,
                                                            const DeviceSyncContext& context) {
    // Shared ownership lets context hold the descriptor after this function returns or throws.
    auto file = std::make_shared<posix::FileDescriptor>(posix::openPath(recordFile, O_RDONLY | O_NONBLOCK));
    // Open until the command ends, whatever happens next; a failing close is of no consequence.
    context.keepUntilPrinted(file);
    const posix::BoundedRead read = posix::readBounded(file->get(), recordLimit);
    // A 16384-byte file passes and a 16385-byte one stops here, before parsing, since the bytes
    // read may be only the start of the file.
    if (read.exceeded) throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
    const std::string_view bytes(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
    return CompactDeploymentRecord::fromJson(JsonObjectReader::parse(bytes));
}

JsonValue CompactDeploymentChecks::checkAssignment(const DeviceSyncRequest& request, const DeviceSyncContext& context) {
    // Read before the poll, so an unusable record ends the command without starting it.
    const CompactDeploymentRecord since = readRecord(request.path(2), context);
    const bool unchanged =
        DeviceDownload::compactAssignmentUnchanged(request.path(0), request.path(1), since, nullptr, context.cancel);
    JsonValue document = JsonValue::object();
    // False is an answer, not an error: the document is returned either way.
    document["assignmentUnchanged"] = unchanged;
    document["mediaVerifiedThisCall"] = false;
    document["playbackAdopted"] = false;
    return document;
}

JsonValue CompactDeploymentChecks::verifyDeployment(const DeviceSyncRequest& request) {
    // The root is the last operand but the loader's first parameter; the texts keep their command
    // line order.
    return PreparedCompactDeployment::load(request.path(3), request.text(0), request.text(1), request.text(2))
        .record.toJson();
}

JsonValue CompactDeploymentChecks::verifyCompactCompleteOffline(const DeviceSyncRequest& request) {
    const PreparedCompactCompleteRelease release =
        PreparedCompactCompleteDownload::load(request.path(3), request.text(0), request.text(1), request.text(2));
    return offlineResult("compactCompletePreparedOffline", release.releaseID());
}

JsonValue CompactDeploymentChecks::verifyCompactOffline(const DeviceSyncRequest& request) {
    const PreparedCompactHotelRelease release =
        PreparedCompactDownload::load(request.path(3), request.text(0), request.text(1), request.text(2));
    return offlineResult("compactPreparedOffline", release.releaseID());
}

}  // namespace sorvanti

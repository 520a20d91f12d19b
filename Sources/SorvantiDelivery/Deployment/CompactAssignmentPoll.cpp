// The compact deployment assignment poll, which also carries the journal collection diagnostics.
#include <string_view>

#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentAssignment.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"

namespace sorvanti {
namespace {

// Asks the server for this device's compact deployment assignment and lets the same request carry
// the journal diagnostics. The header is built before the request, and the server's verdict is
// handed back to the telemetry once the reply has proved to be for this device.
constexpr std::string_view assignmentPath = "/v1/device/compact-assignment";
constexpr std::int64_t replyLimit = 16384;

}  // namespace

std::optional<CompactDeploymentAssignment> Receiver::compactAssignment(AutomaticJournalCollection* collection,
                                                                       const CancelToken& cancel) {
    std::optional<std::string> diagnostics;
    // Without a collection, or when no header can be built, the poll still goes out, just without
    // diagnostics.
    if (collection != nullptr) diagnostics = collection->telemetry().header(collection->snapshot(), clock_->uptime());

    Request poll;
    poll.maximum = replyLimit;
    poll.compactDeployment = true;
    poll.journalDiagnostics = diagnostics;
    const Reply reply = request(assignmentPath, poll, cancel);

    const JsonObjectReader envelope = JsonObjectReader::parse(
        std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()));
    const std::string deviceID = envelope.string("deviceID");
    const std::string hotelID = envelope.string("hotelID");
    std::optional<CompactDeploymentAssignment> assigned;
    if (const auto member = envelope.optionalObject("assignment")) {
        // A malformed assignment throws here, before the verdict is recorded, so the delivery
        // state stays "pending".
        assigned = CompactDeploymentAssignment::fromJson(*member);
    }
    if (deviceID != credential_.deviceID || hotelID != credential_.hotelID) throw SyncError(SyncError::Case::integrity);
    // The server's verdict on the diagnostics counts even when the assignment is then refused.
    if (diagnostics) collection->telemetry().received(reply.body);
    // No assignment is a normal answer, not an error.
    if (!assigned) return std::nullopt;
    assigned->validate(identity());
    return assigned;
}

}  // namespace sorvanti

#pragma once

#include <optional>
#include <string>

#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What one compact deployment sync came to; the device sync program prints it.
//   "noCompactAssignment"          nothing assigned, nothing installed; no record
//   "compactVerifiedStored"        the installed record is the assigned one and its
//                                  acknowledgement is stored (storedAcknowledged true)
//   "compactStoredReceiptPending"  the installed record is the assigned one, but acknowledging it
//                                  or storing the acknowledgement failed; the next sync repeats it
struct CompactDeploymentSyncResult {
    static constexpr const char* noAssignment = "noCompactAssignment";
    static constexpr const char* verifiedStored = "compactVerifiedStored";
    static constexpr const char* receiptPending = "compactStoredReceiptPending";

    std::string state;
    std::optional<CompactDeploymentRecord> record{};
    bool storedAcknowledged = false;
    // Always false in a result of the sync.
    bool playbackAdopted = false;

    bool operator==(const CompactDeploymentSyncResult&) const = default;

    // {"playbackAdopted", "record"?, "state", "storedAcknowledged"}.
    JsonValue toJson() const;
};

}  // namespace sorvanti

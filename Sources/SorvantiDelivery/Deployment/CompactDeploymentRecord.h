#pragma once

#include <cstdint>

#include "SorvantiDelivery/Deployment/CompactDeploymentAssignment.h"
#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The record of one authorised compact deployment: the server's assignment and the selection of
// the preparation store that holds the assigned release. Stored by the deployment sync, embedded
// unchanged in an installation's "prepared.json" and printed by the device sync program. A plain
// value; equal only when every field of both parts is equal.
struct CompactDeploymentRecord {
    std::int64_t schemaVersion = 0;
    CompactDeploymentAssignment assignment;
    CompactPreparationSelection selection;

    bool operator==(const CompactDeploymentRecord&) const = default;

    // {"assignment", "schemaVersion", "selection"}; written through delivery::encoded its bytes
    // are canonical, so decoding and encoding again gives the same bytes.
    JsonValue json() const;
    // The three keys required (each part by its own rules), other keys ignored. Checks no value.
    // Throws JsonError.
    static CompactDeploymentRecord fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti

#pragma once

#include <cstdint>

#include "SorvantiDelivery/Deployment/CompactDeploymentAssignment.h"
#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The record of one authorised compact deployment: the server's assignment and the selection of
// the preparation store that holds the assigned release. The deployment sync stores it as
// "installed.json" and as one authorisation file per accepted generation; the loaders verify
// it; an activation embeds it. A plain value; equal only when every field of both parts is
// equal, which is how the sync, the unchanged check and the loaders tell one deployment from
// another.
struct CompactDeploymentRecord {
    static constexpr std::int64_t currentSchema = 1;

    std::int64_t schemaVersion = 0;
    CompactDeploymentAssignment assignment;
    CompactPreparationSelection selection;

    bool operator==(const CompactDeploymentRecord&) const = default;

    // {"assignment", "schemaVersion", "selection"}; through delivery::encoded its bytes are
    // canonical, so decoding and encoding again gives the same bytes.
    JsonValue toJson() const;
    // The three keys required (each part by its own rules), other keys ignored. Checks no value:
    // the readers that rely on a record prove it with PreparedCompactDeployment's authority
    // check. Throws JsonError.
    static CompactDeploymentRecord fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti

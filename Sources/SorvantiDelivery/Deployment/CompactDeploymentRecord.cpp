#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"

namespace sorvanti {

JsonValue CompactDeploymentRecord::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["assignment"] = assignment.toJson();
    document["selection"] = selection.toJson();
    return document;
}

CompactDeploymentRecord CompactDeploymentRecord::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .assignment = CompactDeploymentAssignment::fromJson(object.object("assignment")),
            .selection = CompactPreparationSelection::fromJson(object.object("selection"))};
}

}  // namespace sorvanti

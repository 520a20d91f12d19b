/*
 * Nests the JSON of the assignment and of the selection under one versioned object and reads it
 * back, leaving each part's keys to that part's own json and fromJson, so a change there changes
 * stored records too.
 */
#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"

namespace sorvanti {

JsonValue CompactDeploymentRecord::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["assignment"] = assignment.json();
    document["selection"] = selection.json();
    return document;
}

CompactDeploymentRecord CompactDeploymentRecord::fromJson(const JsonObjectReader& object) {
    return CompactDeploymentRecord{
        .schemaVersion = object.int64("schemaVersion"),
        .assignment = CompactDeploymentAssignment::fromJson(object.object("assignment")),
        .selection = CompactPreparationSelection::fromJson(object.object("selection")),
    };
}

}  // namespace sorvanti

/*
 * Turns an assignment into a JSON object and reads one back, with the same twelve keys on both
 * sides. The deployment record nests this object under its own "assignment" key, so a key renamed
 * in only one of the two methods would make stored records fail to read back.
 */
#include "SorvantiDelivery/Deployment/CompactDeploymentAssignment.h"

namespace sorvanti {

JsonValue CompactDeploymentAssignment::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["generation"] = generation;
    document["manifestBytes"] = manifestBytes;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["releaseID"] = releaseID;
    document["requiredPlayerCapability"] = requiredPlayerCapability;
    document["bundleCapability"] = bundleCapability;
    document["authorizationKind"] = authorizationKind;
    document["activationPolicy"] = activationPolicy;
    document["bgmReleaseID"] = bgmReleaseID;
    document["chimePlanSHA256"] = chimePlanSHA256;
    return document;
}

// Designated initialisers must follow the order in which the header declares the members, so a new
// field goes in the same place in both. They are evaluated in that order too.
CompactDeploymentAssignment CompactDeploymentAssignment::fromJson(const JsonObjectReader& object) {
    return CompactDeploymentAssignment{
        .schemaVersion = object.int64("schemaVersion"),
        .generation = object.int64("generation"),
        .manifestBytes = object.int64("manifestBytes"),
        .hotelID = object.string("hotelID"),
        .deviceID = object.string("deviceID"),
        .releaseID = object.string("releaseID"),
        .requiredPlayerCapability = object.string("requiredPlayerCapability"),
        .bundleCapability = object.string("bundleCapability"),
        .authorizationKind = object.string("authorizationKind"),
        .activationPolicy = object.string("activationPolicy"),
        .bgmReleaseID = object.string("bgmReleaseID"),
        .chimePlanSHA256 = object.string("chimePlanSHA256"),
    };
}

}  // namespace sorvanti

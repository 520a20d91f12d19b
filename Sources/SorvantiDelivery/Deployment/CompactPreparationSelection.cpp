/*
 * Turns a preparation selection into a JSON object and back. An absent previous release is left
 * out when writing and read back as absent, so a round trip gives an equal value. Reading proves
 * only that keys and types fit; whoever uses the result must check the values.
 */
#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"

namespace sorvanti {

JsonValue CompactPreparationSelection::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["purpose"] = purpose;
    document["identitySHA256"] = identitySHA256;
    document["localRevision"] = localRevision;
    document["releaseID"] = releaseID;
    setIfPresent(document, "previousReleaseID", previousReleaseID);
    return document;
}

CompactPreparationSelection CompactPreparationSelection::fromJson(const JsonObjectReader& object) {
    return CompactPreparationSelection{
        .schemaVersion = object.int64("schemaVersion"),
        .purpose = object.string("purpose"),
        .identitySHA256 = object.string("identitySHA256"),
        .localRevision = object.int64("localRevision"),
        .releaseID = object.string("releaseID"),
        .previousReleaseID = object.optionalString("previousReleaseID"),
    };
}

}  // namespace sorvanti

#include "SorvantiDelivery/Transport/Identity.h"

#include "SorvantiDelivery/Transport/Receiver.h"

namespace sorvanti {

Identity Identity::of(const Receiver& receiver) {
    return {.deviceID = receiver.credential().deviceID,
            .hotelID = receiver.credential().hotelID,
            .serverURL = receiver.credential().serverURL,
            .trustAnchorSHA256 = receiver.trustAnchorSHA256()};
}

JsonValue identityJson(const Identity& identity) {
    JsonValue document = JsonValue::object();
    document["deviceID"] = identity.deviceID;
    document["hotelID"] = identity.hotelID;
    document["serverURL"] = identity.serverURL;
    setIfPresent(document, "trustAnchorSHA256", identity.trustAnchorSHA256);
    return document;
}

Identity identityFromJson(const JsonObjectReader& object) {
    return {.deviceID = object.string("deviceID"),
            .hotelID = object.string("hotelID"),
            .serverURL = object.string("serverURL"),
            .trustAnchorSHA256 = object.optionalString("trustAnchorSHA256")};
}

}  // namespace sorvanti

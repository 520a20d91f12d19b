/*
 * Answers pairing claims by echoing each claim's own IDs, and builds the ticket document that
 * directs a device to the same server.
 */
#include "Fixtures/FakePairingEndpoint.h"

namespace sorvanti::testing {

void FakePairing::confirmClaims(FakeManagementServer& server) {
    server.route("POST", path, [](const RecordedRequest& request) {
        const JsonObjectReader claim = JsonObjectReader::parse(request.body);
        // Nothing is compared with the ticket's constants, so a claim with another request ID or
        // pairing code is confirmed too. The IDs must be in the body, as they are read from it.
        const JsonValue reply = {{"state", "paired"},
                                 {"requestID", claim.string("requestID")},
                                 {"hotelID", claim.string("hotelID")},
                                 {"deviceID", claim.string("deviceID")}};
        return ScriptedReply::text(200, writeJson(reply));
    });
}

JsonValue FakePairing::ticket(const FakeManagementServer& server, const std::string& trustAnchorDER,
                              const std::string& hotelID, const std::string& deviceID) {
    // Only the server origin and the three arguments vary; the other members are constants.
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = 1;
    document["requestID"] = requestID;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["pairingCode"] = pairingCode;
    document["serverURL"] = server.origin();
    document["expiresAt"] = 1.5;
    document["trustAnchorDER"] = trustAnchorDER;
    return document;
}

}  // namespace sorvanti::testing

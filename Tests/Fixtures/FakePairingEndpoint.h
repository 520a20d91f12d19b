#pragma once

#include <string>

#include "Fixtures/FakeManagementServer.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// The pairing side of a management server: the ticket a device is handed for it, and the
// endpoint POST "/v1/device/pair" that confirms every claim with the claim's own request,
// hotel and device IDs (replacing any earlier handler of that route).
struct FakePairing {
    static constexpr const char* path = "/v1/device/pair";
    static inline const std::string requestID = "0b6f3c52-8f1e-4a57-9a3e-5d2c7b9e1f00";
    static inline const std::string pairingCode = "7d1e2a44-6c3b-4f8e-8a9d-1b2c3d4e5f60";

    static void confirmClaims(FakeManagementServer& server);
    // A ticket for `server` pinned to the anchor (base64 DER), long expired (still accepted).
    static JsonValue ticket(const FakeManagementServer& server, const std::string& trustAnchorDER,
                            const std::string& hotelID, const std::string& deviceID);
};

}  // namespace sorvanti::testing

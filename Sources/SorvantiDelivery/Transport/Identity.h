#pragma once

#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

class Receiver;

// Binds a delivery directory to one device, hotel, server and pinned anchor. Equal when the
// three texts are equal and the anchor digests are both absent or both present and equal. A
// plain value; any thread.
struct Identity {
    std::string deviceID;
    std::string hotelID;
    std::string serverURL;
    // Lower-case hex SHA-256 of the anchor certificate's DER bytes; absent without an anchor.
    std::optional<std::string> trustAnchorSHA256{};

    bool operator==(const Identity&) const = default;

    // The credential's device, hotel and server and the receiver's anchor digest.
    static Identity of(const Receiver& receiver);
};

// Keys "deviceID", "hotelID", "serverURL" and, when present, "trustAnchorSHA256".
JsonValue identityJson(const Identity& identity);
// Requires the three texts; the anchor digest may be absent or null; other keys are ignored.
// Throws JsonError.
Identity identityFromJson(const JsonObjectReader& object);

}  // namespace sorvanti

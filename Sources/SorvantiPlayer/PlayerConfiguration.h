#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// How the player may use the headphone jack output. Stored as its raw value.
enum class PlayerOutputPolicy {
    headphoneJackMuted,  // bound to the headphone jack and muted
    headphoneJackTrial,  // audible trial at the release's trial gain; bounded runs only
    headphoneJack,       // commissioned audible output; the deployment modes only
};

std::string_view rawValue(PlayerOutputPolicy policy);
std::optional<PlayerOutputPolicy> playerOutputPolicyFromRaw(std::string_view raw);

// The player's configuration document, read from the file named after "--config" and stored by
// the runtimes as their identity documents. A plain value; any thread.
struct PlayerConfiguration {
    std::int64_t schemaVersion = 1;
    std::string hotelID;
    std::string deviceID;
    std::string serverURL;
    std::string root;   // the runtime root, a private directory of the player
    std::string inbox;  // what the device sync program fills for this player
    std::optional<std::string> credentialPath;
    std::optional<PlayerOutputPolicy> outputPolicy;

    // Required keys with their JSON types; "credentialPath" and "outputPolicy" may be absent or
    // null; other keys are ignored. Throws JsonError (an unknown policy word is outOfRange).
    static PlayerConfiguration fromJson(const JsonObjectReader& object);
    // The same keys; absent optional fields are left out.
    JsonValue toJson() const;

    // Throws PlayerFailure "invalid_configuration" (schema version, absolute paths of at most
    // 4096 bytes, an https server URL with a host and without user, password, query or fragment,
    // root and inbox apart and neither inside the other) or "unsafe_path" (root or inbox not in
    // standard form or reached through a symbolic link; a path that does not exist yet passes
    // when its deepest existing ancestor is free of links). Reads the file system; any thread.
    void validate() const;

    bool operator==(const PlayerConfiguration&) const = default;
};

}  // namespace sorvanti

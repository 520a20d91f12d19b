#pragma once

#include <string>
#include <vector>

#include "SorvantiStartup/J.h"

namespace sorvanti {

struct PacketProof;

// One journal directory of the player paired with the vault that holds its archived copy.
struct Lane {
    std::string name;     // "song" or "chime"
    std::string journal;  // root + "/journal" or root + "/chime-journal"
    std::string vault;    // canonical vault directory
    J binding;            // serverURL (normalised origin), hotelID, deviceID, streamID (lower case), lane
    J identity;           // hotelID, deviceID

    // Proves the vault archive named `manifest` (PacketProof.h). Reads only the vault.
    PacketProof proof(const std::string& manifest) const;

    bool operator==(const Lane&) const = default;
};

inline constexpr std::size_t maintenanceDocumentBudget = 32768;

// Reads and checks the player configuration (schemaVersion 1, identities, canonical root) and
// returns it whole. Throws Failure.
J configuration(const std::string& path);

// Reads the maintenance plan, checks it against the configuration and returns its one or two
// lanes in plan order. Throws Failure.
std::vector<Lane> planLanes(const std::string& planPath, const J& configuration);

// Returns the string of `value` when it is a 36-character UUID text (any case); Failure
// "json_string" or "invalid_uuid" otherwise.
std::string identifier(const J& value);

// The lower-cased origin of an https URL without user, query, fragment or path beyond "/", with
// one trailing "/" removed; Failure "https_origin_required" otherwise.
std::string httpsOrigin(const std::string& url);

}  // namespace sorvanti

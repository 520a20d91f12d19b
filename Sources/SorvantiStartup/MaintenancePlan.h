#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiStartup/J.h"

namespace sorvanti {

struct PacketProof;
class Database;

// One journal directory of the player paired with the vault that holds its archived copy.
struct Lane {
    std::string name;     // "song" or "chime"
    std::string journal;  // root + "/journal" or root + "/chime-journal"
    std::string vault;    // canonical vault directory
    J binding;            // serverURL (normalised origin), hotelID, deviceID, streamID (lower case), lane
    J identity;           // hotelID, deviceID

    // Proves the vault archive named `manifest` (PacketProof.h). Reads only the vault.
    PacketProof proof(const std::string& manifest) const;

    // `journal` + "/events.sqlite".
    std::string databasePath() const { return journal + "/events.sqlite"; }

    // Runs `body` with the lane's journal opened read-only, after checking both directories
    // ("unsafe_path"), taking the journal's "journal.lock" and then the vault's "archive.lock"
    // (Lease codes, "owner_busy" at once when either is held), refusing "-wal" and "-shm" files
    // ("database_mode"), recovering an interrupted migration first when `recover` is set and a
    // "-journal" file lies beside the database (SchemaMigration.h), opening the database
    // (schema 1 or 2) and requiring its identity to be the lane's ("foreign_source"). Both
    // locks and the connection are released when `body` ends, whatever it does; `body` may
    // close the connection itself. Returns what `body` returns; its failures pass through.
    J owned(bool recover, const std::function<J(Database&)>& body) const;
    // This lane's entry of the preparation request: {binding, sourceKey, anchor (SHA-256 of
    // event 1's body), afterSequence and previous (the received head's last sequence and
    // manifest; 0 and null without one)}.
    J request(Database& database) const;
    // The proof of the archive "current.json" names, checked to still describe a prefix of this
    // journal ("source_prefix_changed" otherwise); none without "current.json". Reads only.
    std::optional<PacketProof> receivedHead(Database& database) const;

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

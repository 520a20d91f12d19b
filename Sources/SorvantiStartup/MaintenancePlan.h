#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiStartup/J.h"

namespace sorvanti {

struct PacketProof;
class Database;

// What one compaction run of a lane did and where the lane stands afterwards: the values of its
// summary (Lane::summary).
struct LaneProgress {
    std::int64_t throughSequence = 0;       // every event up to it has been through compaction
    std::int64_t vaultThroughSequence = 0;  // the last sequence of the vault's current archive
    std::int64_t batches = 0;               // 0 or 1
    std::int64_t checkedEvents = 0;
    std::int64_t compactedEvents = 0;
    std::int64_t storedBodyBytesSaved = 0;
};

// The restore's temporary copy in a journal directory is this prefix and six random letters and
// digits.
inline constexpr std::string_view restoreTemporaryPrefix = ".restore-";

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
    // ("database_mode"), then, when `recover` is set, clearing up after a killed run: its
    // restore temporaries in the journal directory and its publication temporaries (".startup-")
    // in the vault are removed ("path_unavailable" when that fails, "directory_open",
    // "directory_flush") and an interrupted migration is recovered when a "-journal" file lies
    // beside the database (SchemaMigration.h). Last it opens the database (schema 1 or 2) and
    // requires its identity to be the lane's ("foreign_source"). Both locks and the connection
    // are released when `body` ends, whatever it does; `body` may close the connection itself.
    // Returns what `body` returns; its failures pass through.
    J owned(bool recover, const std::function<J(Database&)>& body) const;
    // This lane's entry of the preparation request: {binding, sourceKey, anchor (SHA-256 of
    // event 1's body), afterSequence and previous (the received head's last sequence and
    // manifest; 0 and null without one)}.
    J request(Database& database) const;
    // The proof of the archive "current.json" names, checked to still describe a prefix of this
    // journal ("source_prefix_changed" otherwise); none without "current.json". Reads only.
    std::optional<PacketProof> receivedHead(Database& database) const;

    // The proof of the archive that the vault's "current.json" names: "unsafe_path" without it,
    // "json_object", "json_keys", "vault_pointer" (a version other than 1), "json_string", and
    // the codes of proof(). Reads only the vault.
    PacketProof pointedArchive() const;
    // The manifest name held by the vault's "batch-<after>.json" (readFile codes, "json_object",
    // "json_keys", "json_string"). Reads only the vault.
    std::string batchManifest(std::int64_t after) const;
    // The vault's "management-binding.json" as it must read: the binding with `sourceKey` and
    // `anchor` set ("json_object" when the binding is not an object).
    J managementBinding(const std::string& sourceKey, const J& anchor) const;

    // Imports the server's reply for this lane into the vault, under the lane's locks
    // (Lane::owned) with its open `database`: checks that `request` (the lane's entry of the
    // request the server answered) still describes this journal and vault and that the reply's
    // events are the journal's, then publishes the archive's six files once each and moves
    // "current.json" to it, or, when the archive of that start is there already, only finishes
    // what an earlier run left. Returns the proof of the archive. Codes: "json_object",
    // "json_keys", "json_integer", "request_source_changed", "request_packet_changed",
    // "source_body_changed", "request_head_changed", "replay_conflict", and those of the reply
    // and vault proofs, the database and the vault file operations. What a failed import
    // published stays, unreferenced, and a later run with the same reply completes it. Main
    // thread only.
    PacketProof importReply(const J& reply, const J& request, Database& database) const;

    // One compaction run over this lane: takes the vault's "archive.lock", then the journal's
    // "journal.lock" (both at once or "owner_busy"), removes the publication temporaries
    // (".startup-") a killed run left in the vault, proves the vault's current archive, the
    // compaction progress and the next batch against the journal, compresses that batch's
    // bodies in one transaction, records the progress durably in "maintenance-current.json" and
    // returns the lane summary. Changes nothing when the lane is caught up; a failure before the
    // commit changes no row. Throws Failure (the codes of Maintenance.h). Main thread only.
    J maintain() const;
    // The lane summary object of a run (eleven keys).
    static J summary(const LaneProgress& progress);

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

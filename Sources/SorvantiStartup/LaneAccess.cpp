/*
 * Hands a lane's database to a caller's function under two locks, and ties that database to the
 * archive its vault points to. Lane::owned locks, cleans up if asked, opens the database and
 * checks its identity before running the body. request() then describes where the lane stands,
 * using receivedHead(), which loads the archive named by current.json and compares it with the
 * database.
 */
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/SchemaMigration.h"
#include "SorvantiStartup/VaultFiles.h"

namespace sorvanti {

namespace {

constexpr std::size_t vaultDocumentBudget = 16384;

// The digest of the first record's body identifies the start of the history; request() sends it as
// the anchor and receivedHead() compares it with the archived one.
std::string firstBodyDigest(Database& database) { return sha(database.record(1).record.body); }

}  // namespace

J Lane::owned(bool recover, const std::function<J(Database&)>& body) const {
    privateStat(journal, true);
    privateStat(vault, true);
    // Journal lock first, vault lock second: the same order in every preparation mode.
    Lease journalLock(journal + "/journal.lock");
    Lease vaultLock(vault + "/archive.lock");
    const std::string path = databasePath();
    // SQLite keeps these files beside a database in write-ahead mode, so that state is refused
    // before the database is opened.
    if (exists(path + "-wal") || exists(path + "-shm")) throw Failure("database_mode");
    if (recover) {
        // Only runs holding these locks write a restore temporary in the journal directory or a
        // publication temporary in the vault, so what is found now a killed run left.
        removeLeftoverTemporaries(journal, restoreTemporaryPrefix);
        removeLeftoverTemporaries(vault, publicationTemporaryPrefix);
        // Recovery has to finish before the database is opened below, and it relies on both locks
        // being held.
        if (exists(path + "-journal")) recoverInterruptedMigration(*this);
    }
    Database database(path, false, true);
    if (database.identity() != identity) throw Failure("foreign_source");
    // The leases are declared before the database, so it is destroyed first and the locks outlast
    // the body.
    return body(database);
}

J Lane::request(Database& database) const {
    const std::optional<PacketProof> head = receivedHead(database);
    // Without an archive the lane starts from 0 with a null previous. If the head's last row has
    // sequence 120, afterSequence is 120 and previous is its manifest.
    return J::object({{"binding", binding},
                      {"sourceKey", J::string(database.sourceKey(identity))},
                      {"anchor", J::string(firstBodyDigest(database))},
                      {"afterSequence", J::number(head ? head->rows.back().sequence : 0)},
                      {"previous", head ? J::string(head->manifest) : J::null()}});
}

std::optional<PacketProof> Lane::receivedHead(Database& database) const {
    // No pointer file means that nothing has been received yet, which is a normal state and not a
    // failure.
    if (!exists(vault + "/current.json")) return std::nullopt;
    PacketProof head = pointedArchive();

    const std::string sourceKey = database.sourceKey(identity);
    const J expectedBinding = managementBinding(sourceKey, memberOrNull(head.packet, "anchor"));
    if (memberOrNull(head.meta, "sourceKey") != J::string(sourceKey)) throw Failure("source_prefix_changed");
    if (J::parse(readFile(vault + "/management-binding.json", vaultDocumentBudget)) != expectedBinding) {
        throw Failure("source_prefix_changed");
    }
    if (stringOf(head.packet.find("anchor")) != firstBodyDigest(database)) throw Failure("source_prefix_changed");
    // The anchor covers the first record; this covers the last archived one, whose boundary in the
    // database must still equal the one in the archive's metadata.
    if (database.record(head.rows.back().sequence).record.boundary() != memberOrNull(head.meta, "lastEvent")) {
        throw Failure("source_prefix_changed");
    }
    return head;
}

PacketProof Lane::pointedArchive() const {
    const J pointer = J::parse(readFile(vault + "/current.json", vaultDocumentBudget));
    if (!pointer.isObject()) throw Failure("json_object");
    // Exact keys mean that an extra member is refused as firmly as a missing one.
    if (!pointer.hasExactKeys({"schemaVersion", "manifest"})) throw Failure("json_keys");
    if (!isSchemaOne(pointer.find("schemaVersion"))) throw Failure("vault_pointer");
    return proof(stringOf(pointer.find("manifest")));
}

std::string Lane::batchManifest(std::int64_t after) const {
    // The file is named by the sequence it follows: after = 120 reads batch-120.json.
    const J batch = J::parse(readFile(vault + "/batch-" + std::to_string(after) + ".json", vaultDocumentBudget));
    if (!batch.isObject()) throw Failure("json_object");
    if (!batch.hasExactKeys({"manifest"})) throw Failure("json_keys");
    return stringOf(batch.find("manifest"));
}

J Lane::managementBinding(const std::string& sourceKey, const J& anchor) const {
    if (!binding.isObject()) throw Failure("json_object");
    // Works on a copy, so the lane's own binding stays as configured. The check above matters
    // because set() throws std::logic_error, not Failure, on a value that is not an object.
    J expected = binding;
    expected.set("sourceKey", J::string(sourceKey));
    expected.set("anchor", anchor);
    return expected;
}

}  // namespace sorvanti

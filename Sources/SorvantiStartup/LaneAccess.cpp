#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/SchemaMigration.h"

namespace sorvanti {

namespace {

constexpr std::size_t vaultDocumentBudget = 16384;

std::string firstBodyDigest(Database& database) { return sha(database.record(1).record.body); }

}  // namespace

J Lane::owned(bool recover, const std::function<J(Database&)>& body) const {
    privateStat(journal, true);
    privateStat(vault, true);
    // Journal lock first, vault lock second: the same order in every preparation mode.
    Lease journalLock(journal + "/journal.lock");
    Lease vaultLock(vault + "/archive.lock");
    const std::string path = databasePath();
    if (exists(path + "-wal") || exists(path + "-shm")) throw Failure("database_mode");
    if (recover && exists(path + "-journal")) recoverInterruptedMigration(*this);
    Database database(path, false, true);
    if (database.identity() != identity) throw Failure("foreign_source");
    return body(database);
}

J Lane::request(Database& database) const {
    const std::optional<PacketProof> head = receivedHead(database);
    return J::object({{"binding", binding},
                      {"sourceKey", J::string(database.sourceKey(identity))},
                      {"anchor", J::string(firstBodyDigest(database))},
                      {"afterSequence", J::number(head ? head->rows.back().sequence : 0)},
                      {"previous", head ? J::string(head->manifest) : J::null()}});
}

std::optional<PacketProof> Lane::receivedHead(Database& database) const {
    const std::string pointerPath = vault + "/current.json";
    if (!exists(pointerPath)) return std::nullopt;
    const J pointer = J::parse(readFile(pointerPath, vaultDocumentBudget));
    if (!pointer.isObject()) throw Failure("json_object");
    if (!pointer.hasExactKeys({"schemaVersion", "manifest"})) throw Failure("json_keys");
    if (!isSchemaOne(pointer.find("schemaVersion"))) throw Failure("vault_pointer");
    PacketProof head = proof(stringOf(pointer.find("manifest")));

    const std::string sourceKey = database.sourceKey(identity);
    if (!binding.isObject()) throw Failure("json_object");
    J expectedBinding = binding;
    expectedBinding.set("sourceKey", J::string(sourceKey));
    const J* packetAnchor = head.packet.find("anchor");
    expectedBinding.set("anchor", packetAnchor ? *packetAnchor : J::null());
    const J* manifestKey = head.meta.find("sourceKey");
    if (!manifestKey || *manifestKey != J::string(sourceKey)) throw Failure("source_prefix_changed");
    if (J::parse(readFile(vault + "/management-binding.json", vaultDocumentBudget)) != expectedBinding) {
        throw Failure("source_prefix_changed");
    }
    if (stringOf(packetAnchor) != firstBodyDigest(database)) throw Failure("source_prefix_changed");
    const J* lastEvent = head.meta.find("lastEvent");
    if (!lastEvent || database.record(head.rows.back().sequence).record.boundary() != *lastEvent) {
        throw Failure("source_prefix_changed");
    }
    return head;
}

}  // namespace sorvanti

/*
 * Compacts the archived events of a lane's journal, at most one batch per run, once the vault is
 * proven to hold them. A run goes from the vault's current archive to the recorded progress and on
 * to the batch that continues it, and compares them with the journal before it opens the database
 * for writing. The progress document links the runs: its last sequence picks the next batch file,
 * and its manifest must be that batch's predecessor. The pass over the plan turns a lane's failure
 * into a deferred entry.
 */
#include "SorvantiStartup/Maintenance.h"

#include <optional>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/VaultFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

namespace {

constexpr std::size_t vaultDocumentBudget = 16384;

// Needs a proof with at least one row: back() on an empty container is undefined.
std::int64_t lastSequence(const PacketProof& proof) { return proof.rows.back().sequence; }

// The proof of `manifest`, reusing the head's when it is the head.
PacketProof proofOf(const Lane& lane, const PacketProof& head, const std::string& manifest) {
    return manifest == head.manifest ? head : lane.proof(manifest);
}

// A missing file means that no batch is recorded yet. A failed lookup must not be taken for that,
// or the lane would start again from its first batch, so it throws.
bool presentProgress(const std::string& path) {
    try {
        return posix::lstatPath(path).has_value();
    } catch (const posix::PosixError&) {
        throw Failure("progress_unavailable");
    }
}

void closeChecked(Database& database) {
    if (database.close() != 0) throw Failure("database_close");
}

// Where compaction stands: the last compacted sequence and its manifest (none before the first
// batch), proven to fit this lane, its journal and the vault's head.
struct Progress {
    std::int64_t throughSequence = 0;
    std::optional<std::string> manifest;
};

std::string progressPath(const Lane& lane) { return lane.vault + "/maintenance-current.json"; }

Progress readProgress(const Lane& lane, Database& database, const PacketProof& head, const std::string& sourceKey) {
    const std::string path = progressPath(lane);
    const J stored = J::parse(readFile(path, vaultDocumentBudget));
    if (!stored.isObject()) throw Failure("json_object");
    if (!stored.hasExactKeys({"schemaVersion", "binding", "sourceKey", "manifest", "throughSequence"})) {
        throw Failure("json_keys");
    }
    const std::int64_t through = stored.find("throughSequence")->integer();
    const std::string& manifest = stringOf(stored.find("manifest"));
    const PacketProof proof = proofOf(lane, head, manifest);
    const J key = J::string(sourceKey);
    // With a head ending at 120, progress at 80 must name an archive that ends at 80, and progress
    // at 120 must name the head itself. The order matters: the journal lookup comes last, so it
    // runs only for a sequence from 1 up to the head's. It ties the recorded position to the event
    // the journal holds there.
    const bool fits = isSchemaOne(stored.find("schemaVersion")) && *stored.find("binding") == lane.binding &&
                      *stored.find("sourceKey") == key && through >= 1 && through == lastSequence(proof) &&
                      through <= lastSequence(head) && memberOrNull(proof.meta, "sourceKey") == key &&
                      (through != lastSequence(head) || manifest == head.manifest) &&
                      database.record(through).record.boundary() == memberOrNull(proof.meta, "lastEvent");
    if (!fits) throw Failure("maintenance_head_changed");
    return {through, manifest};
}

J progressDocument(const Lane& lane, const std::string& sourceKey, const PacketProof& batch) {
    return J::object({{"schemaVersion", J::number("1")},
                      {"binding", lane.binding},
                      {"sourceKey", J::string(sourceKey)},
                      {"manifest", J::string(batch.manifest)},
                      {"throughSequence", J::number(lastSequence(batch))}});
}

}  // namespace

// The last four entries are constants: physicalSpaceReclaimed stays false even when
// storedBodyBytesSaved is above 0.
J Lane::summary(const LaneProgress& progress) {
    return J::object(
        {{"state", J::string(progress.throughSequence == progress.vaultThroughSequence ? "vaultCaughtUp"
                                                                                      : "batchBudgetReached")},
         {"throughSequence", J::number(progress.throughSequence)},
         {"vaultThroughSequence", J::number(progress.vaultThroughSequence)},
         {"batches", J::number(progress.batches)},
         {"checkedEvents", J::number(progress.checkedEvents)},
         {"compactedEvents", J::number(progress.compactedEvents)},
         {"storedBodyBytesSaved", J::number(progress.storedBodyBytesSaved)},
         {"sourceUnreceivedEvents", J::string("unknown")},
         {"sourceDeleted", J::boolean(false)},
         {"eventDeliveryAcknowledged", J::boolean(false)},
         {"physicalSpaceReclaimed", J::boolean(false)}});
}

J Lane::maintain() const {
    privateStat(vault, true);
    privateStat(journal, true);
    // Vault first, then journal: the reverse of the preparation modes, and neither waits.
    Lease vaultLock(vault + "/archive.lock");
    // Locals are destroyed in reverse order, so the connections opened below are gone before
    // either lock is released, also when a check throws.
    Lease journalLock(journal + "/journal.lock");
    // A progress record whose run was killed before its rename leaves its temporary behind.
    removeLeftoverTemporaries(vault, publicationTemporaryPrefix);

    const PacketProof head = pointedArchive();
    const bool hasProgress = presentProgress(progressPath(*this));
    std::optional<Database> database;
    database.emplace(databasePath(), false, false);
    const std::string sourceKey = database->sourceKey(identity);
    if (database->identity() != identity || memberOrNull(head.meta, "sourceKey") != J::string(sourceKey)) {
        throw Failure("foreign_source");
    }
    const J headAnchor = memberOrNull(head.packet, "anchor");
    const J expectedBinding = managementBinding(sourceKey, headAnchor);
    if (J::parse(readFile(vault + "/management-binding.json", vaultDocumentBudget)) != expectedBinding) {
        throw Failure("foreign_binding");
    }
    // The journal is compared with the archive at both ends: the hash of event 1's body against
    // the anchor, and the event at the head's last sequence against the archive's last event.
    const std::string first = sha(database->record(1).record.body);
    if (stringOf(head.packet.find("anchor")) != first ||
        database->record(lastSequence(head)).record.boundary() != memberOrNull(head.meta, "lastEvent")) {
        throw Failure("source_prefix_changed");
    }

    const Progress progress = hasProgress ? readProgress(*this, *database, head, sourceKey) : Progress{};
    // Caught up: the counts stay 0 and no writable connection is opened. Without a progress file
    // the sequence is 0, so the run goes on to the batch after 0.
    if (progress.throughSequence == lastSequence(head)) {
        return summary({.throughSequence = progress.throughSequence, .vaultThroughSequence = lastSequence(head)});
    }
    const PacketProof batch = proofOf(*this, head, batchManifest(progress.throughSequence));
    // With progress at 80 and a head at 120, the batch must start at 81, name the manifest of 80
    // as its predecessor and end at 120 or earlier. If it ends at 120 it must be the head itself,
    // so two different archives cannot claim the same end.
    const bool continues =
        memberOrNull(batch.meta, "previous") == (progress.manifest ? J::string(*progress.manifest) : J::null()) &&
        batch.rows.front().sequence == progress.throughSequence + 1 && lastSequence(batch) <= lastSequence(head) &&
        memberOrNull(batch.meta, "sourceKey") == J::string(sourceKey) &&
        memberOrNull(batch.packet, "anchor") == headAnchor &&
        (lastSequence(batch) != lastSequence(head) || batch.manifest == head.manifest);
    if (!continues) throw Failure("maintenance_chain_changed");
    // The proving connection is closed before the writable one opens, and a failed close ends the
    // run with the rows unchanged.
    closeChecked(*database);
    database.reset();

    Database writable(databasePath(), true, false);
    const CompactionCounts counts = writable.compact(batch, identity, sourceKey);
    // A failed close throws before the progress moves, so the next run takes the same batch again.
    closeChecked(writable);
    // Recorded only after the commit: a run that stops here proves the same batch again next
    // time, finds its rows at codec 1 and then records the progress.
    atomicJSON(progressDocument(*this, sourceKey, batch), progressPath(*this), true);
    // A batch ending at 100 under a head at 120 reports "batchBudgetReached", and the next run
    // continues at 101.
    return summary({.throughSequence = lastSequence(batch),
                    .vaultThroughSequence = lastSequence(head),
                    .batches = 1,
                    .checkedEvents = static_cast<std::int64_t>(batch.rows.size()),
                    .compactedEvents = counts.compactedEvents,
                    .storedBodyBytesSaved = counts.storedBodyBytesSaved});
}

J maintenance(const std::string& planPath, const J& configuration) {
    const std::vector<Lane> lanes = planLanes(planPath, configuration);
    J::Array results;
    for (const Lane& lane : lanes) {
        const auto deferred = [&](const std::string& reason) {
            return J::object(
                {{"lane", J::string(lane.name)}, {"state", J::string("deferred")}, {"reason", J::string(reason)}});
        };
        // One lane's failure never keeps the next lane from its run.
        try {
            results.push_back(J::object({{"lane", J::string(lane.name)}, {"result", lane.maintain()}}));
        } catch (const Failure& failure) {
            results.push_back(deferred(failure.code));
        } catch (...) {
            results.push_back(deferred("maintenance_failed"));
        }
    }
    // "completed" means that every lane had its turn, even if all were deferred; the outcome of
    // each is in its entry.
    return J::object({{"state", J::string("completed")}, {"lanes", J::array(std::move(results))}});
}

}  // namespace sorvanti

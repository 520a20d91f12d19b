/*
 * Stores one server reply in a lane's vault as an archive linked to the one before it.
 * Lane::importReply() first checks the request against the journal, proves the reply with
 * verifiedReply() and compares its rows with the journal's records. The batch file for the
 * starting sequence then decides the path: replay() if it exists, importArchive() if not. Both run
 * Lane::proof() on the archive before current.json is moved to it, so a run that stopped halfway
 * can be repeated.
 */
#include <optional>
#include <string>
#include <vector>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/VaultFiles.h"

namespace sorvanti {

namespace {

constexpr std::int64_t importMargin = 2097152;  // 2 MiB

J pointerTo(const std::string& manifest) {
    return J::object({{"schemaVersion", J::number("1")}, {"manifest", J::string(manifest)}});
}

void movePointer(const Lane& lane, const std::string& manifest) {
    atomicJSON(pointerTo(manifest), lane.vault + "/current.json", true);
}

// A reply whose batch file exists already: only the archive of exactly this reply may be there.
PacketProof replay(const Lane& lane, const std::optional<PacketProof>& head, const J& packet, const J& previous,
                   const std::string& sourceKey, std::int64_t after) {
    PacketProof stored = lane.proof(lane.batchManifest(after));
    // Just the packet, source key and predecessor are compared. A reply with the same packet but
    // another `receivedAt` in its receipt therefore still counts as a replay.
    if (stored.packet != packet || memberOrNull(stored.meta, "sourceKey") != J::string(sourceKey) ||
        memberOrNull(stored.meta, "previous") != previous) {
        throw Failure("replay_conflict");
    }
    // The pointer is already in place, so nothing is written.
    if (head && head->manifest == stored.manifest) return stored;
    // An earlier run published the archive and stopped before the pointer moved.
    if ((head ? J::string(head->manifest) : J::null()) == previous) {
        movePointer(lane, stored.manifest);
        return stored;
    }
    throw Failure("request_head_changed");
}

PacketProof importArchive(const Lane& lane, const std::optional<PacketProof>& head, const J& reply,
                          const std::vector<Record>& rows, const J& previous, const std::string& sourceKey,
                          std::int64_t after) {
    // The archives must join without a gap: if the head ends at sequence 64, `after` must be 64
    // and `previous` the head's manifest. An empty vault takes just `after` 0 with a null
    // `previous`.
    const bool continuesVault = head ? head->rows.back().sequence == after && previous == J::string(head->manifest)
                                     : after == 0 && previous == J::null();
    if (!continuesVault) throw Failure("request_head_changed");
    vaultBudget(lane.vault, importMargin);

    const J& packet = *reply.find("packet");
    const J::Array* events = packet.isObject() ? packet.find("events")->asArray() : nullptr;
    if (!events) throw Failure("json_array");
    std::string text;
    // One wrapper object per line, base64 body included, each ended by a newline: the form
    // Lane::proof() splits and decodes again.
    for (const J& event : *events) text += event.text() + "\n";
    const std::string packed = gzipPacket(text);
    const std::string content = sha(packed);

    std::int64_t bodyBytes = 0;
    for (const Record& row : rows) bodyBytes += static_cast<std::int64_t>(row.body.size());
    // Lane::proof() requires exactly these ten keys, so a member added here must be added there as
    // well.
    const J meta = J::object({{"schemaVersion", J::number("1")},
                              {"sourceKey", J::string(sourceKey)},
                              {"identity", lane.identity},
                              {"previous", previous},
                              {"firstSequence", J::number(rows.front().sequence)},
                              {"lastSequence", J::number(rows.back().sequence)},
                              {"lastEvent", rows.back().boundary()},
                              {"events", J::number(static_cast<std::int64_t>(rows.size()))},
                              {"bodyBytes", J::number(bodyBytes)},
                              {"contentSHA256", J::string(content)}});
    const std::string metaText = meta.text();
    // The manifest contains the packet file's hash and is itself named by the hash of this text.
    // The same string must be hashed and written, or the name no longer fits the bytes.
    const std::string manifest = sha(metaText);
    const J binding = lane.managementBinding(sourceKey, memberOrNull(packet, "anchor"));
    const J record = J::object({{"schemaVersion", J::number("1")},
                                {"binding", lane.binding},
                                {"manifest", J::string(manifest)},
                                {"reply", reply}});
    const J batch = J::object({{"manifest", J::string(manifest)}});

    // The batch file goes last: once it exists, a rerun takes the replay path and finds the
    // whole archive.
    const std::string base = lane.vault + "/";
    immutableData(packed, base + content + ".jsonl.gz");
    immutableData(metaText, base + manifest + ".json");
    immutableData(archiveReceipt(manifest, meta).text(), base + "receipt-" + manifest + ".json");
    immutableData(record.text(), base + "management-" + manifest + ".json");
    // This name holds neither manifest nor sequence, so each import into the vault addresses the
    // same file.
    immutableData(binding.text(), base + "management-binding.json");
    immutableData(batch.text(), base + "batch-" + std::to_string(after) + ".json");

    // Reads the archive back from disk. If that fails, the pointer still names the old head.
    PacketProof proof = lane.proof(manifest);
    movePointer(lane, manifest);
    return proof;
}

}  // namespace

PacketProof Lane::importReply(const J& reply, const J& request, Database& database) const {
    if (!request.isObject()) throw Failure("json_object");
    if (!request.hasExactKeys({"binding", "sourceKey", "anchor", "afterSequence", "previous"})) {
        throw Failure("json_keys");
    }
    const std::string sourceKey = database.sourceKey(identity);
    const std::optional<PacketProof> head = receivedHead(database);
    // The anchor is recomputed from the journal's first record, so a journal that now begins with
    // another event no longer fits the request.
    if (*request.find("binding") != binding || *request.find("sourceKey") != J::string(sourceKey) ||
        *request.find("anchor") != J::string(sha(database.record(1).record.body))) {
        throw Failure("request_source_changed");
    }

    const std::vector<Record> rows = verifiedReply(reply, binding, identity);
    const J& packet = *reply.find("packet");
    // A reply can be valid for this lane and still answer another request, for instance one with a
    // different starting sequence.
    if (*packet.find("anchor") != *request.find("anchor") ||
        *packet.find("afterSequence") != *request.find("afterSequence")) {
        throw Failure("request_packet_changed");
    }
    // The server can only archive what the journal holds.
    for (const Record& row : rows) {
        if (database.record(row.sequence).record != row) throw Failure("source_body_changed");
    }

    // Equal to the packet's `afterSequence`, which verifiedReply() has shown not to be negative.
    // The first import therefore uses batch-0.json, and one that follows sequence 64 uses
    // batch-64.json.
    const std::int64_t after = request.find("afterSequence")->integer();
    const J& previous = *request.find("previous");
    if (exists(vault + "/batch-" + std::to_string(after) + ".json")) {
        return replay(*this, head, packet, previous, sourceKey, after);
    }
    return importArchive(*this, head, reply, rows, previous, sourceKey, after);
}

}  // namespace sorvanti

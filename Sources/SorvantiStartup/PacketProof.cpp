/*
 * Recomputes the hashes, counts and sequences of a packet from its bytes and throws Failure at the
 * first value that disagrees. rows() is the shared core: it decodes events for verifiedReply(),
 * which takes them from a server reply, and for Lane::proof(), which takes them from a packet file
 * in the vault. Lane::proof() starts from a manifest name, follows the hashes to the manifest and
 * the packet file, and then requires the archive receipt and the kept server reply to agree with
 * them. The events are therefore decoded from two files and compared. No state is carried from one
 * call to the next.
 */
#include "SorvantiStartup/PacketProof.h"

#include <set>
#include <string_view>

#include "SorvantiStartup/BodyCodecs.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumPacketEvents = 64;
// The base64 length of a full body: 8192 bytes make 2731 groups of three, the last one padded, and
// 2731 * 4 = 10924. It must follow maximumBodyBytes if that changes.
constexpr std::size_t maximumBase64Bytes = 10924;
constexpr std::size_t maximumBodyBytes = 8192;
constexpr std::size_t maximumPacketBodyBytes = 65536;
// Counted without the newline, so a line takes up to 12000 bytes of the segment.
constexpr std::size_t maximumLineBytes = 11999;
constexpr std::size_t vaultDocumentBudget = 16384;
// Larger than the other vault documents because the record embeds the whole reply, whose packet
// text alone may reach packetBudget (131072).
constexpr std::size_t managementRecordBudget = 262144;

const J schemaOne = J::number("1");

// A null pointer, meaning the body has no such member, is refused like an unknown value.
bool isEvidence(const J* value) {
    return value && (*value == J::string("systemState") || *value == J::string("generatedAudio") ||
                     *value == J::string("observedOutput"));
}

J parsedFile(const std::string& path, std::size_t maximum) { return J::parse(readFile(path, maximum)); }

}  // namespace

std::vector<Record> rows(const J::Array& events, std::int64_t after, const J& identity) {
    // Refusing an empty array here is what lets callers use front() and back() on the result
    // without a test.
    if (events.empty() || events.size() > maximumPacketEvents) throw Failure("packet_budget");
    std::vector<Record> result;
    std::set<std::string> seenIDs;
    std::size_t totalBodyBytes = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const J& event = events[i];
        if (!event.isObject()) throw Failure("json_object");
        // With the key set proven exact, the find() calls below cannot return null.
        if (!event.hasExactKeys({"sequence", "id", "bodyBase64"})) throw Failure("json_keys");
        const std::int64_t sequence = event.find("sequence")->integer();
        const std::string id = identifier(*event.find("id"));
        const std::string& encoded = stringOf(event.find("bodyBase64"));
        std::int64_t expected = 0;
        // With `after` 10 the events must carry 11, 12, 13 and so on; a gap, a repeat or a swap
        // fails. An `after` so large that the sum overflows fails as well, and so does an `after`
        // of -1, whose first expected sequence would be 0. Ids that differ just in letter case
        // count as duplicates.
        if (__builtin_add_overflow(after, static_cast<std::int64_t>(i) + 1, &expected) || sequence != expected ||
            sequence < 1 || !seenIDs.insert(text::asciiLowercased(id)).second) {
            throw Failure("sequence_or_id");
        }
        // Bounds the work before decoding; the exact body size is tested afterwards.
        if (encoded.size() > maximumBase64Bytes) throw Failure("body_budget");
        const auto decoded = base64::decode(encoded);
        // Encoding the bytes again must give the same text, so a body has one accepted spelling
        // whatever variants decode() lets through.
        if (!decoded || base64::encode(*decoded) != encoded) throw Failure("body_base64");
        std::string body(decoded->begin(), decoded->end());
        totalBodyBytes += body.size();
        // The running total is tested per event, so decoding stops at the event that crosses it.
        // Eight bodies of 8192 bytes use up the 65536, well before the limit of 64 events.
        if (body.empty() || body.size() > maximumBodyBytes || totalBodyBytes > maximumPacketBodyBytes) {
            throw Failure("body_budget");
        }
        const J parsed = J::parse(body);
        if (!parsed.isObject()) throw Failure("json_object");
        const J* bodyID = parsed.find("id");
        const J* bodyIdentity = parsed.find("identity");
        // Ties the body to its wrapper and lane; otherwise a valid wrapper could carry the body of
        // another event or another identity.
        if (!bodyID || *bodyID != J::string(id) || !bodyIdentity || *bodyIdentity != identity ||
            !isEvidence(parsed.find("evidence"))) {
            throw Failure("event_identity");
        }
        result.push_back(Record{sequence, id, std::move(body)});
    }
    return result;
}

// The packet is proven first, and the receipt is then compared with values computed from it, so no
// count or hash is taken from the receipt.
std::vector<Record> verifiedReply(const J& reply, const J& binding, const J& identity) {
    if (!reply.isObject()) throw Failure("json_object");
    if (!reply.hasExactKeys({"packet", "receipt"})) throw Failure("json_keys");
    const J& packet = *reply.find("packet");
    if (!packet.isObject()) throw Failure("json_object");
    if (!packet.hasExactKeys({"schemaVersion", "streamID", "anchor", "lane", "afterSequence", "events"})) {
        throw Failure("json_keys");
    }
    const std::int64_t after = packet.find("afterSequence")->integer();
    const std::string& anchor = stringOf(packet.find("anchor"));
    if (*packet.find("schemaVersion") != schemaOne || *packet.find("streamID") != memberOrNull(binding, "streamID") ||
        *packet.find("lane") != memberOrNull(binding, "lane") || after < 0 || !hashName(anchor)) {
        throw Failure("packet_binding");
    }
    const J::Array* events = packet.find("events")->asArray();
    if (!events) throw Failure("json_array");
    std::vector<Record> result = rows(*events, after, identity);
    // The anchor is the hash of the stream's first body. Just a packet that starts at sequence 1
    // contains that body; a later one merely repeats the anchor, which importReply() compares with
    // the journal.
    if (after == 0 && sha(result.front().body) != anchor) throw Failure("proof_content");
    // The receipt's hash covers this serialized text, not the bytes of the file or message the
    // reply came from.
    const std::string packetText = packet.text();
    if (packetText.size() > packetBudget) throw Failure("packet_budget");

    const J& receipt = *reply.find("receipt");
    if (!receipt.isObject()) throw Failure("json_object");
    if (!receipt.hasExactKeys({"schemaVersion", "kind", "hotelID", "deviceID", "streamID", "packetSHA256",
                               "afterSequence", "throughSequence", "events", "bodyBytes", "receivedAt",
                               "acousticOutputConfirmed", "sourceDeleted"})) {
        throw Failure("json_keys");
    }
    std::int64_t bodyBytes = 0;
    for (const Record& row : result) bodyBytes += static_cast<std::int64_t>(row.body.size());
    // Twelve of the receipt's thirteen keys. `receivedAt` is left out because it cannot be derived
    // from the packet. For example, `afterSequence` 10 with three events requires
    // `throughSequence` 13.
    const J::Object expected{
        {"schemaVersion", schemaOne},
        {"kind", J::string("durableJournalCopy")},
        {"hotelID", memberOrNull(identity, "hotelID")},
        {"deviceID", memberOrNull(identity, "deviceID")},
        {"streamID", memberOrNull(binding, "streamID")},
        {"packetSHA256", J::string(sha(packetText))},
        {"afterSequence", J::number(after)},
        {"throughSequence", J::number(result.back().sequence)},
        {"events", J::number(static_cast<std::int64_t>(result.size()))},
        {"bodyBytes", J::number(bodyBytes)},
        {"acousticOutputConfirmed", J::boolean(false)},
        {"sourceDeleted", J::boolean(false)},
    };
    // A key added to `expected` must also be added to the key check above, or find() returns null
    // here.
    for (const auto& [key, value] : expected) {
        if (*receipt.find(key) != value) throw Failure("management_receipt");
    }
    const auto receivedAt = receipt.find("receivedAt")->finiteNumber();
    if (!receivedAt || *receivedAt <= 0) throw Failure("receipt_time");
    return result;
}

// importArchive() writes this object and Lane::proof() rebuilds it for comparison, so changing a
// member makes the proof reject receipts already stored.
J archiveReceipt(const std::string& manifest, const J& meta) {
    return J::object({{"schemaVersion", schemaOne},
                      {"kind", J::string("durableArchiveCopy")},
                      {"manifest", J::string(manifest)},
                      {"sourceKey", memberOrNull(meta, "sourceKey")},
                      {"identity", memberOrNull(meta, "identity")},
                      {"throughSequence", memberOrNull(meta, "lastSequence")},
                      {"contentSHA256", memberOrNull(meta, "contentSHA256")},
                      {"eventDeliveryAcknowledged", J::boolean(false)},
                      {"sourceDeleted", J::boolean(false)}});
}

PacketProof Lane::proof(const std::string& manifest) const {
    // Tested before the name becomes part of a path: 64 hexadecimal digits cannot hold a slash or
    // dots.
    if (!hashName(manifest)) throw Failure("manifest_name");
    const std::string manifestBytes = readFile(vault + "/" + manifest + ".json", vaultDocumentBudget);
    if (sha(manifestBytes) != manifest) throw Failure("manifest_hash");
    J meta = J::parse(manifestBytes);
    if (!meta.isObject()) throw Failure("json_object");
    if (!meta.hasExactKeys({"schemaVersion", "sourceKey", "identity", "previous", "firstSequence", "lastSequence",
                            "lastEvent", "events", "bodyBytes", "contentSHA256"})) {
        throw Failure("json_keys");
    }
    const std::int64_t events = meta.find("events")->integer();
    const std::int64_t bodyBytes = meta.find("bodyBytes")->integer();
    const std::int64_t firstSequence = meta.find("firstSequence")->integer();
    const std::int64_t lastSequence = meta.find("lastSequence")->integer();
    const std::string& content = stringOf(meta.find("contentSHA256"));
    const std::string& sourceKey = stringOf(meta.find("sourceKey"));
    // The range must agree with the count: sequences 11 to 13 require `events` to be 3.
    if (*meta.find("schemaVersion") != schemaOne || *meta.find("identity") != identity || !hashName(content) ||
        !hashName(sourceKey) || events < 1 || events > static_cast<std::int64_t>(maximumPacketEvents) ||
        bodyBytes < 1 || bodyBytes > static_cast<std::int64_t>(maximumPacketBodyBytes) || firstSequence < 1 ||
        lastSequence - firstSequence + 1 != events) {
        throw Failure("manifest_budget");
    }
    // Null marks the first archive of a vault. Otherwise just the form of the hash is checked; the
    // earlier manifest is not opened here.
    const J previous = memberOrNull(meta, "previous");
    if (previous != J::null() && !hashName(stringOf(&previous))) throw Failure("previous_hash");

    const std::string packed = readFile(vault + "/" + content + ".jsonl.gz", packetBudget);
    // The hash covers the compressed bytes, so it is checked before anything is inflated.
    if (sha(packed) != content) throw Failure("content_hash");
    const std::string segment = inflateBounded(packed, packetBudget, true);
    // The loop below depends on this final newline. Without it find() would return npos, `end + 1`
    // would wrap to 0 and `rest` would never shrink.
    if (segment.empty() || segment.back() != '\n') throw Failure("segment_ending");
    // These views point into `segment`, which has to stay unchanged while they are used.
    std::vector<std::string_view> lines;
    for (std::string_view rest(segment); !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != static_cast<std::size_t>(events)) throw Failure("segment_budget");
    J::Array values;
    for (std::string_view line : lines) {
        if (line.empty() || line.size() > maximumLineBytes) throw Failure("segment_budget");
    }
    for (std::string_view line : lines) values.push_back(J::parse(line));
    // rows() wants the sequence before the first event, so a `firstSequence` of 11 is passed as
    // 10.
    std::vector<Record> packetRows = rows(values, firstSequence - 1, identity);
    std::int64_t rowBytes = 0;
    for (const Record& row : packetRows) rowBytes += static_cast<std::int64_t>(row.body.size());
    if (packetRows.empty() || rowBytes != bodyBytes || packetRows.back().boundary() != memberOrNull(meta, "lastEvent")) {
        throw Failure("manifest_counts");
    }

    const J receipt = parsedFile(vault + "/receipt-" + manifest + ".json", vaultDocumentBudget);
    if (receipt != archiveReceipt(manifest, meta)) throw Failure("archive_receipt");

    const J record = parsedFile(vault + "/management-" + manifest + ".json", managementRecordBudget);
    if (!record.isObject()) throw Failure("json_object");
    if (!record.hasExactKeys({"schemaVersion", "binding", "manifest", "reply"})) throw Failure("json_keys");
    if (*record.find("schemaVersion") != schemaOne || *record.find("binding") != binding ||
        *record.find("manifest") != J::string(manifest)) {
        throw Failure("proof_binding");
    }
    const J& reply = *record.find("reply");
    std::vector<Record> replyRows = verifiedReply(reply, binding, identity);
    const J& packet = *reply.find("packet");
    // The packet file and the kept reply are separate copies of the events; they must hold equal
    // rows and start at the same place.
    if (replyRows != packetRows || *packet.find("afterSequence") != J::number(firstSequence - 1)) {
        throw Failure("proof_content");
    }
    return PacketProof{manifest, std::move(meta), packet, std::move(packetRows)};
}

}  // namespace sorvanti

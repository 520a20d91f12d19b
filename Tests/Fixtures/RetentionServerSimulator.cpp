/*
 * Builds in memory the documents of a retention exchange: bindings and requests on one side,
 * packets, receipts and response bundles on the other. A reply starts from the events: the packet
 * is made first and the receipt is then computed from that packet, so range, byte count and hash
 * describe the same content. Hashes cover the `text()` of a finished document, so changing a
 * member afterwards leaves the stored hash describing the earlier text. Beyond its binding and
 * identity, the simulator holds only the public `receivedAt`, which is read anew for each receipt.
 */
#include "Fixtures/RetentionServerSimulator.h"

#include <stdexcept>

#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {

// `identity` must hold both hotelID and deviceID, as their values are copied straight from the
// lookups.
J laneBinding(const std::string& serverURL, const J& identity, const std::string& streamID, const std::string& lane) {
    return J::object({{"serverURL", J::string(serverURL)},
                      {"hotelID", *identity.find("hotelID")},
                      {"deviceID", *identity.find("deviceID")},
                      {"streamID", J::string(streamID)},
                      {"lane", J::string(lane)}});
}

RetentionServerSimulator::RetentionServerSimulator(J binding, J identity)
    : binding_(std::move(binding)), identity_(std::move(identity)) {}

// Keeps the events in the caller's order and does not check that their sequences follow one
// another. An empty list is refused because afterSequence is derived from the first event.
J RetentionServerSimulator::packet(const std::vector<GeneratedEvent>& events, const std::string& anchor) const {
    if (events.empty()) throw std::invalid_argument("a packet holds at least one event");
    J::Array items;
    for (const auto& event : events) {
        items.push_back(J::object({{"sequence", J::number(event.sequence)},
                                   {"id", J::string(event.id)},
                                   {"bodyBase64", J::string(base64::encode(event.body))}}));
    }
    // `anchor` is taken as given, not computed from the events. Events 5, 6 and 7 give
    // afterSequence 4, the last sequence before the packet.
    return J::object({{"schemaVersion", J::number("1")},
                      {"streamID", *binding_.find("streamID")},
                      {"anchor", J::string(anchor)},
                      {"lane", *binding_.find("lane")},
                      {"afterSequence", J::number(events.front().sequence - 1)},
                      {"events", J::array(std::move(items))}});
}

// Reads the events back from the packet instead of taking them from the caller, so a packet that a
// test has altered gets a receipt matching its altered content. The packet needs at least one
// event, since throughSequence comes from the last one.
J RetentionServerSimulator::receipt(const J& packet) const {
    const J::Array& events = *packet.find("events")->asArray();
    std::int64_t bodyBytes = 0;
    for (const J& event : events) {
        // Counts decoded bytes, not base64 characters: a 3-byte body travels as 4 characters but
        // adds 3.
        const auto body = base64::decode(*event.find("bodyBase64")->asString());
        if (!body) throw std::invalid_argument("packet body is not base64");
        bodyBytes += static_cast<std::int64_t>(body->size());
    }
    return J::object({{"schemaVersion", J::number("1")},
                      {"kind", J::string("durableJournalCopy")},
                      {"hotelID", *identity_.find("hotelID")},
                      {"deviceID", *identity_.find("deviceID")},
                      {"streamID", *binding_.find("streamID")},
                      {"packetSHA256", J::string(Sha256::hex(packet.text()))},
                      {"afterSequence", *packet.find("afterSequence")},
                      {"throughSequence", *events.back().find("sequence")},
                      {"events", J::number(static_cast<std::int64_t>(events.size()))},
                      {"bodyBytes", J::number(bodyBytes)},
                      {"receivedAt", receivedAt},
                      {"acousticOutputConfirmed", J::boolean(false)},
                      {"sourceDeleted", J::boolean(false)}});
}

J RetentionServerSimulator::reply(const std::vector<GeneratedEvent>& events, const std::string& anchor) const {
    // The receipt hashes the packet's text, so it must be made before the packet is moved into the
    // reply.
    J archived = packet(events, anchor);
    J durable = receipt(archived);
    return J::object({{"packet", std::move(archived)}, {"receipt", std::move(durable)}});
}

J retentionLaneRequest(const J& binding, const std::string& sourceKey, const std::string& anchor,
                       std::int64_t afterSequence, const J& previous) {
    return J::object({{"binding", binding},
                      {"sourceKey", J::string(sourceKey)},
                      {"anchor", J::string(anchor)},
                      {"afterSequence", J::number(afterSequence)},
                      {"previous", previous}});
}

J retentionRequest(J::Array laneRequests) {
    return J::object({{"schemaVersion", J::number("1")},
                      {"kind", J::string("retentionPreparationRequest")},
                      {"lanes", J::array(std::move(laneRequests))}});
}

// The lanes are not matched against those in `request`; the caller picks which ones appear. The
// hash is taken from the same `request` that is embedded, so the two agree.
J retentionResponseBundle(const J& request, const std::vector<BundleLane>& lanes) {
    J::Array entries;
    for (const auto& lane : lanes) {
        entries.push_back(J::object({{"lane", J::string(lane.lane)}, {"reply", lane.reply ? *lane.reply : J::null()}}));
    }
    return J::object({{"schemaVersion", J::number("1")},
                      {"kind", J::string("retentionPreparationResponse")},
                      {"request", request},
                      {"requestSHA256", J::string(Sha256::hex(request.text()))},
                      {"lanes", J::array(std::move(entries))}});
}

}  // namespace sorvanti::testing

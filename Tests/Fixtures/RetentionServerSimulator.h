#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/JournalDatabaseGenerator.h"
#include "SorvantiStartup/J.h"

// The management server's side of journal retention, without a network: it turns journal
// events into the packets, "durableJournalCopy" receipts, replies and response bundles the
// server returns, in exactly the form the launcher checks. Tests change single members of the
// results (J::set) to build the faulty variants. Plain values; any thread.
namespace sorvanti::testing {

// A lane binding as the maintenance plan yields it: {serverURL (the normalised origin),
// hotelID, deviceID (from `identity`), streamID (lower case), lane}.
J laneBinding(const std::string& serverURL, const J& identity, const std::string& streamID, const std::string& lane);

class RetentionServerSimulator {
public:
    // `binding` and `identity` of the lane the server archives.
    RetentionServerSimulator(J binding, J identity);

    // Written as `receivedAt` into every receipt (a finite positive number).
    J receivedAt = J::number("1700000000.25");

    // The packet the server returns for `events` (1 to 64, in order, consecutive sequences):
    // schemaVersion 1, the binding's streamID and lane, `anchor` (the SHA-256 of event 1's
    // body), afterSequence = first sequence - 1, and events {sequence, id, bodyBase64}.
    J packet(const std::vector<GeneratedEvent>& events, const std::string& anchor) const;
    // The 13-key "durableJournalCopy" receipt the server computes for `packet`.
    J receipt(const J& packet) const;
    // {packet, receipt} for `events`.
    J reply(const std::vector<GeneratedEvent>& events, const std::string& anchor) const;

    const J& binding() const noexcept { return binding_; }
    const J& identity() const noexcept { return identity_; }

private:
    J binding_;
    J identity_;
};

// One lane request as the device's preparation request carries it: {binding, sourceKey,
// anchor, afterSequence, previous (a manifest name or null)}.
J retentionLaneRequest(const J& binding, const std::string& sourceKey, const std::string& anchor,
                       std::int64_t afterSequence, const J& previous = J::null());
// The preparation request document {schemaVersion 1, kind "retentionPreparationRequest", lanes}.
J retentionRequest(J::Array laneRequests);

// One lane entry of a response bundle: the lane's name and its reply, or none (null: the
// server has nothing new for the lane).
struct BundleLane {
    std::string lane;
    std::optional<J> reply;
};
// The response bundle the server returns for `request`: schemaVersion 1, kind
// "retentionPreparationResponse", the request as received, its SHA-256 (of the canonical
// text) and one entry per lane, in the given order.
J retentionResponseBundle(const J& request, const std::vector<BundleLane>& lanes);

}  // namespace sorvanti::testing

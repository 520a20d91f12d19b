#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/J.h"
#include "SorvantiStartup/MaintenancePlan.h"

// The checks that turn stored or received data into proven archive state: nothing is compacted
// and nothing enters a vault on the strength of a file name or a server's word alone. All of
// them only read; each failure is a Failure with the first failing check's code. Reentrant.
namespace sorvanti {

// A vault manifest proven against its packet file, its archive receipt and the management
// server's reply kept beside it.
struct PacketProof {
    std::string manifest;      // the manifest name: SHA-256 of the manifest file's bytes
    J meta;                    // the parsed manifest (10 keys)
    J packet;                  // the `packet` of the kept server reply
    std::vector<Record> rows;  // the packet's events, 1 to 64, consecutive sequences
};

// Decodes the events of a packet (objects {sequence, id, bodyBase64}) that follow sequence
// `after`: 1 to 64 events with consecutive sequences and distinct ids (compared in lower
// case), canonical base64 bodies of 1 to 8192 bytes and at most 65536 together, each body a
// JSON object naming the event's id, the lane `identity` and a known evidence.
std::vector<Record> rows(const J::Array& events, std::int64_t after, const J& identity);

// Checks one management server reply {packet, receipt} against the lane's binding and
// identity: the packet's schema, stream, lane and anchor, its events (rows()), and the
// "durableJournalCopy" receipt, which must repeat the values computed from the packet and carry
// a finite positive `receivedAt`. Returns the packet's rows.
std::vector<Record> verifiedReply(const J& reply, const J& binding, const J& identity);

// The archive receipt ("receipt-<manifest>.json") of the manifest `meta` named `manifest`: the
// device's statement that its vault holds that archive.
J archiveReceipt(const std::string& manifest, const J& meta);

// Largest canonical packet text and packet file (compressed and inflated), in bytes.
inline constexpr std::size_t packetBudget = 131072;

}  // namespace sorvanti

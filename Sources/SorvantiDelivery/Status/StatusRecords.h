#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiDelivery/Status/DeviceStatusSnapshot.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The server's reply to one status report. Equal when all three members are.
struct DeviceStatusAcknowledgement {
    bool acknowledged = false;
    std::int64_t runGeneration = 0;
    std::int64_t sequence = 0;

    bool operator==(const DeviceStatusAcknowledgement&) const = default;
};

JsonValue deviceStatusAcknowledgementJson(const DeviceStatusAcknowledgement& acknowledgement);
// Required keys with the right types, unknown keys ignored. Throws JsonError.
DeviceStatusAcknowledgement deviceStatusAcknowledgementFromJson(const JsonObjectReader& object);

}  // namespace sorvanti

// The records a status session numbers, stores in "latest.json" and posts, with the numbering
// rules. They serve the status session and its reporter only. Plain values; any thread.
namespace sorvanti::status {

// Largest run generation or sequence: 2^53 - 1, exact in every JSON reader.
inline constexpr std::int64_t largestNumber = 9'007'199'254'740'991;
// Most bytes of an encoded status record ("latest.json").
inline constexpr std::int64_t recordLimit = 32768;
// Most bytes of an acknowledgement.
inline constexpr std::int64_t acknowledgementLimit = 16384;
// Oldest snapshot an attempt may carry: 366 days of uptime.
inline constexpr double largestAgeSeconds = 31'622'400;

// One numbered report.
struct Report {
    std::int64_t schemaVersion = 1;
    std::string deviceID;
    std::string hotelID;
    std::int64_t runGeneration = 0;
    std::int64_t sequence = 0;
    DeviceStatusSnapshot snapshot;

    bool operator==(const Report&) const = default;
};

// The body of one delivery attempt.
struct StatusEnvelope {
    Report report;
    // Uptime from the snapshot's capture to this attempt.
    double ageSeconds = 0;
};

// Binds a status directory to one device, hotel, server and pinned anchor: the delivery
// module's one Identity record.
using StatusIdentity = Identity;

// The content of "latest.json".
struct StatusRecord {
    StatusIdentity identity;
    std::int64_t runGeneration = 0;
    // The last sequence numbered in the run; 0 before the first report.
    std::int64_t sequence = 0;
    // Absent in the record written when a run starts.
    std::optional<Report> report{};

    bool operator==(const StatusRecord&) const = default;
};

// A snapshot handed to a session: the reporter's submission ID and the uptime of the capture.
struct PendingStatus {
    UUID id;
    DeviceStatusSnapshot snapshot;
    double capturedUptime = 0;

    bool operator==(const PendingStatus&) const = default;
};

// JSON forms, written by delivery::encoded: keys sorted, compact, "/" unescaped, absent
// optionals left out. Readers require every non-optional key with the right JSON type, take an
// optional key that is absent or null as absent and ignore unknown keys; they throw JsonError.
JsonValue reportJson(const Report& report);
JsonValue statusEnvelopeJson(const StatusEnvelope& envelope);
JsonValue statusRecordJson(const StatusRecord& record);
Report reportFromJson(const JsonObjectReader& object);
StatusRecord statusRecordFromJson(const JsonObjectReader& object);

// The run generation that follows a stored record: its own plus one. None when the stored
// record is out of range (run generation outside 1...2^53 - 2 or sequence outside 0...2^53 - 1).
std::optional<std::int64_t> nextRunGeneration(const StatusRecord& stored);
// True when the session may number one more report after `sequence` (at most 2^53 - 2).
bool canNumberAfter(std::int64_t sequence);
// True when an attempt may carry this age: 0...366 days of uptime, ends included (not NaN).
bool acceptableAge(double ageSeconds);
// True when the reply accepts exactly this report: acknowledged, with its run and sequence.
bool accepts(const DeviceStatusAcknowledgement& reply, const Report& report);

}  // namespace sorvanti::status

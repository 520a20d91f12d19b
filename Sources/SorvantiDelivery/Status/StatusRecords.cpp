/*
 * Turns the status session's records into JSON documents and back, and holds the range rules for
 * their numbers and ages. The writers nest: an envelope and a stored record both embed a report
 * through reportJson, which embeds the snapshot. The readers follow the same nesting but check
 * only presence and type, so a decoded record may still hold numbers out of range until
 * nextRunGeneration has looked at it.
 */
#include "SorvantiDelivery/Status/StatusRecords.h"

namespace sorvanti {

JsonValue deviceStatusAcknowledgementJson(const DeviceStatusAcknowledgement& acknowledgement) {
    JsonValue document = JsonValue::object();
    document["acknowledged"] = acknowledgement.acknowledged;
    document["runGeneration"] = acknowledgement.runGeneration;
    document["sequence"] = acknowledgement.sequence;
    return document;
}

DeviceStatusAcknowledgement deviceStatusAcknowledgementFromJson(const JsonObjectReader& object) {
    return {.acknowledged = object.boolean("acknowledged"),
            .runGeneration = object.int64("runGeneration"),
            .sequence = object.int64("sequence")};
}

}  // namespace sorvanti

namespace sorvanti::status {

JsonValue reportJson(const Report& report) {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = report.schemaVersion;
    document["deviceID"] = report.deviceID;
    document["hotelID"] = report.hotelID;
    document["runGeneration"] = report.runGeneration;
    document["sequence"] = report.sequence;
    document["snapshot"] = deviceStatusSnapshotJson(report.snapshot);
    return document;
}

JsonValue statusEnvelopeJson(const StatusEnvelope& envelope) {
    JsonValue document = JsonValue::object();
    document["report"] = reportJson(envelope.report);
    document["ageSeconds"] = envelope.ageSeconds;
    return document;
}

JsonValue statusRecordJson(const StatusRecord& record) {
    JsonValue document = JsonValue::object();
    document["identity"] = record.identity.toJson();
    document["runGeneration"] = record.runGeneration;
    document["sequence"] = record.sequence;
    if (record.report) document["report"] = reportJson(*record.report);
    return document;
}

Report reportFromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .deviceID = object.string("deviceID"),
            .hotelID = object.string("hotelID"),
            .runGeneration = object.int64("runGeneration"),
            .sequence = object.int64("sequence"),
            .snapshot = deviceStatusSnapshotFromJson(object.object("snapshot"))};
}

StatusRecord statusRecordFromJson(const JsonObjectReader& object) {
    std::optional<Report> report;
    if (auto member = object.optionalObject("report")) report = reportFromJson(*member);
    return {.identity = Identity::fromJson(object.object("identity")),
            .runGeneration = object.int64("runGeneration"),
            .sequence = object.int64("sequence"),
            .report = std::move(report)};
}

std::optional<std::int64_t> nextRunGeneration(const StatusRecord& stored) {
    // A stored 1 gives 2, and 2^53 - 2 gives 2^53 - 1; a stored 2^53 - 1 is refused, as its
    // successor would pass largestNumber.
    if (stored.runGeneration < 1 || stored.runGeneration > largestNumber - 1) return std::nullopt;
    // The sequence does not enter the result, but a bad one still marks the whole record as
    // unusable.
    if (stored.sequence < 0 || stored.sequence > largestNumber) return std::nullopt;
    return stored.runGeneration + 1;
}

// Takes the last number used, not the next one: 2^53 - 2 passes because the next report gets 2^53
// - 1.
bool canNumberAfter(std::int64_t sequence) { return sequence <= largestNumber - 1; }

// NaN fails both comparisons, so it needs no test of its own.
bool acceptableAge(double ageSeconds) { return ageSeconds >= 0 && ageSeconds <= largestAgeSeconds; }

bool accepts(const DeviceStatusAcknowledgement& reply, const Report& report) {
    // Sequences start again in each run, so the sequence alone would also match a reply meant for
    // another run's report.
    return reply.acknowledged && reply.runGeneration == report.runGeneration && reply.sequence == report.sequence;
}

}  // namespace sorvanti::status

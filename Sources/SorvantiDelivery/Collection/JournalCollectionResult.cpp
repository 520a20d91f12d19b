/*
 * Carries the outcome of a collection pass, with its server receipt and the journal's limits, to
 * and from JSON, and decides when a journal is close enough to its limits to warn. A result nests
 * the receipt and the limits as optional objects, each converted by its own type. The readers
 * throw on a missing or mistyped required key but accept the values as they are, so a caller that
 * relies on a range or on matching identifiers has to compare them itself.
 */
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"

#include "SorvantiJournal/JournalEvent.h"

namespace sorvanti {

// None of these keys is optional, and fromJson() requires every one. A field added to the receipt
// therefore belongs in both methods, and documents stored before the addition will then fail to
// read.
JsonValue JournalCollectionReceipt::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["kind"] = kind;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["streamID"] = streamID;
    document["packetSHA256"] = packetSHA256;
    document["afterSequence"] = afterSequence;
    document["throughSequence"] = throughSequence;
    document["events"] = events;
    document["bodyBytes"] = bodyBytes;
    document["receivedAt"] = receivedAt;
    document["acousticOutputConfirmed"] = acousticOutputConfirmed;
    document["sourceDeleted"] = sourceDeleted;
    return document;
}

// Designated initializers must follow the declaration order in the header, so fields reordered
// there must be reordered here. They are also evaluated in that order, which makes the first bad
// key the one that throws.
JournalCollectionReceipt JournalCollectionReceipt::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .kind = object.string("kind"),
            .hotelID = object.string("hotelID"),
            .deviceID = object.string("deviceID"),
            .streamID = object.string("streamID"),
            .packetSHA256 = object.string("packetSHA256"),
            .afterSequence = object.int64("afterSequence"),
            .throughSequence = object.int64("throughSequence"),
            .events = object.int64("events"),
            .bodyBytes = object.int64("bodyBytes"),
            .receivedAt = object.number("receivedAt"),
            .acousticOutputConfirmed = object.boolean("acousticOutputConfirmed"),
            .sourceDeleted = object.boolean("sourceDeleted")};
}

// Needs the complete JournalLimits, which the result header only declares.
JournalCollectionRetention JournalCollectionRetention::of(const JournalLimits& limits) {
    return {.maximumEvents = limits.maximumEvents(),
            .maximumDatabaseBytes = limits.maximumDatabaseBytes(),
            .maximumEncodedBytes = limits.maximumEncodedBytes()};
}

// Adding 4 before dividing by 5 rounds four fifths up in integer arithmetic. A limit of 7 gives 32
// / 5 = 6, where the exact value is 5.6; a limit of 100,000 gives 400,004 / 5 = 80,000, so
// sequence 79,999 stays quiet and 80,000 warns. Either limit is enough. With limits left at 0 the
// threshold is 0, and any non-negative sequence warns.
bool JournalCollectionRetention::warns(std::int64_t sequence, std::int64_t databaseBytes) const {
    return sequence >= (4 * maximumEvents + 4) / 5 || databaseBytes >= (4 * maximumDatabaseBytes + 4) / 5;
}

// The comparisons are strict, unlike those in warns(): sequence 79,999 or exactly 107,374,181
// bytes does not warn, one more of either does.
bool JournalCollectionRetention::warnsWithoutLimits(std::int64_t sequence, std::int64_t databaseBytes) {
    return sequence > 79'999 || databaseBytes > 107'374'181;
}

JsonValue JournalCollectionRetention::json() const {
    JsonValue document = JsonValue::object();
    document["maximumEvents"] = maximumEvents;
    document["maximumDatabaseBytes"] = maximumDatabaseBytes;
    document["maximumEncodedBytes"] = maximumEncodedBytes;
    return document;
}

JournalCollectionRetention JournalCollectionRetention::fromJson(const JsonObjectReader& object) {
    return {.maximumEvents = object.int64("maximumEvents"),
            .maximumDatabaseBytes = object.int64("maximumDatabaseBytes"),
            .maximumEncodedBytes = object.int64("maximumEncodedBytes")};
}

JsonValue JournalCollectionResult::json() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    document["lane"] = lane;
    document["receivedThrough"] = receivedThrough;
    document["pendingEvents"] = pendingEvents;
    document["databaseBytes"] = databaseBytes;
    document["capacityWarning"] = capacityWarning;
    if (receipt) document["receipt"] = receipt->json();
    setIfPresent(document, "sourceLatestSequence", sourceLatestSequence);
    setIfPresent(document, "sourceSampledAtUnix", sourceSampledAtUnix);
    if (retention) document["retention"] = retention->json();
    return document;
}

JournalCollectionResult JournalCollectionResult::fromJson(const JsonObjectReader& object) {
    // `receipt` and `retention` are not named in the braces and start out empty; they are set
    // below only when their object is present.
    JournalCollectionResult result{.state = object.string("state"),
                                   .lane = object.string("lane"),
                                   .receivedThrough = object.int64("receivedThrough"),
                                   .pendingEvents = object.int64("pendingEvents"),
                                   .databaseBytes = object.int64("databaseBytes"),
                                   .capacityWarning = object.boolean("capacityWarning"),
                                   .sourceLatestSequence = object.optionalInt64("sourceLatestSequence"),
                                   .sourceSampledAtUnix = object.optionalNumber("sourceSampledAtUnix")};
    if (auto receipt = object.optionalObject("receipt")) result.receipt = JournalCollectionReceipt::fromJson(*receipt);
    // A limits object that is present must be complete: one missing key throws and the whole
    // result is lost, not just its limits.
    if (auto retention = object.optionalObject("retention")) {
        result.retention = JournalCollectionRetention::fromJson(*retention);
    }
    return result;
}

}  // namespace sorvanti

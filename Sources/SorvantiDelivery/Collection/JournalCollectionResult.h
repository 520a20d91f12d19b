#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

class JournalLimits;

// The server's receipt of one accepted journal batch, as kept in the outbox state and results.
struct JournalCollectionReceipt {
    std::int64_t schemaVersion = 1;
    std::string kind;
    std::string hotelID;
    std::string deviceID;
    std::string streamID;
    std::string packetSHA256;
    std::int64_t afterSequence = 0;
    std::int64_t throughSequence = 0;
    std::int64_t events = 0;
    std::int64_t bodyBytes = 0;
    double receivedAt = 0;
    bool acousticOutputConfirmed = false;
    bool sourceDeleted = false;

    bool operator==(const JournalCollectionReceipt&) const = default;

    JsonValue json() const;
    // Every key required with its JSON type (integers exact, `receivedAt` any number), unknown
    // keys ignored. Checks no value. Throws JsonError.
    static JournalCollectionReceipt fromJson(const JsonObjectReader& object);
};

// The journal's storage limits as reported with a result (its reserve is not carried over).
struct JournalCollectionRetention {
    std::int64_t maximumEvents = 0;
    std::int64_t maximumDatabaseBytes = 0;
    std::int64_t maximumEncodedBytes = 0;

    bool operator==(const JournalCollectionRetention&) const = default;

    // The three limits of a journal; its reserve of free bytes is left behind.
    static JournalCollectionRetention of(const JournalLimits& limits);

    // The capacity warning: the journal's latest sequence or its database size has reached four
    // fifths of the limit (rounded up). Limits come from a valid JournalLimits, so nothing
    // overflows.
    bool warns(std::int64_t sequence, std::int64_t databaseBytes) const;
    // The same warning for a journal without stated limits: a latest sequence above 79999 or a
    // database above 107374181 bytes.
    static bool warnsWithoutLimits(std::int64_t sequence, std::int64_t databaseBytes);

    JsonValue json() const;
    // Throws JsonError.
    static JournalCollectionRetention fromJson(const JsonObjectReader& object);
};

// What one successful collection pass of a lane reports. A plain value.
struct JournalCollectionResult {
    // "empty", "caughtUp" or "received".
    std::string state;
    // "song" or "chime".
    std::string lane;
    // Last sequence the server durably holds; 0 before the first accepted batch.
    std::int64_t receivedThrough = 0;
    // Events still waiting to be copied after the pass, never below 0.
    std::int64_t pendingEvents = 0;
    std::int64_t databaseBytes = 0;
    bool capacityWarning = false;
    std::optional<JournalCollectionReceipt> receipt{};
    std::optional<std::int64_t> sourceLatestSequence{};
    std::optional<double> sourceSampledAtUnix{};
    std::optional<JournalCollectionRetention> retention{};

    bool operator==(const JournalCollectionResult&) const = default;

    // Keys as the field names; absent optionals left out.
    JsonValue json() const;
    // Non-optional keys required, optional ones absent or null, unknown keys ignored. Throws
    // JsonError.
    static JournalCollectionResult fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti

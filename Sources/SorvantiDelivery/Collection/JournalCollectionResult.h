#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvanti {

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
};

// The journal's storage limits as reported with a result (its reserve is not carried over).
struct JournalCollectionRetention {
    std::int64_t maximumEvents = 0;
    std::int64_t maximumDatabaseBytes = 0;
    std::int64_t maximumEncodedBytes = 0;

    bool operator==(const JournalCollectionRetention&) const = default;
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
};

}  // namespace sorvanti

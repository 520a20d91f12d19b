#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiJournal/JournalCollectionReader.h"
#include "SorvantiSupport/Json.h"

// The documents of a lane's outbox: "state.json" (the cursor) and "pending.json" (the batch in
// flight, byte for byte the body that is or was posted). They serve the collection pass only.
// Plain values; any thread. JSON forms are written by delivery::encoded (sorted keys, compact,
// absent optionals left out); readers require every non-optional key with its JSON type, take
// an absent or null optional as absent, ignore unknown keys and throw JsonError.
namespace sorvanti::collection {

inline constexpr const char* lockName = "collection.lock";
inline constexpr const char* stateName = "state.json";
inline constexpr const char* pendingName = "pending.json";

// What an outbox belongs to: a device, server and anchor, a journal directory (its canonical
// path) and a lane.
struct CopyBinding {
    Identity identity;
    std::string source;
    std::string lane;

    bool operator==(const CopyBinding&) const = default;

    JsonValue json() const;
    static CopyBinding fromJson(const JsonObjectReader& object);
};

// The cursor: what the server durably holds of the journal.
struct CopyState {
    CopyBinding binding;
    // Lower-case UUID text naming the upload stream; fixed when the state is made.
    std::string streamID;
    // Digest of event 1's plain body when the state was made.
    std::string anchor;
    // Last sequence the server durably received; 0 before the first accepted batch.
    std::int64_t throughSequence = 0;
    // Digest of the plain body of the event at throughSequence; absent while it is 0.
    std::optional<std::string> boundarySHA256{};
    // The receipt of the last accepted batch.
    std::optional<JournalCollectionReceipt> receipt{};

    bool operator==(const CopyState&) const = default;

    JsonValue json() const;
    static CopyState fromJson(const JsonObjectReader& object);
};

// One batch: the events after afterSequence, as the journal reader gave them.
struct CopyPacket {
    std::int64_t schemaVersion = 1;
    std::string streamID;
    std::string anchor;
    std::string lane;
    std::int64_t afterSequence = 0;
    std::vector<JournalCopyRow> events{};

    bool operator==(const CopyPacket&) const = default;

    JsonValue json() const;
    static CopyPacket fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti::collection

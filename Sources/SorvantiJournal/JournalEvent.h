#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/Uuid.h"

// The vocabulary of the journal: the one record every writer stores, its validation and its
// JSON body. Every type here is a plain value; any thread may use it.
namespace sorvanti {

// Who owns a journal. Constructing one checks nothing; consumers apply `validID`.
struct JournalIdentity {
    std::string hotelID;
    std::string deviceID;

    // Something other than white space and line breaks remains after trimming, at most 128
    // UTF-8 bytes untrimmed, and no control or format character (Cc, Cf) anywhere. Invalid
    // UTF-8 is never valid.
    static bool validID(std::string_view text);

    friend bool operator==(const JournalIdentity&, const JournalIdentity&) = default;
};

enum class JournalEvidence { systemState, generatedAudio, observedOutput };

enum class JournalEventKind {
    runStarted,
    runEnded,
    trackStarted,
    trackEnded,
    outputInterrupted,
    outputRecovered,
    scheduleChanged,
    diagnostic,
    trackInterrupted,
    trackPaused,
    trackResumed,
};

enum class JournalLane { a, b };

enum class JournalTrackReason { replacement, readFailure, stop, chime };

// Text forms are the case names; reading one is an exact, case-sensitive match.
std::string_view toText(JournalEvidence value);
std::string_view toText(JournalEventKind value);
std::string_view toText(JournalLane value);
std::string_view toText(JournalTrackReason value);
std::optional<JournalEvidence> journalEvidenceFromText(std::string_view text);
std::optional<JournalEventKind> journalEventKindFromText(std::string_view text);
std::optional<JournalLane> journalLaneFromText(std::string_view text);
std::optional<JournalTrackReason> journalTrackReasonFromText(std::string_view text);

// Whether a reason (or its absence) fits the kind: trackInterrupted takes replacement,
// readFailure or stop; trackPaused and trackResumed take chime; every other kind none.
bool accepts(JournalEventKind kind, std::optional<JournalTrackReason> reason);

inline constexpr std::int64_t journalRecordedAtLimit = 4102444800000;  // 2100-01-01T00:00:00Z
inline constexpr std::int64_t journalFrameLimit = std::int64_t{1} << 62;
inline constexpr std::size_t journalMaximumBodyBytes = 8192;
inline constexpr std::size_t journalMaximumDetailBytes = 2048;

// One journal record. The constructor takes every field, unchecked.
struct JournalEvent {
    UUID id;
    JournalIdentity identity;
    UUID runID;
    JournalEventKind kind = JournalEventKind::diagnostic;
    JournalEvidence evidence = JournalEvidence::systemState;
    std::int64_t recordedAtUnixMilliseconds = 0;
    std::optional<std::int64_t> frame;
    std::optional<UUID> outputEpoch;
    std::optional<std::int64_t> observedThroughFrame;
    std::optional<JournalLane> lane;
    std::optional<std::string> assetID;
    std::string detail;
    std::optional<JournalTrackReason> trackReason;

    JournalEvent(UUID id, JournalIdentity identity, UUID runID, JournalEventKind kind,
                 JournalEvidence evidence, std::int64_t recordedAtUnixMilliseconds,
                 std::optional<std::int64_t> frame, std::optional<UUID> outputEpoch,
                 std::optional<JournalLane> lane, std::optional<std::string> assetID,
                 std::string detail, std::optional<std::int64_t> observedThroughFrame,
                 std::optional<JournalTrackReason> trackReason);

    // Throws JournalError(invalidEvent) unless every rule holds; changes nothing. Texts must
    // also be valid UTF-8, so that every stored body reads back.
    void validate() const;
    // Validates, then returns the compact JSON body with keys sorted by their bytes and absent
    // fields left out. Throws invalidEvent when invalid or longer than 8192 bytes.
    std::vector<std::uint8_t> encoded() const;
    // The length of `encoded()`, with the same failures (it encodes the whole body).
    std::int64_t encodedByteCount() const;
    // The reverse of `encoded`, without validation: keys in any order, unknown keys ignored,
    // a missing optional key or null is absent. Throws JsonError on malformed JSON (duplicate
    // keys and invalid UTF-8 included), a missing required key or a value of the wrong form
    // (wrongType for a UUID or enumeration text outside its set).
    static JournalEvent decode(std::span<const std::uint8_t> body);

    friend bool operator==(const JournalEvent&, const JournalEvent&) = default;
};

// The storage limits of one journal; the constructor throws invalidLimits for a value outside
// its range, so a limits value is always valid.
class JournalLimits {
public:
    // maximumEvents 1..1000000; maximumEncodedBytes 8192..1073741824; maximumDatabaseBytes
    // 65536..2147483648 and a multiple of 4096; reserveFreeBytes 0..2^62-1.
    JournalLimits(std::int64_t maximumEvents, std::int64_t maximumEncodedBytes,
                  std::int64_t maximumDatabaseBytes, std::int64_t reserveFreeBytes);

    std::int64_t maximumEvents() const noexcept { return maximumEvents_; }
    std::int64_t maximumEncodedBytes() const noexcept { return maximumEncodedBytes_; }
    std::int64_t maximumDatabaseBytes() const noexcept { return maximumDatabaseBytes_; }
    std::int64_t reserveFreeBytes() const noexcept { return reserveFreeBytes_; }

    friend bool operator==(const JournalLimits&, const JournalLimits&) = default;

private:
    std::int64_t maximumEvents_;
    std::int64_t maximumEncodedBytes_;
    std::int64_t maximumDatabaseBytes_;
    std::int64_t reserveFreeBytes_;
};

// The outcome of appending one event: `inserted` false when an identical event was stored.
struct JournalReceipt {
    std::int64_t sequence = 0;
    bool inserted = false;
    friend bool operator==(const JournalReceipt&, const JournalReceipt&) = default;
};

struct StoredJournalEvent {
    std::int64_t sequence = 0;
    JournalEvent event;
    bool acknowledged = false;
    friend bool operator==(const StoredJournalEvent&, const StoredJournalEvent&) = default;
};

struct JournalStatistics {
    std::int64_t count = 0;
    std::int64_t pending = 0;
    std::int64_t encodedBytes = 0;
    std::int64_t databaseBytes = 0;
    friend bool operator==(const JournalStatistics&, const JournalStatistics&) = default;
};

}  // namespace sorvanti

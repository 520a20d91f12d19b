#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

// Chime occurrences: one daily chime rule on one local day of the hotel (fixed UTC+09:00, no
// daylight saving), the key of the chime execution ledger. Every type here is a plain value;
// every operation is a pure function, safe from any thread.
namespace sorvanti {

// The error of occurrences and of the chime execution ledger. Cases without payload; the case
// name is the text callers report.
class ChimeLedgerError : public Error {
public:
    SORVANTI_ERROR_CASES(ChimeLedgerError, invalidOccurrence, identityConflict, unregistered,
                         executionUnknown, terminal, staleRevision, latePolicyRequired,
                         invalidTransition, invalidEvidence, capacityReached)
};

// The stable UUID of a text: the first 16 bytes of the SHA-256 of its UTF-8 bytes, with version
// nibble 8 and the RFC 4122 variant.
UUID stableID(std::string_view text);

// What to do when a chime is reserved after its fade start has passed.
enum class ChimeMissedPolicy { skip, playWhenRecovered };
// What to do with a chime whose execution cannot be established.
enum class ChimeInterruptedPolicy { skip, restartFromBeginning };

// Text forms are the case names; reading one is an exact, case-sensitive match.
std::string_view toText(ChimeMissedPolicy value);
std::string_view toText(ChimeInterruptedPolicy value);
std::optional<ChimeMissedPolicy> chimeMissedPolicyFromText(std::string_view text);
std::optional<ChimeInterruptedPolicy> chimeInterruptedPolicyFromText(std::string_view text);

// The audio output position on which a chime is (or was) to be played. Unchecked; the ledger
// checks a span against its occurrence.
struct ChimeOutputSpan {
    UUID epoch;                       // one continuous frame timeline of an output
    std::uint64_t generation = 0;     // the output's command generation
    std::int64_t fadeStartFrame = 0;  // where the background fade-out begins

    // {"epoch","fadeStartFrame","generation"}; decoding requires the three keys and ignores
    // others. Throws JsonError.
    JsonValue json() const;
    static ChimeOutputSpan fromJson(const JsonObjectReader& object);

    friend bool operator==(const ChimeOutputSpan&, const ChimeOutputSpan&) = default;
};

// One daily chime rule on one local day. Texts compare by their bytes (the identifiers hash the
// same bytes), so two occurrences are equal exactly when all nine fields are byte-for-byte equal.
struct ChimeOccurrence {
    static constexpr std::int64_t rate = 48000;  // frames per second of every frame count
    static constexpr std::int64_t maximumFadeFrames = 2880000;  // 60 s
    static constexpr std::int64_t dayFrames = 4147200000;       // 24 h

    std::string hotelID;
    UUID ruleID;
    std::string localDate;  // "YYYY-MM-DD", years 2000..2099, a real Gregorian day
    std::int64_t startsAtSecond = 0;
    std::string sourceSHA256;
    std::string pcmSHA256;
    std::int64_t fadeOutFrames = 0;
    std::int64_t clipFrames = 1;
    std::int64_t resumeFadeInFrames = 0;

    // Builds and validates; throws ChimeLedgerError invalidOccurrence.
    ChimeOccurrence(std::string hotelID, UUID ruleID, std::string localDate, std::int64_t startsAtSecond,
                    std::string sourceSHA256, std::string pcmSHA256, std::int64_t fadeOutFrames,
                    std::int64_t clipFrames, std::int64_t resumeFadeInFrames);

    // Throws invalidOccurrence unless every rule holds: a valid journal identifier as hotel,
    // a local date with a midnight, a start second in 0..86399, lowercase 64-digit hashes,
    // fades in 0..2880000, a clip of at least one frame and fades plus clip below one day.
    void validate() const;

    // Stable by hotel, rule and local date only (the other fields do not enter it).
    UUID id() const;
    // Wall-clock instants, Unix seconds; defined for valid occurrences only (they throw
    // invalidOccurrence when the local date has no midnight).
    WallInstant startsAt() const;
    WallInstant fadeStartsAt() const;    // startsAt minus the fade-out
    WallInstant resumesThrough() const;  // startsAt plus clip and resume fade-in

    // The "YYYY-MM-DD" text of the local day (UTC+09:00) that holds `instant`; days outside
    // 2000..2099 are named too, though no occurrence accepts them. Throws invalidOccurrence for an
    // instant that is not finite or lies beyond 10^11 s (some 3000 years) from 1970.
    static std::string localDateOf(WallInstant instant);

    // This rule's occurrences (this one with other local dates) whose interval [fade start,
    // resume end) meets the closed window [from, through], in ascending day order. The window
    // lies within 2000-01-01T00:00:00Z ..< 2100-01-01T00:00:00Z, is not reversed and spans at
    // most 48 hours; the day before and after it are examined too, so a window whose examined
    // days leave the years 2000..2099 fails. Throws invalidOccurrence, with no partial list.
    std::vector<ChimeOccurrence> occurrences(WallInstant from, WallInstant through) const;

    // The nine keys; `ruleID` as uppercase UUID text. Decoding requires the nine keys, ignores
    // others, accepts either letter case in `ruleID` and validates: JsonError for a malformed
    // document, invalidOccurrence for one that fails validation.
    JsonValue json() const;
    static ChimeOccurrence fromJson(const JsonObjectReader& object);

    friend bool operator==(const ChimeOccurrence&, const ChimeOccurrence&) = default;

private:
    // Local midnight (Unix seconds) of a "YYYY-MM-DD" text at UTC+09:00, none when the text is not
    // exactly that form of a real day in the years 2000..2099.
    static std::optional<std::int64_t> midnight(std::string_view localDate);
};

}  // namespace sorvanti

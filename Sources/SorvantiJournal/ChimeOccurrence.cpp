/*
 * Checks chime occurrences, works out their wall-clock instants, finds the ones that meet a time
 * window, and converts them to and from JSON. Construction and decoding both end in validate(),
 * but the fields stay public, so the window search validates again before relying on them. Days
 * are numbered in fixed UTC+09:00: an instant becomes a day index, the index becomes date text,
 * and midnight() turns that text back into Unix seconds. The fade and resume instants are offsets
 * from that midnight plus the start second.
 */
#include "SorvantiJournal/ChimeOccurrence.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiJournal/JournalJsonValues.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// The order must follow the enumerators, because toText indexes this table with the enum's value.
constexpr names::OrderedNames<2> missedTexts{"skip", "playWhenRecovered"};
constexpr names::OrderedNames<2> interruptedTexts{"skip", "restartFromBeginning"};

constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int64_t localOffsetSeconds = 32400;  // UTC+09:00
constexpr double earliestWindowSecond = 946684800.0;   // 2000-01-01T00:00:00Z
constexpr double windowSecondLimit = 4102444800.0;     // 2100-01-01T00:00:00Z
constexpr double longestWindowSeconds = 172800.0;      // 48 h

// Being noreturn lets callers dereference an optional right after their check.
[[noreturn]] void invalidOccurrence() {
    throw ChimeLedgerError(ChimeLedgerError::Case::invalidOccurrence);
}

// Uppercase digits are refused so that a digest has one spelling; equality compares bytes.
bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers check the digits first and pass at most four, so the value cannot overflow: "2025" runs
// 2, 20, 202, 2025.
int decimal(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Days since 1970-01-01 of the local day holding the instant (finite, in range).
std::int64_t localDayIndex(WallInstant instant) {
    // floor, not truncation, keeps instants before the local epoch on the right day: -32401 gives
    // -1/86400 and so day -1, where truncation would give day 0.
    return static_cast<std::int64_t>(std::floor((instant + static_cast<double>(localOffsetSeconds)) /
                                                static_cast<double>(secondsPerDay)));
}

std::string localDateText(std::int64_t dayIndex) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{dayIndex}}};
    // At the 1e11 s bound of localDateOf years reach about 5138, or about -1199 with a sign, so
    // the text fits with room to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

}  // namespace

UUID stableID(std::string_view text) { return UUID::derived(text); }

std::string ChimeOccurrence::localDateOf(WallInstant instant) {
    // The bound keeps the calendar's year arithmetic in range.
    if (!std::isfinite(instant) || std::fabs(instant) > 1e11) {
        throw ChimeLedgerError(ChimeLedgerError::Case::invalidOccurrence);
    }
    return localDateText(localDayIndex(instant));
}

std::string_view toText(ChimeMissedPolicy value) { return missedTexts.at(static_cast<std::size_t>(value)); }
std::string_view toText(ChimeInterruptedPolicy value) {
    return interruptedTexts.at(static_cast<std::size_t>(value));
}
std::optional<ChimeMissedPolicy> chimeMissedPolicyFromText(std::string_view text) {
    return names::caseNamed<ChimeMissedPolicy>(missedTexts, text);
}
std::optional<ChimeInterruptedPolicy> chimeInterruptedPolicyFromText(std::string_view text) {
    return names::caseNamed<ChimeInterruptedPolicy>(interruptedTexts, text);
}

JsonValue ChimeOutputSpan::json() const {
    JsonValue object = JsonValue::object();
    object["epoch"] = epoch.uppercaseString();
    object["generation"] = generation;
    object["fadeStartFrame"] = fadeStartFrame;
    return object;
}

ChimeOutputSpan ChimeOutputSpan::fromJson(const JsonObjectReader& object) {
    return ChimeOutputSpan{uuidValue(object, "epoch"), object.uint64("generation"), object.int64("fadeStartFrame")};
}

ChimeOccurrence::ChimeOccurrence(std::string hotelID, UUID ruleID, std::string localDate,
                                 std::int64_t startsAtSecond, std::string sourceSHA256, std::string pcmSHA256,
                                 std::int64_t fadeOutFrames, std::int64_t clipFrames,
                                 std::int64_t resumeFadeInFrames)
    : hotelID(std::move(hotelID)),
      ruleID(ruleID),
      localDate(std::move(localDate)),
      startsAtSecond(startsAtSecond),
      sourceSHA256(std::move(sourceSHA256)),
      pcmSHA256(std::move(pcmSHA256)),
      fadeOutFrames(fadeOutFrames),
      clipFrames(clipFrames),
      resumeFadeInFrames(resumeFadeInFrames) {
    // Runs after all members are set, so a throw here means no invalid object is ever handed out.
    // Later changes to the public fields go unchecked until validate() is called again.
    validate();
}

std::optional<std::int64_t> ChimeOccurrence::midnight(std::string_view localDate) {
    // The whole text, no line break after it: "2025-01-02\n" is not a date.
    if (localDate.size() != 10 || localDate[0] != '2' || localDate[1] != '0' || localDate[4] != '-' ||
        localDate[7] != '-') {
        return std::nullopt;
    }
    // Positions 0 and 1 are already fixed as "20", which is what limits the years to 2000..2099.
    // The digits must be checked before decimal() reads them.
    for (std::size_t index : {2, 3, 5, 6, 8, 9}) {
        if (!isDigit(localDate[index])) return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{decimal(localDate.substr(0, 4))},
                                           std::chrono::month{static_cast<unsigned>(decimal(localDate.substr(5, 2)))},
                                           std::chrono::day{static_cast<unsigned>(decimal(localDate.substr(8, 2)))}};
    // ok() refuses the days a lenient calendar would roll over (2025-02-30, 2025-13-01).
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // Local midnight comes nine hours before UTC midnight: 2000-01-01 is day 10957, so 946684800 -
    // 32400 = 946652400.
    return days * secondsPerDay - localOffsetSeconds;
}

void ChimeOccurrence::validate() const {
    if (!JournalIdentity::validID(hotelID)) invalidOccurrence();
    if (!midnight(localDate)) invalidOccurrence();
    if (startsAtSecond < 0 || startsAtSecond >= secondsPerDay) invalidOccurrence();
    if (!isLowerHexDigest(sourceSHA256) || !isLowerHexDigest(pcmSHA256)) invalidOccurrence();
    if (fadeOutFrames < 0 || fadeOutFrames > maximumFadeFrames) invalidOccurrence();
    if (resumeFadeInFrames < 0 || resumeFadeInFrames > maximumFadeFrames) invalidOccurrence();
    // A clip of exactly dayFrames passes this line but fails the sum check below, even with both
    // fades at zero.
    if (clipFrames < 1 || clipFrames > dayFrames) invalidOccurrence();
    // The three are bounded above, so the sum cannot overflow.
    if (fadeOutFrames + resumeFadeInFrames + clipFrames >= dayFrames) invalidOccurrence();
}

UUID ChimeOccurrence::id() const {
    // The zero bytes mark the field boundaries. They are pushed as characters because appending
    // the literal "\0" would add nothing. Changing the leading text, the field order or the UUID's
    // letter case would give every occurrence a new id.
    std::string key = "occurrence-v1";
    key.push_back('\0');
    key += hotelID;
    key.push_back('\0');
    key += ruleID.uppercaseString();
    key.push_back('\0');
    key += localDate;
    return stableID(key);
}

WallInstant ChimeOccurrence::startsAt() const {
    const auto start = midnight(localDate);
    if (!start) invalidOccurrence();
    return static_cast<double>(*start) + static_cast<double>(startsAtSecond);
}

WallInstant ChimeOccurrence::fadeStartsAt() const {
    // The negative divisor turns the fade length into a step back in time: 96000 frames give -2,
    // two seconds before the start.
    return startsAt() + static_cast<double>(fadeOutFrames) / -static_cast<double>(rate);
}

WallInstant ChimeOccurrence::resumesThrough() const {
    // The frames are added as integers before the one division: 480000 + 96000 frames end 12 s
    // after the start.
    return startsAt() + static_cast<double>(clipFrames + resumeFadeInFrames) / static_cast<double>(rate);
}

std::vector<ChimeOccurrence> ChimeOccurrence::occurrences(WallInstant from, WallInstant through) const {
    validate();
    const auto inRange = [](WallInstant t) {
        return std::isfinite(t) && t >= earliestWindowSecond && t < windowSecondLimit;
    };
    if (!inRange(from) || !inRange(through) || through < from || through - from > longestWindowSeconds) {
        invalidOccurrence();
    }
    std::vector<ChimeOccurrence> result;
    // One extra day on each side is enough. A fade-out lasts at most 60 s, so only the next day's
    // chime can begin fading inside the window, and fades plus clip stay below 24 h, so nothing
    // from two days earlier can reach it. A 48 h window touches three local days, so at most five
    // are examined.
    const std::int64_t last = localDayIndex(through) + 1;
    for (std::int64_t day = localDayIndex(from) - 1; day <= last; ++day) {
        ChimeOccurrence candidate = *this;
        candidate.localDate = localDateText(day);
        // Refuses dates outside 2000..2099 and drops the whole list. A window starting at
        // 2000-01-01T00:00:00Z fails here, because the day before it is 1999-12-31.
        candidate.validate();
        // The start of the interval counts and its end does not: a chime occupying 10 to 22 meets
        // the window [0, 10] but not [22, 30].
        if (through >= candidate.fadeStartsAt() && candidate.resumesThrough() > from) {
            result.push_back(std::move(candidate));
        }
    }
    return result;
}

JsonValue ChimeOccurrence::json() const {
    JsonValue object = JsonValue::object();
    object["hotelID"] = hotelID;
    object["ruleID"] = ruleID.uppercaseString();
    object["localDate"] = localDate;
    object["startsAtSecond"] = startsAtSecond;
    object["sourceSHA256"] = sourceSHA256;
    object["pcmSHA256"] = pcmSHA256;
    object["fadeOutFrames"] = fadeOutFrames;
    object["clipFrames"] = clipFrames;
    object["resumeFadeInFrames"] = resumeFadeInFrames;
    return object;
}

ChimeOccurrence ChimeOccurrence::fromJson(const JsonObjectReader& object) {
    // Neighbouring arguments share types, so swapping the two hashes or two frame counts would
    // still compile. The arguments are evaluated in no fixed order, so with several bad keys the
    // one reported may vary.
    return ChimeOccurrence(object.string("hotelID"), uuidValue(object, "ruleID"), object.string("localDate"), object.int64("startsAtSecond"),
                           object.string("sourceSHA256"), object.string("pcmSHA256"), object.int64("fadeOutFrames"),
                           object.int64("clipFrames"), object.int64("resumeFadeInFrames"));
}

}  // namespace sorvanti

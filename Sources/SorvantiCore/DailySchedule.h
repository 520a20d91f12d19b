#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Refusals of schedule values. Payloads: invalidTime the text as given, invalidTimeZone the
// identifier, duplicateTime the repeated start time's text form; the others none.
class ScheduleError : public Error {
    SORVANTI_ERROR_CASES(ScheduleError, invalidTime, invalidTimeZone, duplicateTime, noEntries,
                         emptyPlaylistID)
};

// A time of day to the minute, 0...1439 minutes since midnight.
class TimeOfDay {
public:
    // Parses exactly "HH:MM" (ASCII digits, hours 00...23, minutes 00...59). Throws
    // ScheduleError invalidTime carrying `text` unchanged.
    explicit TimeOfDay(std::string_view text);

    std::int64_t minutesSinceMidnight() const { return minutes_; }
    // "HH:MM".
    std::string description() const;

    // The JSON form is the text form as one string. Reading throws JsonError for anything but
    // a string and ScheduleError invalidTime for a string that does not parse.
    JsonValue toJson() const { return description(); }
    static TimeOfDay fromJson(const JsonValueReader& reader);

    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
    friend std::strong_ordering operator<=>(const TimeOfDay&, const TimeOfDay&) = default;

private:
    std::int64_t minutes_;
};

// One slot of a daily schedule: the playlist that starts at a time of day. No checks; the
// identifier is kept exactly as given.
struct ScheduleEntry {
    TimeOfDay startsAt;
    std::string playlistID;

    ScheduleEntry(TimeOfDay startsAt, std::string playlistID)
        : startsAt(startsAt), playlistID(std::move(playlistID)) {}

    // {"playlistID": ..., "startsAt": "HH:MM"}. Reading requires both keys, ignores others and
    // throws JsonError or ScheduleError (a bad time).
    JsonValue toJson() const;
    static ScheduleEntry fromJson(const JsonObjectReader& reader);

    friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

// Which playlist one lane plays at each local time of day in one zone; the same list repeats
// every local day and the last entry runs on past midnight. A value that exists always has a
// zone that resolves, at least one entry, entries sorted by start with distinct start minutes,
// and no blank playlist identifier.
class DailySchedule {
public:
    // Validates in this order and sorts the entries by start time. Throws ScheduleError:
    // invalidTimeZone (the identifier does not resolve; checked first), noEntries,
    // emptyPlaylistID (blank after trimming white space and line breaks; the stored identifier
    // keeps its spaces), duplicateTime (two entries at one minute, whatever their playlists).
    DailySchedule(std::string timeZoneIdentifier, std::vector<ScheduleEntry> entries);

    const std::string& timeZoneIdentifier() const { return timeZoneIdentifier_; }
    // Sorted by start time.
    const std::vector<ScheduleEntry>& entries() const { return entries_; }

    // The entry in effect at an instant: the last one starting at or before the local minute
    // (seconds ignored), else the last entry, still playing from the previous local day. An
    // instant that is not finite is taken as 1970-01-01T00:00:00Z, and one far outside the
    // calendar is clamped to about ±34000 years; this never fails.
    const ScheduleEntry& entry(WallInstant at) const;

    // {"entries": [...sorted...], "timeZoneIdentifier": ...}. Reading requires both keys,
    // ignores others, then runs the constructor: throws JsonError or ScheduleError unchanged.
    JsonValue toJson() const;
    static DailySchedule fromJson(const JsonObjectReader& reader);

    friend bool operator==(const DailySchedule& lhs, const DailySchedule& rhs) {
        return lhs.timeZoneIdentifier_ == rhs.timeZoneIdentifier_ && lhs.entries_ == rhs.entries_;
    }

private:
    std::string timeZoneIdentifier_;
    std::vector<ScheduleEntry> entries_;
};

}  // namespace sorvanti

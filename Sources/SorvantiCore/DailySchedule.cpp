/*
 * Parses times of day, validates and sorts a day's entries, and finds the entry in effect at an
 * instant. The constructor does the checking once, and the lookup depends on its results: a zone
 * that resolves, at least one entry and ascending start times. JSON reading goes through the same
 * constructors, so stored schedules meet the same rules as those built in code.
 */
#include "SorvantiCore/DailySchedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "SorvantiCore/ScheduleTimeZone.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// About ±34000 years: far beyond any schedule, well inside the calendar's reach.
constexpr double instantLimit = 1.0e12;

}  // namespace

TimeOfDay::TimeOfDay(std::string_view text) {
    auto fail = [&] { return ScheduleError(ScheduleError::Case::invalidTime, std::string(text)); };
    // The length test comes first because the indexes below need all five characters.
    if (text.size() != 5 || text[2] != ':') throw fail();
    if (!isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[3]) || !isDigit(text[4])) throw fail();
    std::int64_t hours = (text[0] - '0') * 10 + (text[1] - '0');
    std::int64_t minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) throw fail();
    // "07:45" becomes 7 * 60 + 45 = 465.
    minutes_ = hours * 60 + minutes;
}

std::string TimeOfDay::description() const {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", static_cast<int>(minutes_ / 60),
                  static_cast<int>(minutes_ % 60));
    return buffer;
}

TimeOfDay TimeOfDay::fromJson(const JsonValueReader& reader) { return TimeOfDay(reader.string()); }

JsonValue ScheduleEntry::toJson() const {
    JsonValue object = JsonValue::object();
    object["startsAt"] = startsAt.toJson();
    object["playlistID"] = playlistID;
    return object;
}

ScheduleEntry ScheduleEntry::fromJson(const JsonObjectReader& reader) {
    TimeOfDay startsAt = TimeOfDay::fromJson(reader.value("startsAt"));
    return ScheduleEntry(startsAt, reader.string("playlistID"));
}

DailySchedule::DailySchedule(std::string timeZoneIdentifier, std::vector<ScheduleEntry> entries) {
    if (!ScheduleTimeZone::locate(timeZoneIdentifier)) {
        throw ScheduleError(ScheduleError::Case::invalidTimeZone, timeZoneIdentifier);
    }
    if (entries.empty()) throw ScheduleError(ScheduleError::Case::noEntries);
    for (const ScheduleEntry& entry : entries) {
        if (text::isBlank(entry.playlistID)) throw ScheduleError(ScheduleError::Case::emptyPlaylistID);
    }
    // Sorting puts equal start times side by side, so the duplicate test below needs to compare
    // neighbours only.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScheduleEntry& x, const ScheduleEntry& y) { return x.startsAt < y.startsAt; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i - 1].startsAt == entries[i].startsAt) {
            throw ScheduleError(ScheduleError::Case::duplicateTime, entries[i].startsAt.description());
        }
    }
    // Stored only after every check has passed; the error above still needed the identifier.
    timeZoneIdentifier_ = std::move(timeZoneIdentifier);
    entries_ = std::move(entries);
}

// The reference points into this schedule's own list, so it must not be used after the schedule is
// destroyed or assigned to.
const ScheduleEntry& DailySchedule::entry(WallInstant at) const {
    // NaN and infinities are replaced before the clamp, and the clamp comes before the cast,
    // because converting a double outside the integer's range is undefined. The floor then puts
    // -0.5 in second -1, not 0.
    double clamped = std::isfinite(at) ? std::clamp(at, -instantLimit, instantLimit) : 0.0;
    auto seconds = static_cast<std::int64_t>(std::floor(clamped));
    // The constructor proved that the zone resolves.
    ScheduleTimeZone zone = *ScheduleTimeZone::locate(timeZoneIdentifier_);
    std::int64_t minute = zone.localSecondOfDay(seconds) / 60;
    // Starts from the last entry to cover the time before the day's first start. With entries at
    // 07:00 and 22:00, 06:30 is minute 390, the first candidate at 420 ends the loop and 22:00
    // stands; at 07:00:59 the minute is 420 and 07:00 is chosen. Stopping early is correct only
    // because the entries are sorted.
    const ScheduleEntry* found = &entries_.back();
    for (const ScheduleEntry& candidate : entries_) {
        if (candidate.startsAt.minutesSinceMidnight() > minute) break;
        found = &candidate;
    }
    return *found;
}

JsonValue DailySchedule::toJson() const {
    JsonValue object = JsonValue::object();
    object["timeZoneIdentifier"] = timeZoneIdentifier_;
    JsonValue list = JsonValue::array();
    for (const ScheduleEntry& entry : entries_) list.push_back(entry.toJson());
    object["entries"] = std::move(list);
    return object;
}

DailySchedule DailySchedule::fromJson(const JsonObjectReader& reader) {
    std::string zone = reader.string("timeZoneIdentifier");
    std::vector<ScheduleEntry> entries;
    for (const JsonValueReader& element : reader.array("entries")) {
        entries.push_back(ScheduleEntry::fromJson(element.object()));
    }
    return DailySchedule(std::move(zone), std::move(entries));
}

}  // namespace sorvanti

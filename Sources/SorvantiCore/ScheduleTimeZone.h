#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace sorvanti {

// A zone of the system's IANA time-zone database (the one wrapper of date/tz), with the local
// calendar operations schedules need. Times are whole Unix seconds; local days are counted as
// days since 1970-01-01 of the proleptic Gregorian calendar. A plain value: the database lives
// for the whole process and any thread may use it.
class ScheduleTimeZone {
public:
    // The zone named by `identifier`, or nullopt when the database does not know it.
    static std::optional<ScheduleTimeZone> locate(std::string_view identifier);

    // The local day and the local second of that day (0...86399) at an instant.
    std::int64_t localDay(std::int64_t unixSeconds) const;
    std::int64_t localSecondOfDay(std::int64_t unixSeconds) const;

    // The first instant of a local day (its midnight, or the first instant after a gap that
    // swallows midnight).
    std::int64_t startOfDay(std::int64_t localDay) const;

    // The instant at which local time reads `secondOfDay` on `localDay`; for a repeated local
    // time its first occurrence; nullopt when that local time does not exist on that day.
    std::optional<std::int64_t> instant(std::int64_t localDay, std::int64_t secondOfDay) const;

    // The offset from UTC in seconds at an instant.
    std::int64_t offsetSeconds(std::int64_t unixSeconds) const;

    // True when the offset from UTC or the daylight-saving state changes at an instant t with
    // after < t < before.
    bool changesBetween(std::int64_t after, std::int64_t before) const;

private:
    explicit ScheduleTimeZone(const date::time_zone* zone) : zone_(zone) {}
    const date::time_zone* zone_;
};

}  // namespace sorvanti

/*
 * Does calendar arithmetic in a zone's local time on plain counts of seconds. Reading an instant
 * shifts it to local time and splits the count into day and second of day. The opposite direction
 * asks the zone how a local time maps and subtracts the offset that applied. Offset changes are
 * found by walking the zone's periods one after another.
 */
#include "SorvantiCore/ScheduleTimeZone.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <date/tz.h>

namespace sorvanti {

namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = date::sys_time<Seconds>;
using LocalSeconds = date::local_time<Seconds>;

constexpr std::int64_t secondsPerDay = 86400;

// Rounds toward negative infinity, where plain division rounds toward zero, so local times before
// 1970 land on the right day: a count of -1 gives day -1, second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::optional<ScheduleTimeZone> ScheduleTimeZone::locate(std::string_view identifier) {
    try {
        return ScheduleTimeZone(date::locate_zone(std::string(identifier)));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::int64_t ScheduleTimeZone::localDay(std::int64_t unixSeconds) const {
    LocalSeconds local = zone_->to_local(SysSeconds(Seconds(unixSeconds)));
    return floorDiv(local.time_since_epoch().count(), secondsPerDay);
}

std::int64_t ScheduleTimeZone::localSecondOfDay(std::int64_t unixSeconds) const {
    LocalSeconds local = zone_->to_local(SysSeconds(Seconds(unixSeconds)));
    std::int64_t count = local.time_since_epoch().count();
    return count - floorDiv(count, secondsPerDay) * secondsPerDay;
}

std::int64_t ScheduleTimeZone::startOfDay(std::int64_t localDay) const {
    LocalSeconds midnight{Seconds(localDay * secondsPerDay)};
    date::local_info info = zone_->get_info(midnight);
    switch (info.result) {
        case date::local_info::unique:
            return (midnight - info.first.offset).time_since_epoch().count();
        case date::local_info::ambiguous:
            // At a repeated midnight `first` is the period before the change, whose larger offset
            // gives the earlier of the two instants.
            return (midnight - info.first.offset).time_since_epoch().count();
        case date::local_info::nonexistent:
        default:
            // The gap ends where the second period begins: the day's first instant.
            return info.second.begin.time_since_epoch().count();
    }
}

std::optional<std::int64_t> ScheduleTimeZone::instant(std::int64_t localDay, std::int64_t secondOfDay) const {
    LocalSeconds local{Seconds(localDay * secondsPerDay + secondOfDay)};
    date::local_info info = zone_->get_info(local);
    // A day whose clocks jump from 02:00 to 03:00 has no 02:30, so that time gives nullopt.
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    return (local - info.first.offset).time_since_epoch().count();
}

std::int64_t ScheduleTimeZone::offsetSeconds(std::int64_t unixSeconds) const {
    return zone_->get_info(SysSeconds(Seconds(unixSeconds))).offset.count();
}

bool ScheduleTimeZone::changesBetween(std::int64_t after, std::int64_t before) const {
    // Periods may also end where only the abbreviation changes; those are not transitions.
    date::sys_info info = zone_->get_info(SysSeconds(Seconds(after)));
    // A period's end is the first instant of the next one, so the strict comparison leaves out a
    // change exactly at `before`.
    while (info.end.time_since_epoch().count() < before) {
        date::sys_info next = zone_->get_info(info.end);
        if (next.offset != info.offset || next.save != info.save) return true;
        // Stops when a period reaches no further than the last, since the walk could then go on
        // forever.
        if (next.end <= info.end) return false;
        info = next;
    }
    return false;
}

}  // namespace sorvanti

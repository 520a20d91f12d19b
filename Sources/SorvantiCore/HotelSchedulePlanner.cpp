/*
 * Works out which playlist each lane plays at an instant and which switches follow within a
 * window. window() widens the span to whole local days, refuses days on which the zone's offset
 * changes, then walks each lane's entries day by day and keeps the switches inside the window.
 * Each kept switch gets its id from changeID(), which hashes its content, so planning the same
 * content again yields the same ids.
 */
#include "SorvantiCore/HotelSchedulePlanner.h"

#include <algorithm>
#include <cmath>

#include "SorvantiCore/ScheduleTimeZone.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

constexpr double latestInstant = 4102444800.0;  // 2100-01-01T00:00:00Z
constexpr double longestWindow = 86400.0;

// The length counts bytes and is tested first, so overlong input is refused before its text is
// scanned.
bool validIdentity(const std::string& value) {
    return value.size() <= 128 && text::isValidUTF8(value) && !text::isBlank(value);
}

bool validInstant(WallInstant value) { return std::isfinite(value) && value >= 0 && value < latestInstant; }

}  // namespace

HotelSchedulePlanner::HotelSchedulePlanner(std::string hotelID, std::string revision, DailySchedule a,
                                           std::optional<DailySchedule> b)
    : hotelID_(std::move(hotelID)), revision_(std::move(revision)), a_(std::move(a)), b_(std::move(b)) {
    if (!validIdentity(hotelID_) || !validIdentity(revision_)) {
        throw HotelScheduleError(HotelScheduleError::Case::invalidIdentity);
    }
    // window() resolves lane A's zone alone and applies it to both lanes, so the lanes must agree.
    if (b_ && b_->timeZoneIdentifier() != a_.timeZoneIdentifier()) {
        throw HotelScheduleError(HotelScheduleError::Case::differentTimeZones);
    }
}

std::string HotelSchedulePlanner::changeID(const std::string& hotelID, const std::string& revision,
                                           const std::string& timeZoneIdentifier, PlaybackSource source,
                                           std::int64_t unixSeconds, const std::string& playlistID) {
    // An array keeps the field boundaries, so "ab", "c" and "a", "bc" hash differently. Changing
    // the order, the number format or the JSON style changes every id.
    JsonValue fields = JsonValue::array();
    fields.push_back(hotelID);
    fields.push_back(revision);
    fields.push_back(timeZoneIdentifier);
    fields.push_back(source == PlaybackSource::a ? "A" : "B");
    fields.push_back(std::to_string(unixSeconds));
    fields.push_back(playlistID);
    return "schedule-" + Sha256::hex(writeJson(fields, JsonStyle::compact, JsonSlashes::escaped));
}

HotelScheduleWindow HotelSchedulePlanner::window(WallInstant from, WallInstant through) const {
    using C = HotelScheduleError::Case;
    if (!validInstant(from) || !validInstant(through) || !(through > from) || through - from > longestWindow) {
        throw HotelScheduleError(C::invalidWindow);
    }
    // The constructor of the schedule proved that the zone resolves.
    const ScheduleTimeZone zone = *ScheduleTimeZone::locate(a_.timeZoneIdentifier());
    // Fractions are floored because the zone works in whole seconds.
    const std::int64_t firstDay = zone.localDay(static_cast<std::int64_t>(std::floor(from)));
    const std::int64_t lastDay = zone.localDay(static_cast<std::int64_t>(std::floor(through)));
    const std::int64_t dayStart = zone.startOfDay(firstDay);
    // The exclusive end of the last local day touched. A window from 22:00 to 02:00 touches two
    // days, so both are examined in full.
    const std::int64_t afterEnd = zone.startOfDay(lastDay + 1);
    if (afterEnd <= dayStart) throw HotelScheduleError(C::invalidWindow);

    // Whole local days must be free of offset changes, wherever in the day the change lies.
    if (zone.offsetSeconds(dayStart) != zone.offsetSeconds(afterEnd - 1) ||
        zone.changesBetween(dayStart - 1, afterEnd)) {
        throw HotelScheduleError(C::timeZoneTransitionNeedsPolicy);
    }

    struct Lane {
        const DailySchedule* schedule;
        PlaybackSource source;
    };
    std::vector<Lane> lanes{{&a_, PlaybackSource::a}};
    if (b_) lanes.push_back({&*b_, PlaybackSource::b});

    std::vector<HotelScheduleChange> changes;
    for (std::int64_t day = firstDay; day <= lastDay; ++day) {
        for (const Lane& lane : lanes) {
            const std::vector<ScheduleEntry>& entries = lane.schedule->entries();
            const std::size_t count = entries.size();
            for (std::size_t k = 0; k < count; ++k) {
                const ScheduleEntry& entry = entries[k];
                // An entry that repeats its predecessor's playlist is no switch. The first entry
                // is compared with the last, since the schedule wraps at midnight: with 3 entries,
                // k = 0 looks at index 2. A lone entry meets itself and yields no change.
                if (entries[(k + count - 1) % count].playlistID == entry.playlistID) continue;
                std::optional<std::int64_t> instant = zone.instant(day, entry.startsAt.minutesSinceMidnight() * 60);
                // The instant must map back to the same local day. This is tested before the
                // window filter, so an entry outside the window can also end the call.
                if (!instant || zone.localDay(*instant) != day) throw HotelScheduleError(C::unrepresentableTime);
                const auto date = static_cast<WallInstant>(*instant);
                // A switch exactly at `from` is left out, as window.initial answers for that
                // instant; one exactly at `through` is kept.
                if (from < date && date <= through) {
                    if (changes.size() >= maximumChanges) throw HotelScheduleError(C::tooManyChanges);
                    changes.push_back({changeID(hotelID_, revision_, a_.timeZoneIdentifier(), lane.source, *instant,
                                                entry.playlistID),
                                       date, lane.source, entry.playlistID});
                }
            }
        }
    }
    // The loop finishes lane A's day before lane B's, so an evening switch of A can precede a
    // morning switch of B until sorted.
    std::stable_sort(changes.begin(), changes.end(), [](const HotelScheduleChange& x, const HotelScheduleChange& y) {
        if (x.date == y.date) return x.source == PlaybackSource::a && y.source == PlaybackSource::b;
        return x.date < y.date;
    });

    HotelScheduleWindow window;
    window.startsAt = from;
    window.endsAt = through;
    window.initial.a = a_.entry(from).playlistID;
    if (b_) window.initial.b = b_->entry(from).playlistID;
    window.changes = std::move(changes);
    return window;
}

}  // namespace sorvanti

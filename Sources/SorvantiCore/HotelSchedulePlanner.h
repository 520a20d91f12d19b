#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiCore/DailySchedule.h"
#include "SorvantiCore/PlaybackRoute.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Refusals of the schedule planner; no payloads.
class HotelScheduleError : public Error {
    SORVANTI_ERROR_CASES(HotelScheduleError, invalidIdentity, invalidWindow, differentTimeZones, tooManyChanges,
                         timeZoneTransitionNeedsPolicy, unrepresentableTime)
};

// The playlists in effect at one instant; `b` is absent without lane B.
struct HotelPlaylistSelection {
    std::string a;
    std::optional<std::string> b;
    friend bool operator==(const HotelPlaylistSelection&, const HotelPlaylistSelection&) = default;
};

// One lane switching playlist. `id` is "schedule-" and 64 lower-case hexadecimal digits, the
// same for the same change on every run and device with the same content.
struct HotelScheduleChange {
    std::string id;
    WallInstant date = 0;
    PlaybackSource source = PlaybackSource::a;
    std::string playlistID;
    friend bool operator==(const HotelScheduleChange&, const HotelScheduleChange&) = default;
};

// The answer for the window (startsAt, endsAt]: the selection at startsAt and the changes after
// it, ordered by date, lane A before lane B at one instant.
struct HotelScheduleWindow {
    WallInstant startsAt = 0;
    WallInstant endsAt = 0;
    HotelPlaylistSelection initial;
    std::vector<HotelScheduleChange> changes;
    friend bool operator==(const HotelScheduleWindow&, const HotelScheduleWindow&) = default;
};

// One hotel's programme identity and the daily schedules of lane A and optional lane B in one
// zone, answering which playlists play over a window of at most one day. An immutable value;
// any thread may use it.
class HotelSchedulePlanner {
public:
    static constexpr std::size_t maximumChanges = 1024;

    // Throws HotelScheduleError: invalidIdentity (hotelID, then revision, blank after trimming
    // white space and line breaks, longer than 128 UTF-8 bytes, or not UTF-8 at all: the
    // identifier is hashed as text), differentTimeZones (lane B names another zone identifier
    // text than lane A). Identifiers are stored untrimmed.
    HotelSchedulePlanner(std::string hotelID, std::string revision, DailySchedule a,
                         std::optional<DailySchedule> b = std::nullopt);

    const std::string& hotelID() const { return hotelID_; }
    const std::string& revision() const { return revision_; }
    const DailySchedule& a() const { return a_; }
    const std::optional<DailySchedule>& b() const { return b_; }

    // The selection at `from` and every change in (from, through]. Throws HotelScheduleError:
    // invalidWindow (an instant not finite or outside [1970-01-01, 2100-01-01), `through` not
    // after `from`, or more than 86400 s apart), timeZoneTransitionNeedsPolicy (the zone's
    // offset changes on any local day the window touches, even outside the window itself),
    // unrepresentableTime, tooManyChanges (more than 1024). A playlist identifier that is not
    // UTF-8 cannot be hashed: JsonError invalidUTF8 passes through.
    HotelScheduleWindow window(WallInstant from, WallInstant through) const;

    // The change identifier: "schedule-" + lower-case hex SHA-256 of the compact JSON array
    // [hotelID, revision, zone, "A"|"B", whole seconds, playlistID] with slashes escaped.
    static std::string changeID(const std::string& hotelID, const std::string& revision,
                                const std::string& timeZoneIdentifier, PlaybackSource source,
                                std::int64_t unixSeconds, const std::string& playlistID);

private:
    std::string hotelID_;
    std::string revision_;
    DailySchedule a_;
    std::optional<DailySchedule> b_;
};

}  // namespace sorvanti

/*
 * Turns a clock observation, a daily schedule and a list of chime requests into a draft that gives
 * each playlist change and chime either frames or a reason for holding it. Bounds and request
 * checks come first, then the schedule window, then the clock step that keeps or rebuilds the
 * mapping. Instants are converted to frames last, because position() needs that mapping. No state
 * is stored between drafts, so continuity rests on the mapping the caller hands back in.
 */
#include "SorvantiCore/HotelPlaybackReplanner.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "SorvantiCore/PlaybackFrameTime.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

using R = HotelReplanReviewReason;
using E = HotelReplanError;

constexpr double latestInstant = 4102444800.0;  // 2100-01-01T00:00:00Z

// A frame, or the reason an instant cannot be placed.
struct Position {
    // Empty when the instant could not be placed. The reason means something only in that case;
    // beside a frame it is filler.
    std::optional<std::int64_t> frame;
    R reason = R::alreadyPrepared;
};

// Clock errors that concern just this one instant become a reason, so a single unplaceable item
// does not end the whole draft.
Position position(const PlaybackClockMapping& mapping, const PlaybackClockObservation& current,
                  std::int64_t timelineEnd, WallInstant instant) {
    try {
        std::int64_t frame = mapping.frame(instant, current.frame(), current);
        if (frame < timelineEnd) return {frame, R::alreadyPrepared};
        return {std::nullopt, R::outsideAudioTimeline};
    } catch (const PlaybackClockError& error) {
        switch (error.errorCase()) {
            case PlaybackClockError::Case::eventBeforeAnchor:
            case PlaybackClockError::Case::alreadyPrepared:
                return {std::nullopt, R::alreadyPrepared};
            case PlaybackClockError::Case::horizonExceeded:
                return {std::nullopt, R::outsideAudioTimeline};
            default:
                // The remaining clock errors are not about where this instant falls, so they leave
                // the draft unchanged.
                throw;
        }
    }
}

}  // namespace

// The trial mapping built in the body is discarded. If its constructor throws, no planner comes
// into being, so draft() never meets settings the mapping would refuse.
HotelPlaybackReplanner::HotelPlaybackReplanner(HotelSchedulePlanner schedule, std::int64_t sampleRate,
                                               double wallTolerance, double audioTolerance)
    : schedule_(std::move(schedule)), sampleRate_(sampleRate), wallTolerance_(wallTolerance),
      audioTolerance_(audioTolerance) {
    // The mapping's own checks decide which settings are acceptable.
    PlaybackClockMapping(PlaybackClockObservation(0, 0, 0, UUID::random()), sampleRate, wallTolerance, audioTolerance);
}

HotelPlaybackReplanDraft HotelPlaybackReplanner::draft(const PlaybackClockObservation& current,
                                                       const std::optional<PlaybackClockMapping>& previous,
                                                       std::int64_t firstUnpreparedFrame, WallInstant through,
                                                       const std::vector<ChimeReplanRequest>& chimes) const {
    const std::int64_t timelineEnd = sampleRate_ * playbackPlanningDaySeconds;
    // A boundary equal to the current frame is accepted; one equal to the end of the timeline is
    // refused.
    if (firstUnpreparedFrame < current.frame() || firstUnpreparedFrame >= timelineEnd) {
        throw E(E::Case::invalidPreparedBoundary);
    }
    if (chimes.size() > maximumEvents) throw E(E::Case::tooManyEvents);
    std::set<std::string> chimeIDs;
    // One minute of frames, for example 48000 * 60 = 2880000 at 48 kHz.
    const std::int64_t longestFade = sampleRate_ * 60;
    for (const ChimeReplanRequest& request : chimes) {
        const bool validID = !text::isBlank(request.id) && request.id.size() <= 256;
        const bool validStart = std::isfinite(request.startsAt) && request.startsAt >= 0 && request.startsAt < latestInstant;
        const bool validFade = request.fadeOutFrames >= 0 && request.fadeOutFrames <= longestFade;
        if (!validID || !validStart || !validFade) throw E(E::Case::invalidChime);
        // `second` is false when the id was already in the set.
        if (!chimeIDs.insert(request.id).second) throw E(E::Case::duplicateEventID);
    }

    HotelScheduleWindow window = schedule_.window(current.wallTime(), through);
    if (chimes.size() + window.changes.size() > maximumEvents) throw E(E::Case::tooManyEvents);
    for (const HotelScheduleChange& change : window.changes) {
        // Chimes and schedule changes share one id space within a draft, so an id must not name
        // one of each.
        if (chimeIDs.contains(change.id)) throw E(E::Case::duplicateEventID);
    }

    // The clock step.
    auto fresh = [&] { return PlaybackClockMapping(current, sampleRate_, wallTolerance_, audioTolerance_); };
    // Four paths below give this a value: no previous mapping, continued, changed settings and
    // reanchored. The others throw, which makes the later dereferences valid.
    std::optional<PlaybackClockMapping> mapping;
    HotelClockDisposition disposition = HotelClockDisposition::initial();
    if (!previous) {
        mapping = fresh();
    } else {
        try {
            // Validation runs before the settings are compared, so a voided mapping that also has
            // other settings is reported as reanchored, not as settingsChanged.
            previous->validate(current);
            if (previous->sampleRate() == sampleRate_ && previous->wallTolerance() == wallTolerance_ &&
                previous->audioTolerance() == audioTolerance_) {
                mapping = *previous;
                disposition = HotelClockDisposition::continued();
            } else {
                mapping = fresh();
                disposition = HotelClockDisposition::settingsChanged();
            }
        } catch (const PlaybackClockError& error) {
            const auto c = error.errorCase();
            // These three failures void the old mapping but allow a new anchor at the current
            // observation; other clock errors end the draft.
            if (c != PlaybackClockError::Case::differentOutputEpoch && c != PlaybackClockError::Case::wallClockChanged &&
                c != PlaybackClockError::Case::audioClockDrift) {
                throw;
            }
            mapping = fresh();
            disposition = HotelClockDisposition::reanchored(c);
        }
    }

    std::vector<PlaylistReplanItem> playlists;
    playlists.reserve(window.changes.size());
    for (const HotelScheduleChange& change : window.changes) {
        Position placed = position(*mapping, current, timelineEnd, change.date);
        PlaylistReplanDisposition item = PlaylistReplanDisposition::needsReview(placed.reason);
        if (placed.frame) {
            // The boundary frame itself is still free: with a first unprepared frame of 1000,
            // frame 999 is held and frame 1000 is ready.
            item = *placed.frame < firstUnpreparedFrame ? PlaylistReplanDisposition::needsReview(R::alreadyPrepared)
                                                        : PlaylistReplanDisposition::ready(*placed.frame);
        }
        playlists.push_back({change, item});
    }

    std::vector<ChimeReplanRequest> ordered = chimes;
    // Ids are unique by now, so the tie-break makes the order independent of the order of the
    // requests.
    std::stable_sort(ordered.begin(), ordered.end(), [](const ChimeReplanRequest& x, const ChimeReplanRequest& y) {
        if (x.startsAt != y.startsAt) return x.startsAt < y.startsAt;
        return x.id < y.id;
    });
    std::vector<ChimeReplanItem> chimeItems;
    chimeItems.reserve(ordered.size());
    const WallInstant now = current.wallTime();
    for (const ChimeReplanRequest& request : ordered) {
        auto item = [&]() -> ChimeReplanDisposition {
            // Evidence outranks the time checks: a completed chime stays completed however old it
            // is, and an unknown one is held even when its start lies ahead.
            switch (request.evidence) {
                case ChimeExecutionEvidence::completed:
                    return ChimeReplanDisposition::completed();
                case ChimeExecutionEvidence::unknown:
                    return ChimeReplanDisposition::needsReview(R::executionUnknown);
                case ChimeExecutionEvidence::knownNotStarted:
                    break;
            }
            if (request.startsAt > through) return ChimeReplanDisposition::needsReview(R::outsidePlanningWindow);
            if (request.startsAt < now) return ChimeReplanDisposition::needsReview(R::pastDue);
            const double fadeSeconds = static_cast<double>(request.fadeOutFrames) / static_cast<double>(sampleRate_);
            // The fade must not begin before now. With now = 100 s and 96000 fade frames at 48 kHz
            // (2 s), a start at 101 s is held, while one at 102 s passes.
            if (request.startsAt - fadeSeconds < now) return ChimeReplanDisposition::needsReview(R::insufficientPreroll);
            Position placed = position(*mapping, current, timelineEnd, request.startsAt);
            if (!placed.frame) return ChimeReplanDisposition::needsReview(placed.reason);
            // The fade ends where the chime starts, so the fade's first frame is the one tested
            // against the boundary. A start at frame 50000 with 48000 fade frames gives 2000,
            // which is held if the first unprepared frame is 4800.
            const std::int64_t fadeStart = *placed.frame - request.fadeOutFrames;
            if (fadeStart < firstUnpreparedFrame) return ChimeReplanDisposition::needsReview(R::alreadyPrepared);
            return ChimeReplanDisposition::ready(fadeStart, *placed.frame);
        }();
        chimeItems.push_back({request, item});
    }

    return HotelPlaybackReplanDraft{schedule_.hotelID(), schedule_.revision(), current, *mapping, disposition,
                                    firstUnpreparedFrame, through, window.initial, std::move(playlists),
                                    std::move(chimeItems)};
}

}  // namespace sorvanti

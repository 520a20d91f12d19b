#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SorvantiCore/HotelSchedulePlanner.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// What is known about a chime's execution.
enum class ChimeExecutionEvidence { knownNotStarted, completed, unknown };

// A chime to place; built without checks, the draft checks it.
struct ChimeReplanRequest {
    std::string id;
    WallInstant startsAt = 0;
    std::int64_t fadeOutFrames = 0;
    ChimeExecutionEvidence evidence = ChimeExecutionEvidence::knownNotStarted;
    friend bool operator==(const ChimeReplanRequest&, const ChimeReplanRequest&) = default;
};

// Why an item is held for review.
enum class HotelReplanReviewReason {
    alreadyPrepared,
    outsideAudioTimeline,
    outsidePlanningWindow,
    pastDue,
    insufficientPreroll,
    executionUnknown
};

// How the draft's mapping came about; `error` (only for reanchored) is the failure that voided
// the previous mapping.
struct HotelClockDisposition {
    enum class Kind { reanchored, initial, continued, settingsChanged };
    Kind kind = Kind::initial;
    std::optional<PlaybackClockError::Case> error;

    static HotelClockDisposition reanchored(PlaybackClockError::Case error) { return {Kind::reanchored, error}; }
    static HotelClockDisposition initial() { return {Kind::initial, std::nullopt}; }
    static HotelClockDisposition continued() { return {Kind::continued, std::nullopt}; }
    static HotelClockDisposition settingsChanged() { return {Kind::settingsChanged, std::nullopt}; }
    friend bool operator==(const HotelClockDisposition&, const HotelClockDisposition&) = default;
};

// ready(frame) or needsReview(reason).
struct PlaylistReplanDisposition {
    struct Ready {
        std::int64_t frame = 0;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct NeedsReview {
        HotelReplanReviewReason reason;
        friend bool operator==(const NeedsReview&, const NeedsReview&) = default;
    };
    std::variant<Ready, NeedsReview> value;

    static PlaylistReplanDisposition ready(std::int64_t frame) { return {Ready{frame}}; }
    static PlaylistReplanDisposition needsReview(HotelReplanReviewReason reason) { return {NeedsReview{reason}}; }
    friend bool operator==(const PlaylistReplanDisposition&, const PlaylistReplanDisposition&) = default;
};

struct PlaylistReplanItem {
    HotelScheduleChange change;
    PlaylistReplanDisposition disposition;
    friend bool operator==(const PlaylistReplanItem&, const PlaylistReplanItem&) = default;
};

// ready(fadeStartFrame, startFrame), needsReview(reason) or completed.
struct ChimeReplanDisposition {
    struct Ready {
        std::int64_t fadeStartFrame = 0;
        std::int64_t startFrame = 0;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    using NeedsReview = PlaylistReplanDisposition::NeedsReview;
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    std::variant<Ready, NeedsReview, Completed> value;

    static ChimeReplanDisposition ready(std::int64_t fadeStartFrame, std::int64_t startFrame) {
        return {Ready{fadeStartFrame, startFrame}};
    }
    static ChimeReplanDisposition needsReview(HotelReplanReviewReason reason) { return {NeedsReview{reason}}; }
    static ChimeReplanDisposition completed() { return {Completed{}}; }
    friend bool operator==(const ChimeReplanDisposition&, const ChimeReplanDisposition&) = default;
};

struct ChimeReplanItem {
    ChimeReplanRequest request;
    ChimeReplanDisposition disposition;
    friend bool operator==(const ChimeReplanItem&, const ChimeReplanItem&) = default;
};

// A replan's result. It decides nothing by itself: the caller carries out the ready items and
// deals with those held for review, and passes `mapping` back as the next draft's previous.
struct HotelPlaybackReplanDraft {
    std::string hotelID;
    std::string revision;
    PlaybackClockObservation observation;
    PlaybackClockMapping mapping;
    HotelClockDisposition clockDisposition;
    std::int64_t firstUnpreparedFrame = 0;
    WallInstant through = 0;
    // The playlists in effect at the observation's wall time.
    HotelPlaylistSelection currentSelection;
    // One per schedule change, in the window's order.
    std::vector<PlaylistReplanItem> playlists;
    // One per request, by start time, then by id.
    std::vector<ChimeReplanItem> chimes;
};

class HotelReplanError : public Error {
    SORVANTI_ERROR_CASES(HotelReplanError, invalidPreparedBoundary, invalidChime, duplicateEventID, tooManyEvents)
};

// Plans prepared playback again from a fresh clock observation. A pure value: it keeps no state
// between drafts; any thread may use it.
class HotelPlaybackReplanner {
public:
    static constexpr std::size_t maximumEvents = 1024;

    // Throws PlaybackClockError invalidTolerance unless the rate is 44100 or 48000 and each
    // tolerance is finite in [0, 5].
    HotelPlaybackReplanner(HotelSchedulePlanner schedule, std::int64_t sampleRate, double wallTolerance,
                           double audioTolerance);

    const HotelSchedulePlanner& schedule() const { return schedule_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    double wallTolerance() const { return wallTolerance_; }
    double audioTolerance() const { return audioTolerance_; }

    // The draft for the span from the current observation's wall time through `through`.
    // Throws, first failure ending it: HotelReplanError invalidPreparedBoundary (the first
    // unprepared frame below the current frame or at or past one day of frames), tooManyEvents
    // (more than 1024 chimes), invalidChime / duplicateEventID (per request in the given order),
    // the schedule window's HotelScheduleError, tooManyEvents (chimes and changes together above
    // 1024), duplicateEventID (a chime named like a change), PlaybackClockError of the clock
    // step (backwardsClock above all). A voided previous mapping is not a failure: the draft is
    // reanchored at `current`.
    HotelPlaybackReplanDraft draft(const PlaybackClockObservation& current,
                                   const std::optional<PlaybackClockMapping>& previous,
                                   std::int64_t firstUnpreparedFrame, WallInstant through,
                                   const std::vector<ChimeReplanRequest>& chimes) const;

private:
    HotelSchedulePlanner schedule_;
    std::int64_t sampleRate_;
    double wallTolerance_;
    double audioTolerance_;
};

}  // namespace sorvanti

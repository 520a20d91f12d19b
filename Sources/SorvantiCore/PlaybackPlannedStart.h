#pragma once

#include <cstdint>

#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// Where planned audio begins, as a wall time and an output frame, before any output clock has
// been observed. Projections keep the first (wall time, frame) as their reference, so that
// conversion errors do not accumulate. An immutable value; any thread may use it.
class PlaybackPlannedStart {
public:
    // Throws PlaybackClockError invalidObservation unless the wall time is finite, the rate
    // 44100 or 48000, the frame at least 0 and the extent continuous or finite with an end
    // above 0 and above the frame.
    PlaybackPlannedStart(WallInstant wallTime, std::int64_t frame, std::int64_t sampleRate, PlaybackExtent extent);
    // As above over a finite extent of one day of frames from frame 0 (sampleRate × 86400).
    PlaybackPlannedStart(WallInstant wallTime, std::int64_t frame, std::int64_t sampleRate);

    WallInstant wallTime() const { return wallTime_; }
    std::int64_t frame() const { return frame_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    const PlaybackExtent& extent() const { return extent_; }

    // The same start moved to a later frame of a continuous output; its wall time is computed
    // from the reference, whole seconds first. Throws PlaybackClockError invalidObservation for
    // a finite extent or a frame below `frame()`.
    PlaybackPlannedStart projected(std::int64_t toFrame) const;

    // The output frame at which `instant` plays. Throws PlaybackClockError: invalidObservation
    // (instant not finite, or the first unprepared frame below `frame()`), eventBeforeAnchor
    // (before the wall time), horizonExceeded (more than a day later, beyond 64 bits, or at or
    // past a finite end), alreadyPrepared (below the first unprepared frame).
    std::int64_t frame(WallInstant instant, std::int64_t firstUnpreparedFrame) const;

    friend bool operator==(const PlaybackPlannedStart&, const PlaybackPlannedStart&) = default;

private:
    WallInstant wallTime_;
    std::int64_t frame_;
    std::int64_t sampleRate_;
    PlaybackExtent extent_;
    WallInstant referenceWallTime_;
    std::int64_t referenceFrame_;
};

}  // namespace sorvanti

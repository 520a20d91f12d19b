#pragma once

#include <cstdint>

#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Failures of output clock observations and of mapping wall time to output frames.
class PlaybackClockError : public Error {
    SORVANTI_ERROR_CASES(PlaybackClockError, invalidObservation, invalidTolerance, differentOutputEpoch,
                         backwardsClock, wallClockChanged, audioClockDrift, eventBeforeAnchor,
                         horizonExceeded, alreadyPrepared)
};

// One simultaneous reading of wall time, monotonic uptime and the output's frame counter, with
// the identity of the output run the frame belongs to. An immutable value.
class PlaybackClockObservation {
public:
    // Throws PlaybackClockError invalidObservation unless the wall time is finite, the uptime
    // finite and at least 0, and the frame at least 0.
    PlaybackClockObservation(WallInstant wallTime, double uptime, std::int64_t frame, UUID outputEpoch);

    WallInstant wallTime() const { return wallTime_; }
    double uptime() const { return uptime_; }
    std::int64_t frame() const { return frame_; }
    const UUID& outputEpoch() const { return outputEpoch_; }

    friend bool operator==(const PlaybackClockObservation&, const PlaybackClockObservation&) = default;

private:
    WallInstant wallTime_;
    double uptime_;
    std::int64_t frame_;
    UUID outputEpoch_;
};

}  // namespace sorvanti

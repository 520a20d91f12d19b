#pragma once

#include <cstdint>

#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// Turns wall-clock instants into output frames from one anchor observation, and judges later
// observations against it. An immutable value; any thread may use it.
class PlaybackClockMapping {
public:
    // Throws PlaybackClockError invalidTolerance unless the rate is 44100 or 48000 and each
    // tolerance (seconds) is finite in [0, 5].
    PlaybackClockMapping(PlaybackClockObservation anchor, std::int64_t sampleRate, double wallTolerance,
                         double audioTolerance);

    const PlaybackClockObservation& anchor() const { return anchor_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    double wallTolerance() const { return wallTolerance_; }
    double audioTolerance() const { return audioTolerance_; }

    // Whether the mapping still holds at `current`. Throws PlaybackClockError, in this order:
    // differentOutputEpoch, backwardsClock (uptime or frame below the anchor's),
    // wallClockChanged (wall time and uptime moved apart by more than the wall tolerance),
    // audioClockDrift (frames played and uptime apart by more than the audio tolerance).
    void validate(const PlaybackClockObservation& current) const;
    // validate without the wall-clock test.
    void validateAudioProgress(const PlaybackClockObservation& current) const;

    // The output frame at which `instant` plays: anchor frame + ceil((instant − anchor wall
    // time) × rate). Throws PlaybackClockError: what validate(current) throws; then
    // invalidObservation (current frame past the first unprepared frame, or the instant not
    // finite), eventBeforeAnchor, horizonExceeded (more than 86400 s after the anchor, or
    // beyond 64 bits), alreadyPrepared (below the first unprepared frame).
    std::int64_t frame(WallInstant instant, std::int64_t firstUnpreparedFrame,
                       const PlaybackClockObservation& current) const;

    friend bool operator==(const PlaybackClockMapping&, const PlaybackClockMapping&) = default;

private:
    void checkRunAndDirection(const PlaybackClockObservation& current) const;

    PlaybackClockObservation anchor_;
    std::int64_t sampleRate_;
    double wallTolerance_;
    double audioTolerance_;
};

}  // namespace sorvanti

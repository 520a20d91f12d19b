/*
 * Maps wall-clock instants to output frames by measuring each later observation against one stored
 * anchor. Mapping an instant first runs the full validation, which checks the output run and
 * direction, then wall time against uptime, then played frames against uptime, so a frame is
 * computed only while the three clocks still agree within the tolerances. The methods change no
 * state, so they may be called in any order.
 */
#include "SorvantiCore/PlaybackClockMapping.h"

#include <cmath>

#include "SorvantiCore/PlaybackFrameTime.h"

namespace sorvanti {

namespace {

using C = PlaybackClockError::Case;

bool validTolerance(double value) { return std::isfinite(value) && value >= 0 && value <= 5; }

}  // namespace

PlaybackClockMapping::PlaybackClockMapping(PlaybackClockObservation anchor, std::int64_t sampleRate,
                                           double wallTolerance, double audioTolerance)
    : anchor_(anchor), sampleRate_(sampleRate), wallTolerance_(wallTolerance), audioTolerance_(audioTolerance) {
    if (!isPlaybackSampleRate(sampleRate) || !validTolerance(wallTolerance) || !validTolerance(audioTolerance)) {
        throw PlaybackClockError(C::invalidTolerance);
    }
}

void PlaybackClockMapping::checkRunAndDirection(const PlaybackClockObservation& current) const {
    if (current.outputEpoch() != anchor_.outputEpoch()) throw PlaybackClockError(C::differentOutputEpoch);
    // Equal values pass, so the anchor itself is accepted as a current observation.
    if (current.uptime() < anchor_.uptime() || current.frame() < anchor_.frame()) {
        throw PlaybackClockError(C::backwardsClock);
    }
}

void PlaybackClockMapping::validate(const PlaybackClockObservation& current) const {
    checkRunAndDirection(current);
    const double wallElapsed = current.wallTime() - anchor_.wallTime();
    const double uptimeElapsed = current.uptime() - anchor_.uptime();
    // Written so that a difference that is not a number fails.
    if (!(std::fabs(wallElapsed - uptimeElapsed) <= wallTolerance_)) throw PlaybackClockError(C::wallClockChanged);
    validateAudioProgress(current);
}

void PlaybackClockMapping::validateAudioProgress(const PlaybackClockObservation& current) const {
    checkRunAndDirection(current);
    const double uptimeElapsed = current.uptime() - anchor_.uptime();
    // At 48000, 96000 frames past the anchor are 2.0 s; if uptime advanced 2.25 s, the gap of 0.25
    // passes a tolerance of 0.3 and fails one of 0.2.
    const double audioElapsed =
        static_cast<double>(current.frame() - anchor_.frame()) / static_cast<double>(sampleRate_);
    if (!(std::fabs(audioElapsed - uptimeElapsed) <= audioTolerance_)) throw PlaybackClockError(C::audioClockDrift);
}

std::int64_t PlaybackClockMapping::frame(WallInstant instant, std::int64_t firstUnpreparedFrame,
                                         const PlaybackClockObservation& current) const {
    validate(current);
    if (current.frame() > firstUnpreparedFrame || !std::isfinite(instant)) {
        throw PlaybackClockError(C::invalidObservation);
    }
    const double seconds = instant - anchor_.wallTime();
    if (!(seconds >= 0)) throw PlaybackClockError(C::eventBeforeAnchor);
    if (seconds > static_cast<double>(playbackPlanningDaySeconds)) throw PlaybackClockError(C::horizonExceeded);
    std::optional<std::int64_t> result = frameAfter(anchor_.frame(), seconds, sampleRate_);
    if (!result) throw PlaybackClockError(C::horizonExceeded);
    // With the anchor at wall time 100.0 and frame 1000, instant 100.5 at 48000 gives 1000 + 24000
    // = 25000, which is accepted while the first unprepared frame is 25000 or lower.
    if (*result < firstUnpreparedFrame) throw PlaybackClockError(C::alreadyPrepared);
    return *result;
}

}  // namespace sorvanti

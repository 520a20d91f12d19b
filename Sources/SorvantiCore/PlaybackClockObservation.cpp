/*
 * Rejects non-finite times and negative uptimes or frames at construction, so the difference
 * between two observations' frames cannot overflow 64 bits.
 */
#include "SorvantiCore/PlaybackClockObservation.h"

#include <cmath>

namespace sorvanti {

PlaybackClockObservation::PlaybackClockObservation(WallInstant wallTime, double uptime, std::int64_t frame,
                                                   UUID outputEpoch)
    : wallTime_(wallTime), uptime_(uptime), frame_(frame), outputEpoch_(outputEpoch) {
    if (!std::isfinite(wallTime) || !std::isfinite(uptime) || uptime < 0 || frame < 0) {
        throw PlaybackClockError(PlaybackClockError::Case::invalidObservation);
    }
}

}  // namespace sorvanti

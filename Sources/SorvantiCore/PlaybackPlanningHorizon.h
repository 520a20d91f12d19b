#pragma once

#include <cstdint>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

class PlaybackPlanningError : public Error {
    SORVANTI_ERROR_CASES(PlaybackPlanningError, invalidHorizon, outsideHorizon)
};

// The span of output frames that may still be prepared: [firstUnpreparedFrame, throughFrame).
struct PlaybackPlanningHorizon {
    std::int64_t firstUnpreparedFrame;
    std::int64_t throughFrame;
    std::int64_t sampleRate;

    // Throws PlaybackPlanningError::invalidHorizon unless the rate is 44100 or 48000,
    // 0 <= first < through and the span is at most one day of frames.
    PlaybackPlanningHorizon(std::int64_t firstUnpreparedFrame, std::int64_t throughFrame, std::int64_t sampleRate);

    friend bool operator==(const PlaybackPlanningHorizon&, const PlaybackPlanningHorizon&) = default;
};

}  // namespace sorvanti

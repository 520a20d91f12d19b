#pragma once

#include <cstdint>

#include "SorvantiCore/PlaybackExtent.h"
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

    // The size of the next block to prepare at frame `at`: the extent's next block, or 0 when
    // that block would cross the horizon's end (blocks are never shortened to fit). Throws
    // outsideHorizon when `at` lies outside [firstUnpreparedFrame, throughFrame]; the extent's
    // BufferWindowError passes through.
    std::int64_t nextFrameCount(std::int64_t at, const PlaybackExtent& extent, std::int64_t blockFrames) const;

    friend bool operator==(const PlaybackPlanningHorizon&, const PlaybackPlanningHorizon&) = default;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>

#include "SorvantiCore/PlaybackExtent.h"

namespace sorvanti {

// Pure frame computations of an output session's position.
struct AudioPlaybackPosition {
    // originFrame + sessionFrame. Throws AudioHostClockFailure invalidPlayerTime when either is
    // negative, BufferWindowError positionLimitReached when the sum overflows.
    static std::int64_t absoluteFrame(std::int64_t sessionFrame, std::int64_t originFrame);

    // The program position covered by submitted audio for a player frame: the frame itself for a
    // continuous extent (it must not pass what was submitted); for a finite one the frame clamped
    // to the end, and past the submitted frames only once everything was submitted.
    // Throws AudioHostClockFailure invalidPlayerTime for anything else.
    static std::int64_t coverage(std::int64_t playerFrame, std::int64_t submittedFrames, const PlaybackExtent& extent);
};

}  // namespace sorvanti

#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of PCM playback: clips, frame sources, the mixer and its checkpoints.
class PCMPlaybackError : public Error {
    SORVANTI_ERROR_CASES(PCMPlaybackError, invalidClip, sampleRateMismatch, invalidGain,
                         invalidDuration, transitionBusy, notPlaying, invalidCheckpoint,
                         invalidFrame, inactiveSource)
};

}  // namespace sorvanti

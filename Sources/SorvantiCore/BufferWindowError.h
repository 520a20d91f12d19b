#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of the output buffer window and of block sizing over a playback extent.
class BufferWindowError : public Error {
    SORVANTI_ERROR_CASES(BufferWindowError, invalidConfiguration, invalidReservation,
                         clockMovedBackwards, underrun, interrupted, positionLimitReached)
};

}  // namespace sorvanti

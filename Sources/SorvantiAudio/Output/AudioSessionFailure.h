#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of an output session.
class AudioSessionFailure : public Error {
    SORVANTI_ERROR_CASES(AudioSessionFailure, configurationChanged, engineStopped, unavailableClock,
                         invalidState, invalidProducer, producerNotReady)
};

}  // namespace sorvanti

#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of reading audio files, shared by the file, MP3 and resampling sources.
class AudioFileFailure : public Error {
public:
    SORVANTI_ERROR_CASES(AudioFileFailure, invalidLimit, unsupportedFormat, emptyOrTooLong, incompleteRead,
                         invalidSamples, allocationFailed)
};

}  // namespace sorvanti

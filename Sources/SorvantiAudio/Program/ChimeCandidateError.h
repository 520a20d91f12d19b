#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of reading a chime candidate and making its clips.
class ChimeCandidateError : public Error {
    SORVANTI_ERROR_CASES(ChimeCandidateError, invalidManifest, wrongIdentity, unsupportedPolicy,
                         collision, missingRule)
};

}  // namespace sorvanti

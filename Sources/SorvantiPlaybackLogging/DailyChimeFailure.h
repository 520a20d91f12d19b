#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of the daily chime controller and of the checks that read a release's chime rules on
// its behalf: a policy it cannot follow, a programme whose chime rules cannot be used (a rule
// identifier that is not a UUID), limits out of range.
class DailyChimeFailure : public Error {
    SORVANTI_ERROR_CASES(DailyChimeFailure, unsupportedPolicy, invalidProgram, invalidLimits)
};

}  // namespace sorvanti

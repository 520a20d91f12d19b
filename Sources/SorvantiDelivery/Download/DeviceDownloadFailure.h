#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The three kinds of failure of background server work, also thrown as an error. The case name
// is the text value; caseNamed() reads one back and gives none for any other text.
//   retryable          a later pass may not meet the cause (network, server transport, an
//                      assignment that changed under the pass, a spent receiver time budget)
//   requiresAttention  retrying will not cure it; also the error of an invalid polling policy
//   cancelled          the pass was cancelled
class DeviceDownloadFailure : public Error {
public:
    SORVANTI_ERROR_CASES(DeviceDownloadFailure, retryable, requiresAttention, cancelled)
};

}  // namespace sorvanti

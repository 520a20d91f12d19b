#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of MP3 assets on their way to playback: `invalidFile` (a file or directory that is
// missing or not acceptable), `invalidLimits` (limits out of range, not enough free space),
// `sourceChanged` (the file or its decoded content differs from what was inspected),
// `hashMismatch` (expected digest malformed or not matching), `invalidTimeline` (no gapless
// timeline can be established).
class MP3AssetFailure : public Error {
public:
    SORVANTI_ERROR_CASES(MP3AssetFailure, invalidFile, invalidLimits, sourceChanged, hashMismatch, invalidTimeline)
};

}  // namespace sorvanti

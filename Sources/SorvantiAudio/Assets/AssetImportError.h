#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of importing an audio source into the asset store, of converting it to playback PCM
// and of verifying a published asset directory.
class AssetImportError : public Error {
public:
    SORVANTI_ERROR_CASES(AssetImportError, invalidLimits, invalidSource, sourceTooLarge, sourceChanged,
                         hashMismatch, unsupportedFormat, durationLimit, insufficientSpace, conversionFailed,
                         invalidSamples, incompleteConversion, corruptCache, publishFailed)
};

}  // namespace sorvanti

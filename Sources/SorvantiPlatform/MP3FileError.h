#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of the MP3 file parser and decoder stand-in (the platform's audio file layer).
// `cannotOpen` and `readFailed` carry the errno; `decodingFailed` the decoder's own message.
// `unsupportedProperty` and `invalidChunk` are the parser's answers for a property the file does
// not provide and for a property whose data is malformed.
class MP3FileError : public Error {
public:
    SORVANTI_ERROR_CASES(MP3FileError, cannotOpen, readFailed, invalidFile, unsupportedProperty,
                         invalidChunk, decodingFailed)
};

}  // namespace sorvanti

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The system's cryptographic random generator could not deliver bytes.
class RandomBytesError : public Error {
public:
    SORVANTI_ERROR_CASES(RandomBytesError, unavailable)
};

// Fills `bytes` from OpenSSL's cryptographic generator (RAND_bytes), suitable for tokens and
// identifiers. Any thread may call. Throws RandomBytesError(unavailable) when the generator
// fails; the buffer's content is then unspecified.
void fillRandomBytes(std::span<std::uint8_t> bytes);

// `count` cryptographically random bytes. Throws as fillRandomBytes.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace sorvanti

/*
 * Draws random bytes from OpenSSL into a caller's span, or into a new vector filled by the same
 * loop.
 */
#include "SorvantiSupport/RandomBytes.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

namespace sorvanti {

void fillRandomBytes(std::span<std::uint8_t> bytes) {
    // RAND_bytes takes an int length, so large requests go in pieces.
    std::size_t done = 0;
    // An empty span skips the loop, so RAND_bytes is never called.
    while (done < bytes.size()) {
        std::size_t piece = std::min<std::size_t>(bytes.size() - done, INT_MAX);
        // Only 1 means success; failure can be 0 or -1, so a plain truth test would accept -1.
        if (RAND_bytes(bytes.data() + done, static_cast<int>(piece)) != 1) {
            throw RandomBytesError(RandomBytesError::Case::unavailable);
        }
        done += piece;
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fillRandomBytes(bytes);
    return bytes;
}

}  // namespace sorvanti

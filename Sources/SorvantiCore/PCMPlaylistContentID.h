#pragma once

#include <string>

namespace sorvanti {

// The content identity of a playlist: SHA-256 as 64 lower-case hexadecimal characters.
// Two identities are equal when their texts are equal.
struct PCMPlaylistContentID {
    std::string sha256;

    friend bool operator==(const PCMPlaylistContentID&, const PCMPlaylistContentID&) = default;
};

}  // namespace sorvanti

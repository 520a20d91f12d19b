#pragma once

#include <array>
#include <cstdint>

namespace sorvanti {

// A random 128-bit identity (version 4 layout) for commands, mixers, revisions and epochs.
// Compared by value; never written anywhere.
struct PlaybackUUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random identity. Thread-safe.
    static PlaybackUUID random();

    friend bool operator==(const PlaybackUUID&, const PlaybackUUID&) = default;
};

}  // namespace sorvanti

/*
 * Makes random identities from a generator kept per thread, so concurrent callers share no
 * generator state and need no lock.
 */
#include "SorvantiCore/PlaybackUUID.h"

#include <random>

namespace sorvanti {

PlaybackUUID PlaybackUUID::random() {
    // Seeded once per thread from the system's entropy source; identities only need to differ.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    PlaybackUUID id;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t value = generator();
        for (int i = 0; i < 8; ++i) {
            // Stores the lowest byte first; half 1 fills bytes 8 to 15.
            id.bytes[static_cast<std::size_t>(half * 8 + i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // Sets the version nibble to 4, so 0xA7 becomes 0x47.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to the variant 10, so 0xFF becomes 0xBF.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

}  // namespace sorvanti

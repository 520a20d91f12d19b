/*
 * Sizes the next block of an extent as a full block or, near a finite end, as what is left.
 */
#include "SorvantiCore/PlaybackExtent.h"

#include <algorithm>
#include <limits>

namespace sorvanti {

std::int64_t PlaybackExtent::nextBlockFrameCount(std::int64_t at, std::int64_t blockFrames) const {
    using E = BufferWindowError;
    if (at < 0 || blockFrames < minimumBlockFrames || blockFrames > maximumBlockFrames) {
        throw E(E::Case::invalidConfiguration);
    }
    if (!endFrame_) {
        // Subtracting from the maximum keeps the test itself from overflowing.
        if (std::numeric_limits<std::int64_t>::max() - at < blockFrames) {
            throw E(E::Case::positionLimitReached);
        }
        return blockFrames;
    }
    const std::int64_t end = *endFrame_;
    if (end < 1) throw E(E::Case::invalidConfiguration);
    if (end < at) throw E(E::Case::invalidReservation);
    // With end 1000 and blocks of 256, frame 768 gets 232 and frame 1000 gets 0.
    return std::min(end - at, blockFrames);
}

}  // namespace sorvanti

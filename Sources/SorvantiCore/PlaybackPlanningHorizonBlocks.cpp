/*
 * Gives the horizon's block sizing as a free function, with the same tests and result as the
 * member of that name.
 */
#include "SorvantiCore/PlaybackPlanningHorizonBlocks.h"

namespace sorvanti {

std::int64_t nextFrameCount(const PlaybackPlanningHorizon& horizon, std::int64_t at, const PlaybackExtent& extent,
                            std::int64_t blockFrames) {
    // A position equal to throughFrame passes and yields 0.
    if (at < horizon.firstUnpreparedFrame || at > horizon.throughFrame) {
        throw PlaybackPlanningError(PlaybackPlanningError::Case::outsideHorizon);
    }
    const std::int64_t count = extent.nextBlockFrameCount(at, blockFrames);
    return horizon.throughFrame - at < count ? 0 : count;
}

}  // namespace sorvanti

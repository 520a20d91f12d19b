/*
 * Checks a horizon's bounds at construction and sizes the blocks prepared inside it.
 */
#include "SorvantiCore/PlaybackPlanningHorizon.h"

#include "SorvantiCore/PlaybackFrameTime.h"

namespace sorvanti {

PlaybackPlanningHorizon::PlaybackPlanningHorizon(std::int64_t first, std::int64_t through, std::int64_t rate)
    : firstUnpreparedFrame(first), throughFrame(through), sampleRate(rate) {
    const bool rateOK = isPlaybackSampleRate(rate);
    // The rate is tested first so that the product cannot overflow, and the bounds before the
    // subtraction for the same reason.
    if (!rateOK || first < 0 || first >= through || through - first > rate * 86400) {
        throw PlaybackPlanningError(PlaybackPlanningError::Case::invalidHorizon);
    }
}

std::int64_t PlaybackPlanningHorizon::nextFrameCount(std::int64_t at, const PlaybackExtent& extent,
                                                     std::int64_t blockFrames) const {
    if (at < firstUnpreparedFrame || at > throughFrame) {
        throw PlaybackPlanningError(PlaybackPlanningError::Case::outsideHorizon);
    }
    const std::int64_t count = extent.nextBlockFrameCount(at, blockFrames);
    // With throughFrame 1000 and blocks of 256, frame 744 gets 256 and frame 745 gets 0.
    return throughFrame - at < count ? 0 : count;
}

}  // namespace sorvanti

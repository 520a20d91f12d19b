#include "SorvantiCore/PlaybackPlanningHorizon.h"

namespace sorvanti {

PlaybackPlanningHorizon::PlaybackPlanningHorizon(std::int64_t first, std::int64_t through, std::int64_t rate)
    : firstUnpreparedFrame(first), throughFrame(through), sampleRate(rate) {
    const bool rateOK = rate == 44100 || rate == 48000;
    if (!rateOK || first < 0 || first >= through || through - first > rate * 86400) {
        throw PlaybackPlanningError(PlaybackPlanningError::Case::invalidHorizon);
    }
}

}  // namespace sorvanti

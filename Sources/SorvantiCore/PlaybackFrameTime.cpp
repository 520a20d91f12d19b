/*
 * Checks sample rates and turns a span of seconds into a frame position, passing on a failed
 * conversion or sum as nullopt.
 */
#include "SorvantiCore/PlaybackFrameTime.h"

#include <algorithm>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

bool isPlaybackSampleRate(std::int64_t sampleRate) {
    return std::find(playbackSampleRates.begin(), playbackSampleRates.end(), sampleRate) != playbackSampleRates.end();
}

std::optional<std::int64_t> frameAfter(std::int64_t baseFrame, double seconds, std::int64_t sampleRate) {
    // At 48000, 0.00001 s is 0.48 frames and rounds up to 1.
    std::optional<std::int64_t> frames = checked::ceilToInt64(seconds * static_cast<double>(sampleRate));
    if (!frames) return std::nullopt;
    return checked::add(baseFrame, *frames);
}

}  // namespace sorvanti

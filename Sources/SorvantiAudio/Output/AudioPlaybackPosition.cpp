/*
 * Checks and computes frame positions without keeping any state: one function shifts a session
 * frame by its origin, the other limits a player frame to submitted audio, and both throw rather
 * than return a doubtful position.
 */
#include "SorvantiAudio/Output/AudioPlaybackPosition.h"

#include <algorithm>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {
[[noreturn]] void invalidPlayerTime() {
    throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidPlayerTime);
}
}  // namespace

std::int64_t AudioPlaybackPosition::absoluteFrame(std::int64_t sessionFrame, std::int64_t originFrame) {
    if (sessionFrame < 0 || originFrame < 0) invalidPlayerTime();
    const auto sum = checked::add(sessionFrame, originFrame);
    if (!sum) throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    return *sum;
}

std::int64_t AudioPlaybackPosition::coverage(std::int64_t playerFrame, std::int64_t submittedFrames,
                                             const PlaybackExtent& extent) {
    if (playerFrame < 0 || submittedFrames < 0) invalidPlayerTime();
    const auto end = extent.endFrame();
    if (!end) {
        if (playerFrame > submittedFrames) invalidPlayerTime();
        return playerFrame;
    }
    if (*end <= 0 || *end < submittedFrames) invalidPlayerTime();
    // With an end of 10000 and 8192 frames submitted, player frame 9000 is refused; once all 10000
    // are submitted, player frame 12000 yields 10000.
    if (playerFrame > submittedFrames && submittedFrames != *end) invalidPlayerTime();
    return std::min(playerFrame, *end);
}

}  // namespace sorvanti

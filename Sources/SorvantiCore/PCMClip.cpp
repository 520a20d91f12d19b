/*
 * Holds a clip's samples in memory and hands them out frame by frame. Everything is checked once
 * at construction, so reading only has to check the index.
 */
#include "SorvantiCore/PCMClip.h"

#include <cmath>

#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {

namespace {
bool validSample(float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; }
}  // namespace

PCMClip::PCMClip(std::string id, std::int64_t sampleRate, std::vector<StereoFrame> frames)
    : id_(std::move(id)), sampleRate_(sampleRate), frames_(std::move(frames)) {
    // The checks read the members because the parameters id and frames have already been moved
    // from.
    if (id_.empty() || sampleRate_ < minimumPCMSampleRate || sampleRate_ > maximumPCMSampleRate ||
        frames_.empty()) {
        throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
    }
    for (const StereoFrame& f : frames_) {
        if (!validSample(f.left) || !validSample(f.right)) {
            throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
        }
    }
}

StereoFrame PCMClip::frame(std::int64_t at) const {
    // The sign is tested before the cast to size_t, where a negative index would turn into a huge
    // one.
    if (at < 0 || at >= static_cast<std::int64_t>(frames_.size())) {
        throw PCMPlaybackError(PCMPlaybackError::Case::invalidFrame);
    }
    return frames_[static_cast<std::size_t>(at)];
}

PCMFrameSourceHandle PCMClip::make(std::string id, std::int64_t sampleRate,
                                   std::vector<StereoFrame> frames) {
    return std::make_shared<PCMClip>(std::move(id), sampleRate, std::move(frames));
}

}  // namespace sorvanti

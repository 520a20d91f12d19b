#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SorvantiCore/PCMFrameSource.h"

namespace sorvanti {

// A frame source held in memory.
class PCMClip final : public PCMFrameSource {
public:
    // Throws PCMPlaybackError::invalidClip unless `id` is non-empty (not trimmed), the rate is in
    // [8000, 192000], there is at least one frame and every sample is finite with |x| <= 1.
    PCMClip(std::string id, std::int64_t sampleRate, std::vector<StereoFrame> frames);

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return sampleRate_; }
    std::int64_t frameCount() const override { return static_cast<std::int64_t>(frames_.size()); }
    // Throws PCMPlaybackError::invalidFrame outside [0, frameCount).
    StereoFrame frame(std::int64_t at) const override;

    const std::vector<StereoFrame>& frames() const { return frames_; }

    static PCMFrameSourceHandle make(std::string id, std::int64_t sampleRate,
                                     std::vector<StereoFrame> frames);

private:
    std::string id_;
    std::int64_t sampleRate_;
    std::vector<StereoFrame> frames_;
};

}  // namespace sorvanti

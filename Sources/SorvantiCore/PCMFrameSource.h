#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "SorvantiCore/StereoFrame.h"

namespace sorvanti {

// Random-access audio for the mixer. `frame(at)` must return the same frame for the same index
// every time it is asked (a checkpoint restore reads earlier indices again), keep no read
// position of its own, and throw when it cannot produce a frame. `id`, `sampleRate` and
// `frameCount` never change. The mixer only asks for indices in [0, frameCount).
//
// Sources are shared handles (`PCMFrameSourceHandle`): a lane, its checkpoints and a playlist
// track opener may hold the same source. They are read only on the mixer owner's thread.
class PCMFrameSource {
public:
    virtual ~PCMFrameSource() = default;

    virtual const std::string& id() const = 0;
    virtual std::int64_t sampleRate() const = 0;
    virtual std::int64_t frameCount() const = 0;
    // Throws the source's own error when the frame cannot be produced.
    virtual StereoFrame frame(std::int64_t at) const = 0;
    // Frames [start, start + out.size()) in order, as `frame` gives them one by one, and the
    // same first error; the frames before a failing one are written. Sources that decode or
    // compute in blocks override it to spare a call per frame.
    virtual void readFrames(std::int64_t start, std::span<StereoFrame> out) const {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = frame(start + static_cast<std::int64_t>(i));
    }
};

using PCMFrameSourceHandle = std::shared_ptr<PCMFrameSource>;

// Sample rates a PCM source may have.
inline constexpr std::int64_t minimumPCMSampleRate = 8000;
inline constexpr std::int64_t maximumPCMSampleRate = 192000;

}  // namespace sorvanti

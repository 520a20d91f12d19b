#pragma once

#include <cstdint>
#include <optional>

#include "SorvantiCore/BufferWindowError.h"

namespace sorvanti {

// A programme's length in output frames: finite with an exclusive end frame, or continuous.
// Construction does not validate; block sizing refuses a finite end below 1.
class PlaybackExtent {
public:
    static PlaybackExtent finite(std::int64_t endFrame) { return PlaybackExtent(endFrame); }
    static PlaybackExtent continuous() { return PlaybackExtent(std::nullopt); }

    bool isFinite() const { return endFrame_.has_value(); }
    bool isContinuous() const { return !endFrame_.has_value(); }
    // The end frame of a finite extent, absent for a continuous one.
    std::optional<std::int64_t> endFrame() const { return endFrame_; }

    // Size of the next block on the grid at frame `at`: `blockFrames` when continuous,
    // min(endFrame - at, blockFrames) when finite (0 at the end).
    // Throws BufferWindowError: invalidConfiguration (negative frame, block size outside
    // 128...16384, finite end below 1), invalidReservation (frame beyond a finite end),
    // positionLimitReached (continuous and at + blockFrames would overflow).
    std::int64_t nextBlockFrameCount(std::int64_t at, std::int64_t blockFrames) const;

    friend bool operator==(const PlaybackExtent&, const PlaybackExtent&) = default;

    static constexpr std::int64_t minimumBlockFrames = 128;
    static constexpr std::int64_t maximumBlockFrames = 16384;

private:
    explicit PlaybackExtent(std::optional<std::int64_t> endFrame) : endFrame_(endFrame) {}
    std::optional<std::int64_t> endFrame_;
};

}  // namespace sorvanti

#pragma once

namespace sorvanti {

// One stereo sample frame: left and right 32-bit samples, nominally within [-1, 1].
struct StereoFrame {
    float left = 0;
    float right = 0;

    constexpr StereoFrame() = default;
    constexpr StereoFrame(float l, float r) : left(l), right(r) {}

    static constexpr StereoFrame silence() { return StereoFrame(0, 0); }

    friend constexpr bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

}  // namespace sorvanti

/*
 * Scales stereo frames, pulled one at a time from a wrapped source, by a stored gain, and rounds
 * such gains down to single precision.
 */
#include "SorvantiAudio/Assets/NormalizedPCMSource.h"

#include <cmath>
#include <limits>

namespace sorvanti {

StereoFrame NormalizedPCMSource::frame(std::int64_t at) const {
    const StereoFrame input = source_->frame(at);
    if (representation_ == AudioRepresentation::mono) {
        const float sum = input.left + input.right;
        const float mono = (sum * 0.5f) * gain_;
        return StereoFrame(mono, mono);
    }
    return StereoFrame(input.left * gain_, input.right * gain_);
}

double singlePrecisionNotAbove(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    if (!(value < largest)) return std::isnan(value) ? value : largest;
    float narrowed = static_cast<float>(value);
    // The conversion can round up: 0.1 becomes about 0.100000001, so one step down gives about
    // 0.099999994.
    if (static_cast<double>(narrowed) > value) {
        narrowed = std::nextafter(narrowed, -std::numeric_limits<float>::infinity());
    }
    return static_cast<double>(narrowed);
}

}  // namespace sorvanti

/*
 * Measures tones in interleaved samples without keeping any state. Frequency comes from
 * interpolated crossing positions on one channel, while the span of sound is searched over the
 * channels together. `channels` must not be zero, because it is used as a divisor.
 */
#include "Fixtures/ToneMeasurement.h"

#include <algorithm>
#include <cmath>

namespace sorvanti::fixtures {

std::vector<double> upwardCrossings(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                                    std::int64_t from, std::int64_t to) {
    const auto frames = static_cast<std::int64_t>(samples.size() / channels);
    std::vector<double> crossings;
    // Starts one frame late because each step also reads the frame before it.
    for (std::int64_t frame = std::max<std::int64_t>(from, 0) + 1; frame < std::min(to, frames); ++frame) {
        const float before = samples[static_cast<std::size_t>(frame - 1) * channels + channel];
        const float after = samples[static_cast<std::size_t>(frame) * channels + channel];
        // Only `before` is strict, so a sample of exactly zero counts once. From -0.25 to 0.75 the
        // fraction is -0.25 / -1.0 = 0.25.
        if (before < 0 && after >= 0) crossings.push_back(static_cast<double>(frame - 1) + before / (before - after));
    }
    return crossings;
}

double toneFrequency(const std::vector<float>& samples, std::size_t channels, std::size_t channel, std::int64_t from,
                     std::int64_t to, double rate) {
    const std::vector<double> crossings = upwardCrossings(samples, channels, channel, from, to);
    if (crossings.size() < 2) return 0;
    // Crossings at 10, 110 and 210 bound two cycles in 200 frames: 480 Hz at 48000.
    return static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front()) * rate;
}

SoundSpan soundSpan(const std::vector<float>& samples, std::size_t channels, float threshold) {
    const auto loud = [&](float sample) { return std::fabs(sample) > threshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) return {};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    return {static_cast<std::int64_t>(first - samples.begin()) / static_cast<std::int64_t>(channels),
            static_cast<std::int64_t>(samples.rend() - last - 1) / static_cast<std::int64_t>(channels)};
}

}  // namespace sorvanti::fixtures

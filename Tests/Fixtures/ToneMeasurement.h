#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Measurements of tones in interleaved samples (what a device or a sink received), for tests
// that check a signal kept its speed through rate conversion.
namespace sorvanti::fixtures {

// The frames of one channel of interleaved samples where it crosses zero upwards, within frames
// [from, to), each at its fractional position (linear between the two samples around it).
std::vector<double> upwardCrossings(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                                    std::int64_t from, std::int64_t to);

// The frequency in Hz of a clean tone on one channel over frames [from, to) at `rate`: whole
// cycles between the first and the last upward crossing. 0 with fewer than two crossings.
double toneFrequency(const std::vector<float>& samples, std::size_t channels, std::size_t channel, std::int64_t from,
                     std::int64_t to, double rate);

// The first and the last frame in which any channel's magnitude exceeds `threshold`; both -1
// when none does.
struct SoundSpan {
    std::int64_t first = -1;
    std::int64_t last = -1;
};
SoundSpan soundSpan(const std::vector<float>& samples, std::size_t channels, float threshold);

}  // namespace sorvanti::fixtures

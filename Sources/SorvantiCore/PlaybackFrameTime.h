#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sorvanti {

// The output sample rates that clock mappings, planning horizons and planned starts accept.
inline constexpr std::array<std::int64_t, 2> playbackSampleRates{44100, 48000};
bool isPlaybackSampleRate(std::int64_t sampleRate);

// One day of frames at a sample rate: the planning reach.
inline constexpr std::int64_t playbackPlanningDaySeconds = 86400;

// The one conversion of a span of seconds into output frames: `baseFrame` plus the ceiling of
// seconds × sampleRate, so an instant between two frames maps to the later one. nullopt when
// the product is not finite or the sum leaves the 64-bit range.
std::optional<std::int64_t> frameAfter(std::int64_t baseFrame, double seconds, std::int64_t sampleRate);

}  // namespace sorvanti

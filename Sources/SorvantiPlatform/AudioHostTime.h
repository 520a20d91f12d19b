#pragma once

#include <cstdint>

namespace sorvanti {

// Conversions between host clock ticks and seconds. One tick is one nanosecond (the host clock
// is CLOCK_MONOTONIC). Pure functions; any thread.
struct AudioHostTime {
    static constexpr std::uint64_t ticksPerSecond = 1'000'000'000ULL;

    static double secondsForHostTime(std::uint64_t hostTime);
    // Rounds to the nearest tick; a negative or not-a-number value gives 0, a value beyond the
    // range gives the largest host time.
    static std::uint64_t hostTimeForSeconds(double seconds);
};

}  // namespace sorvanti

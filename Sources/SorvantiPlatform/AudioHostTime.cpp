#include "SorvantiPlatform/AudioHostTime.h"

#include <cmath>
#include <limits>

namespace sorvanti {

double AudioHostTime::secondsForHostTime(std::uint64_t hostTime) {
    // Whole seconds and the remainder separately, so large host times keep nanosecond detail.
    const auto whole = static_cast<double>(hostTime / ticksPerSecond);
    const auto rest = static_cast<double>(hostTime % ticksPerSecond);
    return whole + rest / static_cast<double>(ticksPerSecond);
}

std::uint64_t AudioHostTime::hostTimeForSeconds(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ticks = std::round(seconds * static_cast<double>(ticksPerSecond));
    // 2^64 as a double; anything at or beyond it saturates.
    if (ticks >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

}  // namespace sorvanti

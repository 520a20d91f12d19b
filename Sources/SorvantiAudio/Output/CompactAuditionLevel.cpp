/*
 * Finds the largest float gain, at most 1, that keeps a programme's scaled peak within the
 * ceiling, and carries the result to and from JSON. A division gives the starting gain and a loop
 * lowers it until the bound holds. Decoding uses the three-value constructor, so stored numbers
 * come back as written and are not recomputed.
 */
#include "SorvantiAudio/Output/CompactAuditionLevel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"

namespace sorvanti {

CompactAuditionLevel::CompactAuditionLevel(double programPeak) {
    const double p = programPeak;
    if (!std::isfinite(p) || p < 0) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    float g = (p == 0) ? 1.0f : static_cast<float>(std::min(samplePeakCeiling / p, 1.0));
    // A huge finite peak can underflow here: 1e300 gives 2.5e-302, which becomes 0 as a float.
    if (!(g > 0) || !std::isfinite(g)) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    if (p > 0) {
        // Rounding to float can land above the quotient. A peak of 0.5 starts at the float nearest
        // 0.05, which is slightly more than 0.05, so the exact product already exceeds 0.025.
        while (PCMAmplitudeBound::scale(p, g) > samplePeakCeiling) {
            g = std::nextafter(g, 0.0f);
            if (g == 0) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
        }
    }
    programSamplePeakUpperBound = p;
    trialOutputGain = g;
    trialSamplePeakUpperBound = PCMAmplitudeBound::scale(p, g);
}

JsonValue CompactAuditionLevel::json() const {
    JsonValue object = JsonValue::object();
    object["programSamplePeakUpperBound"] = programSamplePeakUpperBound;
    object["trialOutputGain"] = static_cast<double>(trialOutputGain);
    object["trialSamplePeakUpperBound"] = trialSamplePeakUpperBound;
    return object;
}

CompactAuditionLevel CompactAuditionLevel::fromJson(const JsonObjectReader& object) {
    // The range is enforced before the cast because converting a double beyond float's range is
    // undefined.
    const double largest = std::numeric_limits<float>::max();
    return CompactAuditionLevel(object.number("programSamplePeakUpperBound"),
                                static_cast<float>(object.number("trialOutputGain", -largest, largest)),
                                object.number("trialSamplePeakUpperBound"));
}

}  // namespace sorvanti

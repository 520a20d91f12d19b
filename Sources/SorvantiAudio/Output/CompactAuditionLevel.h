#pragma once

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The quiet output gain for a headphone audition of a compact release: the largest
// single-precision gain whose conservative scaled peak stays at or below `samplePeakCeiling`.
struct CompactAuditionLevel {
    static constexpr double samplePeakCeiling = 0.025;
    static constexpr double maximumSeconds = 300;

    double programSamplePeakUpperBound = 0;
    float trialOutputGain = 1;
    double trialSamplePeakUpperBound = 0;

    // Throws AudioSessionFailure::invalidState when the peak is negative or not finite, when the
    // start gain is not positive and finite, or when lowering the gain would reach 0.
    explicit CompactAuditionLevel(double programPeak);
    // Stores the values as given (for decoding a stored level).
    CompactAuditionLevel(double programSamplePeakUpperBound, float trialOutputGain,
                         double trialSamplePeakUpperBound)
        : programSamplePeakUpperBound(programSamplePeakUpperBound),
          trialOutputGain(trialOutputGain),
          trialSamplePeakUpperBound(trialSamplePeakUpperBound) {}

    // Keys "programSamplePeakUpperBound", "trialOutputGain", "trialSamplePeakUpperBound".
    // Decoding requires all three and checks nothing further, except that the gain must fit a
    // single-precision value; throws JsonError.
    JsonValue json() const;
    static CompactAuditionLevel fromJson(const JsonObjectReader& object);

    friend bool operator==(const CompactAuditionLevel&, const CompactAuditionLevel&) = default;
};

}  // namespace sorvanti

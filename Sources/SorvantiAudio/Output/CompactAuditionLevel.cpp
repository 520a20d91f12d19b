#include "SorvantiAudio/Output/CompactAuditionLevel.h"

#include <algorithm>
#include <cmath>

#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"

namespace sorvanti {

CompactAuditionLevel::CompactAuditionLevel(double programPeak) {
    const double p = programPeak;
    if (!std::isfinite(p) || p < 0) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    float g = (p == 0) ? 1.0f : static_cast<float>(std::min(samplePeakCeiling / p, 1.0));
    if (!(g > 0) || !std::isfinite(g)) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    if (p > 0) {
        while (PCMAmplitudeBound::scale(p, g) > samplePeakCeiling) {
            g = std::nextafter(g, 0.0f);
            if (g == 0) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
        }
    }
    programSamplePeakUpperBound = p;
    trialOutputGain = g;
    trialSamplePeakUpperBound = PCMAmplitudeBound::scale(p, g);
}

}  // namespace sorvanti

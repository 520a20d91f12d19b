/*
 * Sets the sampling interval to one second in host time units and accepts only measured values
 * that are finite and above zero.
 */
#include "SorvantiAudio/Output/OutputLatencySamplingBudget.h"

#include <cmath>

#include "SorvantiPlatform/AudioHostTime.h"

namespace sorvanti {

OutputLatencySamplingBudget::OutputLatencySamplingBudget() : interval(AudioHostTime::hostTimeForSeconds(1.0)) {}

std::optional<double> OutputLatencySamplingBudget::accepted(double value) {
    if (std::isfinite(value) && value > 0) return value;
    return std::nullopt;
}

}  // namespace sorvanti

/*
 * Checks polling durations in the constructor, so that a policy object exists only with finite
 * values inside their ranges.
 */
#include "SorvantiDelivery/Download/DevicePollingPolicy.h"

#include <cmath>

#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"

namespace sorvanti {
namespace {

bool within(double value, double lowest, double highest) {
    return std::isfinite(value) && value >= lowest && value <= highest;
}

}  // namespace

DevicePollingPolicy::DevicePollingPolicy(const Durations& durations) : durations_(durations) {
    // initialRetry is checked before it serves as the lower bound of maximumRetry: 60 with a
    // maximum of 30 throws.
    if (!within(durations.interval, 1, 86400) || !within(durations.initialRetry, 1, 3600) ||
        !within(durations.maximumRetry, durations.initialRetry, 86400)) {
        throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
    }
}

}  // namespace sorvanti

#pragma once

namespace sorvanti {

// The validated timing of a polling worker, in seconds: the time between polls while nothing
// fails, the first retry delay after a retryable failure, and the ceiling of the doubling retry
// delay. A plain value; once made, its values are valid.
class DevicePollingPolicy {
public:
    struct Durations {
        double interval = 0;
        double initialRetry = 0;
        double maximumRetry = 0;
    };

    // Throws DeviceDownloadFailure(requiresAttention) unless every value is finite,
    // 1 <= interval <= 86400, 1 <= initialRetry <= 3600 and
    // initialRetry <= maximumRetry <= 86400.
    explicit DevicePollingPolicy(const Durations& durations);

    double interval() const noexcept { return durations_.interval; }
    double initialRetry() const noexcept { return durations_.initialRetry; }
    double maximumRetry() const noexcept { return durations_.maximumRetry; }

    friend bool operator==(const DevicePollingPolicy& lhs, const DevicePollingPolicy& rhs) {
        return lhs.interval() == rhs.interval() && lhs.initialRetry() == rhs.initialRetry() &&
               lhs.maximumRetry() == rhs.maximumRetry();
    }

private:
    Durations durations_;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"

namespace sorvanti {

// The bookkeeping the collection worker keeps around every pass: attempt and success times,
// outcome, failure reason, consecutive failures, backlog trend, growth samples, backlog age
// and warnings per lane. Only the lanes "song" and "chime" are recorded: a per-lane operation
// for any other name changes nothing at all. A plain value without lock or clock: times are
// passed in (`at` wall-clock Unix seconds, `uptime` monotonic seconds). Its owner keeps it under
// its own mutex. Nothing here throws.
class JournalCollectionMonitor {
public:
    // Warnings and bounds of the lane diagnostics.
    static constexpr std::int64_t largeBacklogEvents = 4096;
    static constexpr double persistentBacklogSeconds = 900;
    static constexpr std::int64_t growingSamples = 3;
    static constexpr std::int64_t failureLimit = 1'000'000;

    // The worker is about to sleep `delay` seconds: "waiting", next attempt at `at` + delay.
    void waiting(std::int64_t delay, double at);
    // A pass of `lane` starts: "collecting", no next attempt, the lane "inProgress".
    void begin(std::string_view lane, double at, double uptime);
    // A pass of `result.lane` succeeded; `at` and `uptime` are taken at its end.
    void succeeded(const JournalCollectionResult& result, double at, double uptime);
    // A pass of `lane` failed. A `cancelled` reason is no failure: it neither counts nor sets
    // the reason, so cancelling never raises attention.
    void failed(std::string_view lane, JournalCollectionReason::Case reason);
    // The worker has ended: "cancelled", no next attempt.
    void stopped();

    const JournalCollectionDiagnostics& snapshot() const noexcept { return snapshot_; }
    // Per lane, the uptime at which the current non-empty backlog was first seen.
    const std::map<std::string, double>& backlogSince() const noexcept { return backlogSince_; }
    // Per lane, the uptime at which the current or last pass began.
    const std::map<std::string, double>& attemptUptimes() const noexcept { return attemptUptimes_; }

private:
    JournalCollectionDiagnostics snapshot_;
    std::map<std::string, double> backlogSince_;
    std::map<std::string, double> attemptUptimes_;
};

}  // namespace sorvanti

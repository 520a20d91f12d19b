/*
 * Keeps the running diagnostics of the collection worker, fed by its events. A pass is reported by
 * begin() and then by failed() or succeeded(); waiting() covers the pauses and stopped() the end.
 * Trend, backlog age and warnings are worked out in succeeded() from the previous success, so
 * failed passes leave them as they were. There is no locking here; the owner has to serialise the
 * calls.
 */
#include "SorvantiDelivery/Collection/JournalCollectionMonitor.h"

#include <algorithm>

namespace sorvanti {
namespace {

bool isRecordedLane(std::string_view lane) { return lane == "song" || lane == "chime"; }

}  // namespace

void JournalCollectionMonitor::waiting(std::int64_t delay, double at) {
    snapshot_.workerState = "waiting";
    snapshot_.retryDelaySeconds = delay;
    // Wall-clock time: a delay of 120 from 1000 gives 1120.
    snapshot_.nextAttemptAtUnix = at + static_cast<double>(delay);
}

void JournalCollectionMonitor::begin(std::string_view lane, double at, double uptime) {
    if (!isRecordedLane(lane)) return;
    const std::string name(lane);
    snapshot_.workerState = "collecting";
    snapshot_.nextAttemptAtUnix.reset();
    // Remembered for succeeded(), which dates its sample from it.
    attemptUptimes_[name] = uptime;
    // Creates the lane on its first attempt. An earlier failure reason and count stay during the
    // retry.
    JournalCollectionLaneDiagnostics& diagnostics = snapshot_.lanes[name];
    diagnostics.lastAttemptAtUnix = at;
    diagnostics.lastAttemptOutcome = "inProgress";
}

void JournalCollectionMonitor::failed(std::string_view lane, JournalCollectionReason::Case reason) {
    if (!isRecordedLane(lane)) return;
    JournalCollectionLaneDiagnostics& diagnostics = snapshot_.lanes[std::string(lane)];
    // Being cancelled is no failure: the reason and count of earlier failed passes are kept.
    if (reason == JournalCollectionReason::Case::cancelled) {
        diagnostics.lastAttemptOutcome = "cancelled";
        return;
    }
    diagnostics.lastAttemptOutcome = "deferred";
    diagnostics.failureReason = reason;
    diagnostics.consecutiveFailures = std::min(diagnostics.consecutiveFailures + 1, failureLimit);
}

void JournalCollectionMonitor::succeeded(const JournalCollectionResult& result, double at, double uptime) {
    if (!isRecordedLane(result.lane)) return;
    const std::string& name = result.lane;
    const std::int64_t pending = result.pendingEvents;
    // A copy, because the lane's entry is replaced as a whole below.
    const JournalCollectionLaneDiagnostics previous = snapshot_.lanes[name];

    std::string trend = "unknown";
    // The first success has nothing to compare with and stays "unknown".
    if (auto last = snapshot_.results.find(name); last != snapshot_.results.end()) {
        const std::int64_t before = last->second.pendingEvents;
        trend = pending > before ? "growing" : pending < before ? "shrinking" : "unchanged";
    }
    // Three growing successes in a row reach the warning level, a fourth stays at 3, and any other
    // trend starts again from 0.
    const std::int64_t growth =
        trend == "growing" ? std::min(previous.consecutiveGrowthSamples + 1, growingSamples) : 0;

    // The age runs from the first success that found the backlog non-empty, across failed
    // passes, until a success finds it empty.
    double backlogSeconds = 0;
    if (pending <= 0) {
        backlogSince_.erase(name);
    } else {
        // try_emplace keeps an existing start: first seen at uptime 100, a success at 400 gives
        // 300 seconds.
        const double since = backlogSince_.try_emplace(name, uptime).first->second;
        backlogSeconds = std::max(uptime - since, 0.0);
    }

    std::vector<std::string> warnings;
    if (result.capacityWarning) warnings.emplace_back("sourceCapacity");
    if (pending >= largeBacklogEvents) warnings.emplace_back("backlogLarge");
    if (growth >= growingSamples) warnings.emplace_back("backlogGrowing");
    if (pending >= 1 && backlogSeconds >= persistentBacklogSeconds) warnings.emplace_back("backlogPersistent");

    // Replaced only after the trend was computed, or the result would be compared with itself.
    snapshot_.results[name] = result;
    snapshot_.lanes[name] = JournalCollectionLaneDiagnostics{
        .lastAttemptAtUnix = previous.lastAttemptAtUnix,
        .lastSuccessAtUnix = at,
        .lastAttemptOutcome = "succeeded",
        .failureReason = std::nullopt,
        .consecutiveFailures = 0,
        .pendingTrend = trend,
        .consecutiveGrowthSamples = growth,
        .backlogObservedSeconds = backlogSeconds,
        .warnings = std::move(warnings),
    };

    // The sample is dated from the start of this pass, when begin() saw it start.
    if (auto started = attemptUptimes_.find(name); started != attemptUptimes_.end() && started->second <= uptime) {
        snapshot_.sampleUptimes[name] = started->second;
    } else {
        // An older start time must not stay paired with the new result.
        snapshot_.sampleUptimes.erase(name);
    }
}

void JournalCollectionMonitor::stopped() {
    // The lanes keep their last diagnostics.
    snapshot_.workerState = "cancelled";
    snapshot_.nextAttemptAtUnix.reset();
}

}  // namespace sorvanti

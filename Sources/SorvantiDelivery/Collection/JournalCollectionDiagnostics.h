#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What an operator and the server learn of one lane's uploads. Times: wall clock as Unix
// seconds; backlogObservedSeconds in monotonic seconds. A plain value.
struct JournalCollectionLaneDiagnostics {
    std::optional<double> lastAttemptAtUnix{};
    std::optional<double> lastSuccessAtUnix{};
    // "notAttempted", "inProgress", "succeeded", "deferred" or "cancelled".
    std::string lastAttemptOutcome = "notAttempted";
    // Reason of the last failed pass; cleared by a success.
    std::optional<JournalCollectionReason::Case> failureReason{};
    // Failed passes since the last success, at most 1000000.
    std::int64_t consecutiveFailures = 0;
    // "unknown", "growing", "shrinking" or "unchanged".
    std::string pendingTrend = "unknown";
    // Successive successes with a growing backlog, at most 3.
    std::int64_t consecutiveGrowthSamples = 0;
    // How long the lane's backlog has been non-empty.
    double backlogObservedSeconds = 0;
    // Zero or more of "sourceCapacity", "backlogLarge", "backlogGrowing", "backlogPersistent",
    // in this order.
    std::vector<std::string> warnings;

    bool operator==(const JournalCollectionLaneDiagnostics&) const = default;

    // All nine keys; the three optional ones left out while absent.
    JsonValue json() const;
    // Requires the six non-optional keys; the optional ones may be missing or null; other keys
    // are ignored. An unknown failure reason text is JsonError(outOfRange). Throws JsonError.
    static JournalCollectionLaneDiagnostics fromJson(const JsonObjectReader& object);
};

// The whole collection worker's diagnostics. A plain value; its owner copies it out under its
// own mutex.
struct JournalCollectionDiagnostics {
    static constexpr std::int64_t schemaVersion = 1;

    // "waiting", "collecting" or "cancelled".
    std::string workerState = "waiting";
    std::optional<double> nextAttemptAtUnix{};
    std::int64_t retryDelaySeconds = 10;
    std::map<std::string, JournalCollectionLaneDiagnostics> lanes;
    // Per lane, the last successful pass's result and the uptime at which that pass began.
    // Never written to JSON.
    std::map<std::string, JournalCollectionResult> results;
    std::map<std::string, double> sampleUptimes;

    bool operator==(const JournalCollectionDiagnostics&) const = default;

    // "journalCollectionDeferred" while any lane holds a failure reason; none otherwise.
    std::optional<std::string> attention() const;

    // Exactly the keys schemaVersion, workerState, nextAttemptAtUnix (left out while absent),
    // retryDelaySeconds and lanes.
    JsonValue json() const;
    // Requires workerState, retryDelaySeconds and lanes; nextAttemptAtUnix may be missing;
    // schemaVersion is not read; results and sampleUptimes start empty. Throws JsonError.
    static JournalCollectionDiagnostics fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti

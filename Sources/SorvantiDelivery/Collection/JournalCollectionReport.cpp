/*
 * Condenses a diagnostics snapshot into the numbered report and writes that report as JSON. make()
 * walks the snapshot's lanes and has sampleOf() join each one, by name, with its last result and
 * sample uptime; the json() methods then nest sample in lane and lane in report. No clock is read
 * here, so the uptime passed in must come from the same monotonic clock as the sample uptimes, or
 * the ages mean nothing.
 */
#include "SorvantiDelivery/Collection/JournalCollectionReport.h"

#include <algorithm>
#include <cmath>

namespace sorvanti {
namespace {

std::optional<JournalCollectionReport::Sample> sampleOf(const JournalCollectionDiagnostics& snapshot,
                                                        const std::string& lane, double uptime) {
    const auto result = snapshot.results.find(lane);
    const auto sampled = snapshot.sampleUptimes.find(lane);
    // The order matters: each iterator is compared with end() before it is dereferenced. The
    // finiteness test is needed beside the last comparison, because a NaN uptime makes
    // `sampled->second > uptime` false and would slip through.
    if (result == snapshot.results.end() || !result->second.sourceLatestSequence ||
        sampled == snapshot.sampleUptimes.end() || !std::isfinite(uptime) || sampled->second > uptime) {
        return std::nullopt;
    }
    const JournalCollectionResult& last = result->second;
    // The age cannot fall below 0, since a sample later than `uptime` was turned away above. A
    // sample taken at 1000 and reported at 1042.5 has an age of 42.5 seconds; a difference of
    // 40,000,000 is cut to 31,622,400.
    return JournalCollectionReport::Sample{
        .receivedThrough = last.receivedThrough,
        .pendingEvents = last.pendingEvents,
        .sourceLatestSequence = *last.sourceLatestSequence,
        .databaseBytes = last.databaseBytes,
        .ageSeconds = std::min(uptime - sampled->second, JournalCollectionReport::longestSeconds),
        .retention = last.retention,
    };
}

}  // namespace

JsonValue JournalCollectionReport::Sample::json() const {
    JsonValue document = JsonValue::object();
    document["receivedThrough"] = receivedThrough;
    document["pendingEvents"] = pendingEvents;
    document["sourceLatestSequence"] = sourceLatestSequence;
    document["databaseBytes"] = databaseBytes;
    document["ageSeconds"] = ageSeconds;
    if (retention) document["retention"] = retention->json();
    return document;
}

JsonValue JournalCollectionReport::Lane::json() const {
    JsonValue document = JsonValue::object();
    document["lastAttemptOutcome"] = lastAttemptOutcome;
    document["consecutiveFailures"] = consecutiveFailures;
    document["pendingTrend"] = pendingTrend;
    document["consecutiveGrowthSamples"] = consecutiveGrowthSamples;
    document["backlogObservedSeconds"] = backlogObservedSeconds;
    document["warnings"] = warnings;
    // The lane stores the bare enum value. Wrapping it in a JournalCollectionReason gives the case
    // name, the text that caseNamed() can read back.
    if (failureReason) document["failureReason"] = JournalCollectionReason(*failureReason).caseName();
    if (sample) document["sample"] = sample->json();
    return document;
}

JournalCollectionReport JournalCollectionReport::make(const JournalCollectionDiagnostics& snapshot,
                                                      std::int64_t runGeneration, std::int64_t sequence,
                                                      double uptime) {
    JournalCollectionReport report{.runGeneration = runGeneration,
                                   .sequence = sequence,
                                   .workerState = snapshot.workerState,
                                   .retryDelaySeconds = snapshot.retryDelaySeconds};
    // The snapshot's lanes alone decide what is reported: a lane that has no result yet still gets
    // an entry, only without a sample, and a result whose name has no lane is passed over. The
    // backlog time is limited from above only.
    for (const auto& [name, lane] : snapshot.lanes) {
        report.lanes.emplace(name, Lane{.lastAttemptOutcome = lane.lastAttemptOutcome,
                                        .consecutiveFailures = lane.consecutiveFailures,
                                        .pendingTrend = lane.pendingTrend,
                                        .consecutiveGrowthSamples = lane.consecutiveGrowthSamples,
                                        .backlogObservedSeconds = std::min(lane.backlogObservedSeconds, longestSeconds),
                                        .warnings = lane.warnings,
                                        .failureReason = lane.failureReason,
                                        .sample = sampleOf(snapshot, name, uptime)});
    }
    return report;
}

JsonValue JournalCollectionReport::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["runGeneration"] = runGeneration;
    document["sequence"] = sequence;
    document["workerState"] = workerState;
    document["retryDelaySeconds"] = retryDelaySeconds;
    // Created before the loop, so a report without lanes still writes "lanes" as an empty object.
    JsonValue laneDocuments = JsonValue::object();
    for (const auto& [name, lane] : lanes) laneDocuments[name] = lane.json();
    document["lanes"] = std::move(laneDocuments);
    return document;
}

}  // namespace sorvanti

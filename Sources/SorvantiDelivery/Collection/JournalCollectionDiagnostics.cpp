/*
 * Converts the collection diagnostics to JSON and back, and derives the attention text from the
 * lanes. The worker document nests one lane document per name, and both readers expect the key
 * names their writers use. Missing required keys and unknown failure reasons surface as JsonError.
 */
#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"

#include <algorithm>

namespace sorvanti {

JsonValue JournalCollectionLaneDiagnostics::json() const {
    JsonValue document = JsonValue::object();
    setIfPresent(document, "lastAttemptAtUnix", lastAttemptAtUnix);
    setIfPresent(document, "lastSuccessAtUnix", lastSuccessAtUnix);
    document["lastAttemptOutcome"] = lastAttemptOutcome;
    // Written by name; fromJson turns the name back through caseNamed, so the two must agree on
    // the texts.
    if (failureReason) document["failureReason"] = JournalCollectionReason(*failureReason).caseName();
    document["consecutiveFailures"] = consecutiveFailures;
    document["pendingTrend"] = pendingTrend;
    document["consecutiveGrowthSamples"] = consecutiveGrowthSamples;
    document["backlogObservedSeconds"] = backlogObservedSeconds;
    document["warnings"] = warnings;
    return document;
}

JournalCollectionLaneDiagnostics JournalCollectionLaneDiagnostics::fromJson(const JsonObjectReader& object) {
    JournalCollectionLaneDiagnostics lane;
    lane.lastAttemptAtUnix = object.optionalNumber("lastAttemptAtUnix");
    lane.lastSuccessAtUnix = object.optionalNumber("lastSuccessAtUnix");
    lane.lastAttemptOutcome = object.string("lastAttemptOutcome");
    if (auto reason = object.optionalValue("failureReason")) {
        lane.failureReason = JournalCollectionReason::caseNamed(reason->string());
        // The error carries the path of the offending value, which leads to the lane it came from.
        if (!lane.failureReason) throw JsonError(JsonError::Case::outOfRange, reason->path());
    }
    lane.consecutiveFailures = object.int64("consecutiveFailures");
    lane.pendingTrend = object.string("pendingTrend");
    lane.consecutiveGrowthSamples = object.int64("consecutiveGrowthSamples");
    lane.backlogObservedSeconds = object.number("backlogObservedSeconds");
    // Kept in array order, so the order of the warnings survives a round trip.
    for (const JsonValueReader& warning : object.array("warnings")) lane.warnings.push_back(warning.string());
    return lane;
}

std::optional<std::string> JournalCollectionDiagnostics::attention() const {
    // Looks at the stored reason, not at the last outcome: a lane that failed and is now in
    // progress or cancelled still counts. Without lanes the answer is none.
    const bool deferred = std::any_of(lanes.begin(), lanes.end(),
                                      [](const auto& entry) { return entry.second.failureReason.has_value(); });
    if (deferred) return "journalCollectionDeferred";
    return std::nullopt;
}

JsonValue JournalCollectionDiagnostics::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["workerState"] = workerState;
    setIfPresent(document, "nextAttemptAtUnix", nextAttemptAtUnix);
    document["retryDelaySeconds"] = retryDelaySeconds;
    // Starts as an object so that an empty map is still written as one, which fromJson requires.
    JsonValue laneDocuments = JsonValue::object();
    for (const auto& [name, lane] : lanes) laneDocuments[name] = lane.json();
    document["lanes"] = std::move(laneDocuments);
    return document;
}

JournalCollectionDiagnostics JournalCollectionDiagnostics::fromJson(const JsonObjectReader& object) {
    // A value read back equals the written one only if its results and sampleUptimes were empty.
    JournalCollectionDiagnostics diagnostics;
    diagnostics.workerState = object.string("workerState");
    diagnostics.nextAttemptAtUnix = object.optionalNumber("nextAttemptAtUnix");
    diagnostics.retryDelaySeconds = object.int64("retryDelaySeconds");
    const JsonObjectReader lanes = object.object("lanes");
    // Lane names are taken as they come, not limited to known ones.
    for (const std::string& name : lanes.keys()) {
        diagnostics.lanes.emplace(name, JournalCollectionLaneDiagnostics::fromJson(lanes.object(name)));
    }
    return diagnostics;
}

}  // namespace sorvanti

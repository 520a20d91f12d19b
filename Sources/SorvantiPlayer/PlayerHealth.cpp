/*
 * Converts the classic runtime's health record and its journal budget to JSON and back. Both
 * directions spell the same keys, so a key has to change in toJson and fromJson together, or
 * records already written stop being readable. Nested parts such as the snapshot, the output route
 * and the diagnostics go through converters of their own. The reader checks presence and JSON
 * types but not meaning: it takes any string as a phase, for example.
 */
#include "SorvantiPlayer/PlayerHealth.h"

namespace sorvanti {
namespace {

// Text that does not parse as a UUID is reported as wrongType at the value's own path, so a
// malformed identifier reaches the caller as a JsonError like other bad values.
UUID uuidOf(const JsonValueReader& value) {
    if (auto parsed = UUID::parse(value.string())) return *parsed;
    throw JsonError(JsonError::Case::wrongType, value.path());
}

}  // namespace

// Copies the numbers at the time of the call, so the budget in a record needs no JournalLimits to
// stay alive.
PlayerJournalBudget PlayerJournalBudget::of(const JournalLimits& limits) {
    return {.maximumEvents = limits.maximumEvents(),
            .maximumEncodedBytes = limits.maximumEncodedBytes(),
            .maximumDatabaseBytes = limits.maximumDatabaseBytes(),
            .reserveFreeBytes = limits.reserveFreeBytes()};
}

JsonValue PlayerJournalBudget::toJson() const {
    JsonValue document = JsonValue::object();
    document["maximumEvents"] = maximumEvents;
    document["maximumEncodedBytes"] = maximumEncodedBytes;
    document["maximumDatabaseBytes"] = maximumDatabaseBytes;
    document["reserveFreeBytes"] = reserveFreeBytes;
    return document;
}

// The braced fields are evaluated in the order written, so when several keys are bad the error
// names the first of them.
PlayerJournalBudget PlayerJournalBudget::fromJson(const JsonObjectReader& object) {
    return {.maximumEvents = object.int64("maximumEvents"),
            .maximumEncodedBytes = object.int64("maximumEncodedBytes"),
            .maximumDatabaseBytes = object.int64("maximumDatabaseBytes"),
            .reserveFreeBytes = object.int64("reserveFreeBytes")};
}

JsonValue PlayerHealth::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["pid"] = pid;
    // Anything that matches run identifiers as text has to expect the upper-case form.
    document["runID"] = runID.uppercaseString();
    document["capturedAtUTC"] = capturedAtUTC;
    document["uptimeSeconds"] = uptimeSeconds;
    document["phase"] = phase;
    setIfPresent(document, "reason", reason);
    document["initialSource"] = initialSource;
    document["observedThroughFrame"] = observedThroughFrame;
    // A UUID has to become text first, so presence is tested here by hand instead of through
    // setIfPresent.
    if (outputEpoch) document["outputEpoch"] = outputEpoch->uppercaseString();
    document["audioState"] = audioState;
    document["calendarState"] = calendarState;
    document["planningCoverage"] = planningCoverage;
    document["appliedPlans"] = appliedPlans;
    document["recoveries"] = recoveries;
    document["peakQueuedBlocks"] = peakQueuedBlocks;
    document["peakCheckpoints"] = peakCheckpoints;
    document["journalState"] = journalState;
    // Written in the order held: the sorting that the field promises has to be done by whoever
    // fills the list.
    document["journalIssues"] = journalIssues;
    document["savedBatches"] = savedBatches;
    document["updateState"] = updateState;
    document["updateFailures"] = updateFailures;
    document["reportingState"] = reportingState;
    document["reportingFailures"] = reportingFailures;
    // Leaving out an unset flag keeps three states apart: true, false and not recorded. Writing
    // false by default would turn "not recorded" into a definite no.
    setIfPresent(document, "workersDrained", workersDrained);
    setIfPresent(document, "stoppedReportAcknowledged", stoppedReportAcknowledged);
    // Written without a condition because fromJson requires this key, unlike the optional parts
    // that follow.
    document["snapshot"] = deviceStatusSnapshotJson(snapshot);
    if (observationDiagnostics) document["observationDiagnostics"] = observationDiagnostics->toJson();
    if (outputRoute) document["outputRoute"] = outputRoute->toJson();
    setIfPresent(document, "boundOutputUID", boundOutputUID);
    if (journalStorageBudget) document["journalStorageBudget"] = journalStorageBudget->toJson();
    return document;
}

// Fills a local record and returns it only at the end, so the caller gets a complete record or an
// exception, never a half-read one. The schema version is kept as found and not compared with 1.
PlayerHealth PlayerHealth::fromJson(const JsonObjectReader& object) {
    PlayerHealth health;
    health.schemaVersion = object.int64("schemaVersion");
    health.pid = object.int32("pid");
    health.runID = uuidOf(object.value("runID"));
    health.capturedAtUTC = object.string("capturedAtUTC");
    health.uptimeSeconds = object.number("uptimeSeconds");
    health.phase = object.string("phase");
    health.reason = object.optionalString("reason");
    health.initialSource = object.string("initialSource");
    health.observedThroughFrame = object.int64("observedThroughFrame");
    // Absent or null leaves the epoch empty, but a present value that is not a UUID still fails
    // the whole record.
    if (auto epoch = object.optionalValue("outputEpoch")) health.outputEpoch = uuidOf(*epoch);
    health.audioState = object.string("audioState");
    health.calendarState = object.string("calendarState");
    health.planningCoverage = object.string("planningCoverage");
    health.appliedPlans = object.int64("appliedPlans");
    health.recoveries = object.int64("recoveries");
    health.peakQueuedBlocks = object.int64("peakQueuedBlocks");
    health.peakCheckpoints = object.int64("peakCheckpoints");
    health.journalState = object.string("journalState");
    // The key itself is required; an empty array simply gives no issues. Order and duplicates are
    // kept, so a list written by toJson compares equal after reading.
    for (const JsonValueReader& issue : object.array("journalIssues")) health.journalIssues.push_back(issue.string());
    health.savedBatches = object.uint64("savedBatches");
    health.updateState = object.string("updateState");
    health.updateFailures = object.int64("updateFailures");
    health.reportingState = object.string("reportingState");
    health.reportingFailures = object.int64("reportingFailures");
    health.workersDrained = object.optionalBoolean("workersDrained");
    health.stoppedReportAcknowledged = object.optionalBoolean("stoppedReportAcknowledged");
    health.snapshot = deviceStatusSnapshotFromJson(object.object("snapshot"));
    // Optional covers only the object as a whole: once it is present, an error thrown by its own
    // reader rejects the entire health record. The same holds for the route and the budget below.
    if (auto report = object.optionalObject("observationDiagnostics")) {
        health.observationDiagnostics = ObservationDiagnosticsReport::fromJson(*report);
    }
    if (auto route = object.optionalObject("outputRoute")) health.outputRoute = HeadphoneMonitorSnapshot::fromJson(*route);
    health.boundOutputUID = object.optionalString("boundOutputUID");
    if (auto budget = object.optionalObject("journalStorageBudget")) {
        health.journalStorageBudget = PlayerJournalBudget::fromJson(*budget);
    }
    return health;
}

}  // namespace sorvanti

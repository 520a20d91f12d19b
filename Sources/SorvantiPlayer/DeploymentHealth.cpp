/*
 * Converts the deployment health record, and the completed handoff nested in it, to JSON and back.
 * Each toJson() has a fromJson() that reads the same keys, so a key added, renamed or made
 * optional on one side must change on the other too. Optional members use the optional reading
 * calls, while the rest are read as required. A decoding error leaves as an exception, so a caller
 * gets a whole record or none.
 */
#include "SorvantiPlayer/DeploymentHealth.h"

namespace sorvanti {
namespace {

// Tells an absent identifier from a malformed one: no text under the key gives none, while text
// that is not a UUID, such as "abc", throws wrongType with the path of that member, so the error
// names the place in the document.
std::optional<UUID> optionalUUID(const JsonObjectReader& object, std::string_view key) {
    const std::optional<std::string> text = object.optionalString(key);
    if (!text) return std::nullopt;
    std::optional<UUID> parsed = UUID::parse(*text);
    if (!parsed) throw JsonError(JsonError::Case::wrongType, object.value(key).path());
    return parsed;
}

// Works for any type with a static fromJson taking an object reader. An absent member gives none;
// one that is present must decode fully, because errors from Record::fromJson pass through to the
// caller.
template <typename Record>
std::optional<Record> optionalRecord(const JsonObjectReader& object, std::string_view key) {
    if (std::optional<JsonObjectReader> member = object.optionalObject(key)) return Record::fromJson(*member);
    return std::nullopt;
}

}  // namespace

// An absent old output epoch leaves its key out instead of writing a placeholder, which
// optionalUUID() reads back as none.
JsonValue CompletedDeploymentHandoff::toJson() const {
    JsonValue object = JsonValue::object();
    object["fromGeneration"] = fromGeneration;
    object["toGeneration"] = toGeneration;
    object["reason"] = reason;
    setIfPresent(object, "observedFadeThroughFrame", observedFadeThroughFrame);
    object["lastOldObservedFrame"] = lastOldObservedFrame;
    if (oldOutputEpoch) object["oldOutputEpoch"] = oldOutputEpoch->uppercaseString();
    object["oldWorkersDrained"] = oldWorkersDrained;
    return object;
}

// The initializers must stay in the order in which the struct declares its members, as designated
// initializers require. They are also evaluated in that order, so with several bad members the
// error is that of the first one listed.
CompletedDeploymentHandoff CompletedDeploymentHandoff::fromJson(const JsonObjectReader& object) {
    return {.fromGeneration = object.int64("fromGeneration"),
            .toGeneration = object.int64("toGeneration"),
            .reason = object.string("reason"),
            .observedFadeThroughFrame = object.optionalInt64("observedFadeThroughFrame"),
            .lastOldObservedFrame = object.int64("lastOldObservedFrame"),
            .oldOutputEpoch = optionalUUID(object, "oldOutputEpoch"),
            .oldWorkersDrained = object.boolean("oldWorkersDrained")};
}

// Required members are written even when zero, false or empty, because fromJson() reads them
// without an optional call. The conditional ones appear only when they hold a value.
JsonValue DeploymentHealth::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["pid"] = pid;
    object["phase"] = phase;
    object["outputMode"] = outputMode;
    object["capturedAtUnix"] = capturedAtUnix;
    // Written in upper case, like the handoff's epoch, so that identifiers have one spelling
    // throughout the document.
    if (runID) object["runID"] = runID->uppercaseString();
    object["observationDiagnostics"] = observationDiagnostics.toJson();
    object["peakQueuedBlocks"] = peakQueuedBlocks;
    object["peakCheckpoints"] = peakCheckpoints;
    object["rejectedPCMCommands"] = rejectedPCMCommands;
    object["journalSavedBatches"] = journalSavedBatches;
    object["journalState"] = journalState;
    // Built even without issues: an empty list becomes [] and not a missing key, since the reader
    // asks for the array unconditionally.
    JsonValue issues = JsonValue::array();
    for (const std::string& issue : journalIssues) issues.push_back(issue);
    object["journalIssues"] = std::move(issues);
    setIfPresent(object, "playingGeneration", playingGeneration);
    setIfPresent(object, "pendingGeneration", pendingGeneration);
    setIfPresent(object, "durableGeneration", durableGeneration);
    setIfPresent(object, "handoffState", handoffState);
    setIfPresent(object, "handoffReason", handoffReason);
    setIfPresent(object, "observedFadeThroughFrame", observedFadeThroughFrame);
    object["observedThroughFrame"] = observedThroughFrame;
    object["audioState"] = audioState;
    object["recoveries"] = recoveries;
    // The nested record is converted by its own type, so its keys are governed there and not here.
    if (lifecycle) object["lifecycle"] = lifecycle->toJson();
    setIfPresent(object, "updateAttention", updateAttention);
    setIfPresent(object, "activationAttention", activationAttention);
    object["rollbackCount"] = rollbackCount;
    object["switches"] = switches;
    setIfPresent(object, "rejectedGeneration", rejectedGeneration);
    object["acousticOutputConfirmed"] = acousticOutputConfirmed;
    // Three cases stay apart: no value, false for workers that did not drain, and true for those
    // that did.
    setIfPresent(object, "workersDrained", workersDrained);
    // One member per lane, with the lane's name as its key: results for lanes "a" and "b" give
    // {"a": ..., "b": ...}, and no results give an empty object.
    JsonValue lanes = JsonValue::object();
    for (const auto& [lane, result] : journalCollection) lanes[lane] = result.json();
    object["journalCollection"] = std::move(lanes);
    setIfPresent(object, "journalCollectionAttention", journalCollectionAttention);
    if (journalCollectionDiagnostics) object["journalCollectionDiagnostics"] = journalCollectionDiagnostics->json();
    setIfPresent(object, "journalDiagnosticsDelivery", journalDiagnosticsDelivery);
    object["journalCollectionEnabled"] = journalCollectionEnabled;
    if (lastHandoff) object["lastHandoff"] = lastHandoff->toJson();
    return object;
}

// Fills a default-constructed record member by member. If any read throws, the partly filled
// record is discarded with the stack frame.
DeploymentHealth DeploymentHealth::fromJson(const JsonObjectReader& object) {
    DeploymentHealth health;
    health.schemaVersion = object.int64("schemaVersion");
    health.pid = object.int32("pid");
    health.phase = object.string("phase");
    health.outputMode = object.string("outputMode");
    health.capturedAtUnix = object.number("capturedAtUnix");
    health.runID = optionalUUID(object, "runID");
    health.observationDiagnostics = ObservationDiagnosticsReport::fromJson(object.object("observationDiagnostics"));
    health.peakQueuedBlocks = object.int64("peakQueuedBlocks");
    health.peakCheckpoints = object.int64("peakCheckpoints");
    health.rejectedPCMCommands = object.int64("rejectedPCMCommands");
    health.journalSavedBatches = object.uint64("journalSavedBatches");
    health.journalState = object.string("journalState");
    // Appended in document order, so the issues come back in the order toJson() wrote them. One
    // entry that is not a string fails the whole record.
    for (const JsonValueReader& issue : object.value("journalIssues").array()) {
        health.journalIssues.push_back(issue.string());
    }
    health.playingGeneration = object.optionalInt64("playingGeneration");
    health.pendingGeneration = object.optionalInt64("pendingGeneration");
    health.durableGeneration = object.optionalInt64("durableGeneration");
    health.handoffState = object.optionalString("handoffState");
    health.handoffReason = object.optionalString("handoffReason");
    health.observedFadeThroughFrame = object.optionalInt64("observedFadeThroughFrame");
    health.observedThroughFrame = object.int64("observedThroughFrame");
    health.audioState = object.string("audioState");
    health.recoveries = object.int64("recoveries");
    // none here means that the document has no lifecycle object; a present but broken one throws
    // instead of passing for absent.
    health.lifecycle = optionalRecord<CompactLifecycleStatus>(object, "lifecycle");
    health.updateAttention = object.optionalString("updateAttention");
    health.activationAttention = object.optionalString("activationAttention");
    health.rollbackCount = object.int64("rollbackCount");
    health.switches = object.int64("switches");
    health.rejectedGeneration = object.optionalInt64("rejectedGeneration");
    health.acousticOutputConfirmed = object.boolean("acousticOutputConfirmed");
    health.workersDrained = object.optionalBoolean("workersDrained");
    const JsonObjectReader lanes = object.object("journalCollection");
    // The lane names come from the document's own keys and are not checked against a fixed list,
    // so a new lane needs no change here. Each lane's value must be an object that decodes as a
    // collection result.
    for (const std::string& lane : lanes.keys()) {
        health.journalCollection.emplace(lane, JournalCollectionResult::fromJson(lanes.object(lane)));
    }
    health.journalCollectionAttention = object.optionalString("journalCollectionAttention");
    health.journalCollectionDiagnostics =
        optionalRecord<JournalCollectionDiagnostics>(object, "journalCollectionDiagnostics");
    health.journalDiagnosticsDelivery = object.optionalString("journalDiagnosticsDelivery");
    health.journalCollectionEnabled = object.boolean("journalCollectionEnabled");
    // Goes through CompletedDeploymentHandoff::fromJson(), so a malformed epoch inside the last
    // handoff rejects the entire health record, not just the handoff.
    health.lastHandoff = optionalRecord<CompletedDeploymentHandoff>(object, "lastHandoff");
    return health;
}

}  // namespace sorvanti

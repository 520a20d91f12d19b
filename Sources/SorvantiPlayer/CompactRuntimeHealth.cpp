#include "SorvantiPlayer/CompactRuntimeHealth.h"

#include <algorithm>

#include "SorvantiSupport/Iso8601.h"

namespace sorvanti {

CompactAudioView CompactAudioView::of(const AsyncRecoveringAudioPlayer& audio) {
    return {.state = audio.state(),
            .generation = audio.generation(),
            .lastObservedFrame = audio.lastObservedFrame(),
            .successfulRecoveries = audio.successfulRecoveries(),
            .statistics = audio.sourceStatistics(),
            .evidence = audio.evidenceDiagnostics()};
}

JsonValue CompactRuntimeHealth::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["pid"] = pid;
    document["runID"] = runID.uppercaseString();
    document["capturedAtUTC"] = capturedAtUTC;
    document["phase"] = phase;
    setIfPresent(document, "releaseID", releaseID);
    document["playbackAdopted"] = playbackAdopted;
    document["outputMode"] = outputMode;
    document["audioState"] = audioState;
    if (auditionLevel) document["auditionLevel"] = auditionLevel->json();
    document["generation"] = generation;
    document["observedThroughFrame"] = observedThroughFrame;
    document["recoveries"] = recoveries;
    document["observationDiagnostics"] = observationDiagnostics.toJson();
    document["peakQueuedBlocks"] = peakQueuedBlocks;
    document["peakCheckpoints"] = peakCheckpoints;
    document["rejectedPCMCommands"] = rejectedPCMCommands;
    document["journalSavedBatches"] = journalSavedBatches;
    if (lifecycle) document["lifecycle"] = lifecycle->toJson();
    if (outputRoute) document["outputRoute"] = outputRoute->toJson();
    setIfPresent(document, "boundOutputUID", boundOutputUID);
    document["journalState"] = journalState;
    JsonValue issues = JsonValue::array();
    for (const std::string& issue : journalIssues) issues.push_back(issue);
    document["journalIssues"] = std::move(issues);
    setIfPresent(document, "workersDrained", workersDrained);
    setIfPresent(document, "reason", reason);
    return document;
}

CompactRuntimeHealth makeCompactRuntimeHealth(const CompactRuntimeHealthParts& parts) {
    CompactRuntimeHealth record;
    record.pid = parts.pid;
    record.runID = parts.runID;
    try {
        record.capturedAtUTC = iso8601::formatWall(parts.capturedAt);
    } catch (const Iso8601Error&) {
        record.capturedAtUTC.clear();
    }
    record.phase = parts.phase;
    record.releaseID = parts.releaseID;
    record.outputMode = parts.policy == PlayerOutputPolicy::headphoneJackTrial ? "audio" : "muted";
    record.audioState = parts.audio ? std::string(rawValue(parts.audio->state)) : "notStarted";
    record.auditionLevel = parts.auditionLevel;
    std::optional<AudioEvidenceObservationDiagnostics> acquisition;
    if (parts.audio) {
        record.generation = parts.audio->generation;
        record.observedThroughFrame = parts.audio->lastObservedFrame;
        record.recoveries = parts.audio->successfulRecoveries;
        if (parts.audio->evidence) acquisition = parts.audio->evidence->observation;
        if (const auto& statistics = parts.audio->statistics) {
            record.peakQueuedBlocks = statistics->peakQueuedBlocks;
            record.peakCheckpoints = statistics->peakCheckpoints;
            if (statistics->lastProducedCommandDiagnostics) {
                record.rejectedPCMCommands = statistics->lastProducedCommandDiagnostics->rejectedCommands;
            }
        }
    }
    record.observationDiagnostics = ObservationDiagnosticsReport(
        std::move(acquisition),
        parts.journal ? std::optional(parts.journal->observationDiagnostics) : std::nullopt);
    record.lifecycle = parts.lifecycle;
    record.outputRoute = parts.outputRoute;
    record.boundOutputUID = parts.boundOutputUID;
    if (parts.journal) {
        record.journalSavedBatches = parts.journal->journal.savedBatches;
        record.journalState = std::string(toText(parts.journal->saveState));
        for (const PlaybackJournalIssue issue : parts.journal->issues) {
            record.journalIssues.emplace_back(toText(issue));
        }
        std::sort(record.journalIssues.begin(), record.journalIssues.end());
    } else {
        record.journalState = "notStarted";
    }
    record.workersDrained = parts.drained;
    record.reason = parts.reason;
    return record;
}

}  // namespace sorvanti

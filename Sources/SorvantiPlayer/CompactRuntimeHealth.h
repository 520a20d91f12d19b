#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiAudio/Output/CompactAuditionLevel.h"
#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"
#include "SorvantiPlaybackLogging/CompactLifecycleStatus.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// What a compact runtime's health reads of its recovering audio player, copied on the loop
// thread. A plain value.
struct CompactAudioView {
    AsyncRecoveryState state = AsyncRecoveryState::idle;
    std::uint64_t generation = 0;
    std::int64_t lastObservedFrame = 0;
    std::int64_t successfulRecoveries = 0;
    std::optional<AsyncPCMStatistics> statistics{};
    std::optional<AudioEvidenceDiagnostics> evidence{};

    // The player's current values. The player's (loop) thread.
    static CompactAudioView of(const AsyncRecoveringAudioPlayer& audio);
};

// The compact continuous runtime's record of itself: the running health ("health.json"), the
// result of an inspection ("inspection.json") and the outcome of a run ("last-run.json"). The
// launcher's supervisor reads `pid`, `phase`, `audioState`, `observedThroughFrame` and `runID`.
// A plain value; any thread.
struct CompactRuntimeHealth {
    std::int64_t schemaVersion = 1;
    std::int32_t pid = 0;
    UUID runID;
    std::string capturedAtUTC;
    std::string phase;  // "inspected", "running" or "stopped"
    std::optional<std::string> releaseID;
    bool playbackAdopted = false;
    std::string outputMode;  // "audio" or "muted"
    std::string audioState;  // the audio player's state, or "notStarted"
    std::optional<CompactAuditionLevel> auditionLevel;
    std::uint64_t generation = 0;
    std::int64_t observedThroughFrame = 0;
    std::int64_t recoveries = 0;
    ObservationDiagnosticsReport observationDiagnostics{std::nullopt, std::nullopt};
    std::int64_t peakQueuedBlocks = 0;
    std::int64_t peakCheckpoints = 0;
    std::int64_t rejectedPCMCommands = 0;
    std::uint64_t journalSavedBatches = 0;
    std::optional<CompactLifecycleStatus> lifecycle;
    std::optional<HeadphoneMonitorSnapshot> outputRoute;
    std::optional<std::string> boundOutputUID;
    std::string journalState;  // the bridge's save state, or "notStarted"
    std::vector<std::string> journalIssues;  // ascending
    std::optional<bool> workersDrained;
    std::optional<std::string> reason;

    // The 25 keys under the field names, absent optionals left out; the run ID in upper case.
    // Throws JsonError nonFinite only for a non-finite number, which the parts never hold.
    JsonValue toJson() const;
};

// Everything one record is built from; absent parts are parts the runtime does not have (yet).
struct CompactRuntimeHealthParts {
    std::string phase;
    std::optional<std::string> reason{};
    std::optional<bool> drained{};
    std::int32_t pid = 0;
    UUID runID;
    WallInstant capturedAt = 0;
    std::optional<PlayerOutputPolicy> policy{};
    std::optional<std::string> releaseID{};
    std::optional<CompactAuditionLevel> auditionLevel{};
    std::optional<CompactAudioView> audio{};
    std::optional<CompactLifecycleStatus> lifecycle{};
    std::optional<PlaybackJournalBridgeSnapshot> journal{};
    std::optional<HeadphoneMonitorSnapshot> outputRoute{};
    std::optional<std::string> boundOutputUID{};
};

// Builds the record: "audio" output for the trial policy, else "muted"; "notStarted" audio and
// journal states and zero counters for missing parts; the observation diagnostics from the
// audio player's acquisition side and the bridge's journal side; the issue names sorted. Cannot
// fail (a wall time outside the years 0000-9999 gives an empty capture time).
CompactRuntimeHealth makeCompactRuntimeHealth(const CompactRuntimeHealthParts& parts);

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"
#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiPlaybackLogging/CompactLifecycleStatus.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The last finished switch-over of the compact deployment runtime. A plain value.
struct CompletedDeploymentHandoff {
    std::int64_t fromGeneration = 0;
    std::int64_t toGeneration = 0;
    // The handoff's reason, "unknown" when it had none.
    std::string reason;
    // Present when the reason is "fadeObserved".
    std::optional<std::int64_t> observedFadeThroughFrame{};
    // The old audio player's last observed frame when the switch completed.
    std::int64_t lastOldObservedFrame = 0;
    std::optional<UUID> oldOutputEpoch{};
    bool oldWorkersDrained = true;

    // The seven keys under their field names, absent optionals left out, UUIDs in upper case.
    JsonValue toJson() const;
    // The five required keys with their JSON types, the two optional ones absent or null;
    // unknown keys ignored. Throws JsonError.
    static CompletedDeploymentHandoff fromJson(const JsonObjectReader& object);

    bool operator==(const CompletedDeploymentHandoff&) const = default;
};

// The compact deployment runtime's health record: "health.json" every 2 s while running and
// once at the stop, and "last-run.json". The launcher's service supervisor reads `pid`,
// `phase`, `audioState`, `observedThroughFrame` and `runID`; their names and forms are a
// contract with it. A plain value; any thread.
struct DeploymentHealth {
    std::int64_t schemaVersion = 1;
    std::int32_t pid = 0;
    // "running", or "stopped:" and the stop reason.
    std::string phase;
    // "audio" or "muted".
    std::string outputMode;
    double capturedAtUnix = 0;
    std::optional<UUID> runID{};
    ObservationDiagnosticsReport observationDiagnostics{std::nullopt, std::nullopt};
    std::int64_t peakQueuedBlocks = 0;
    std::int64_t peakCheckpoints = 0;
    std::int64_t rejectedPCMCommands = 0;
    std::uint64_t journalSavedBatches = 0;
    std::string journalState = "notStarted";
    // Sorted ascending.
    std::vector<std::string> journalIssues{};
    std::optional<std::int64_t> playingGeneration{};
    std::optional<std::int64_t> pendingGeneration{};
    std::optional<std::int64_t> durableGeneration{};
    std::optional<std::string> handoffState{};
    std::optional<std::string> handoffReason{};
    std::optional<std::int64_t> observedFadeThroughFrame{};
    std::int64_t observedThroughFrame = 0;
    std::string audioState = "notStarted";
    std::int64_t recoveries = 0;
    std::optional<CompactLifecycleStatus> lifecycle{};
    std::optional<std::string> updateAttention{};
    std::optional<std::string> activationAttention{};
    std::int64_t rollbackCount = 0;
    std::int64_t switches = 0;
    std::optional<std::int64_t> rejectedGeneration{};
    bool acousticOutputConfirmed = false;
    // Absent while running.
    std::optional<bool> workersDrained{};
    std::map<std::string, JournalCollectionResult> journalCollection{};
    std::optional<std::string> journalCollectionAttention{};
    std::optional<JournalCollectionDiagnostics> journalCollectionDiagnostics{};
    std::optional<std::string> journalDiagnosticsDelivery{};
    bool journalCollectionEnabled = false;
    std::optional<CompletedDeploymentHandoff> lastHandoff{};

    // The 36 keys under their field names, absent optionals left out (never null). Throws
    // JsonError only for a value that cannot be written (a non-finite number).
    JsonValue toJson() const;
    // The required keys with their JSON types, the optional ones absent or null; unknown keys
    // ignored. Throws JsonError.
    static DeploymentHealth fromJson(const JsonObjectReader& object);

    bool operator==(const DeploymentHealth&) const = default;
};

}  // namespace sorvanti

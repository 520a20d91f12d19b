#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"
#include "SorvantiDelivery/Status/DeviceStatusSnapshot.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The journal storage limits the classic runtime runs with, as its health reports them.
struct PlayerJournalBudget {
    std::int64_t maximumEvents = 0;
    std::int64_t maximumEncodedBytes = 0;
    std::int64_t maximumDatabaseBytes = 0;
    std::int64_t reserveFreeBytes = 0;

    static PlayerJournalBudget of(const JournalLimits& limits);

    // The four fields as keys. The reader requires them as integers and ignores other keys;
    // throws JsonError.
    JsonValue toJson() const;
    static PlayerJournalBudget fromJson(const JsonObjectReader& object);

    bool operator==(const PlayerJournalBudget&) const = default;
};

// One health record of the classic runtime, written to "health.json", "inspection.json" and
// "last-run.json". The launcher's supervisor relies on "pid", "phase", "audioState",
// "observedThroughFrame" and "runID". A plain value; any thread.
struct PlayerHealth {
    std::int64_t schemaVersion = 1;
    std::int32_t pid = 0;
    UUID runID;
    std::string capturedAtUTC;
    double uptimeSeconds = 0;
    // "starting", "running", "stopped" or "inspected".
    std::string phase;
    // Stopped records only: "signal", "duration" or a failure code.
    std::optional<std::string> reason;
    std::string initialSource;
    std::int64_t observedThroughFrame = 0;
    std::optional<UUID> outputEpoch;
    std::string audioState;
    std::string calendarState;
    std::string planningCoverage;
    std::int64_t appliedPlans = 0;
    std::int64_t recoveries = 0;
    std::int64_t peakQueuedBlocks = 0;
    std::int64_t peakCheckpoints = 0;
    std::string journalState;
    // Sorted by code points.
    std::vector<std::string> journalIssues;
    std::uint64_t savedBatches = 0;
    std::string updateState;
    std::int64_t updateFailures = 0;
    std::string reportingState;
    std::int64_t reportingFailures = 0;
    std::optional<bool> workersDrained;
    std::optional<bool> stoppedReportAcknowledged;
    DeviceStatusSnapshot snapshot;
    std::optional<ObservationDiagnosticsReport> observationDiagnostics;
    std::optional<HeadphoneMonitorSnapshot> outputRoute;
    std::optional<std::string> boundOutputUID;
    std::optional<PlayerJournalBudget> journalStorageBudget;

    // Absent optionals are left out; UUIDs in upper case. Throws JsonError for a value that
    // cannot be written (a non-finite uptime).
    JsonValue toJson() const;
    // Requires every non-optional key with its JSON type, takes an optional key that is absent
    // or null as absent, ignores unknown keys. Throws JsonError.
    static PlayerHealth fromJson(const JsonObjectReader& object);

    bool operator==(const PlayerHealth&) const = default;
};

}  // namespace sorvanti

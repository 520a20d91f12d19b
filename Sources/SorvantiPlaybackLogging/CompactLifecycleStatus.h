#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The status of one playing compact release as its lifecycle reports it: which release, the
// lifecycle's state word ("waitingForOutput", "waitingForClock", "active", "draining",
// "ended"), the current output's epoch, the output and chime counters (totals of the retired
// daily chime controllers plus the current one's), whether the chime calendar is up to date,
// the reservations the current controller holds, the first attention text and whether every
// background worker has drained. The compact runtimes embed it in their health documents.
// Plain value; any thread.
struct CompactLifecycleStatus {
    std::string releaseID;
    std::string state;
    std::optional<UUID> outputEpoch;
    std::int64_t outputsStarted = 0;
    std::int64_t outputsDrained = 0;
    std::int64_t installedPlans = 0;
    std::int64_t completedChimes = 0;
    std::int64_t unavailableClockUpdates = 0;
    std::int64_t wallProjectionRegressions = 0;
    double maximumWallProjectionRegressionSeconds = 0;
    std::int64_t idleClockSuspensions = 0;
    std::int64_t idleClockResumptions = 0;
    std::int64_t reservedClockSuspensions = 0;
    std::int64_t reservedClockResumptions = 0;
    std::int64_t clockUnknownOccurrences = 0;
    std::int64_t wallClockSuspensions = 0;
    std::int64_t wallClockResumptions = 0;
    bool calendarReady = false;
    std::int64_t retainedReservations = 0;
    std::optional<std::string> attention;
    bool workersDrained = false;

    // Every key under its field's name; `outputEpoch` (upper-case UUID text) and `attention`
    // only when present. Throws JsonError nonFinite for a non-finite regression (never produced
    // by the lifecycle) when written.
    JsonValue toJson() const;
    // Requires the 19 other keys with their JSON types (integers as 64-bit integers, the
    // regression as a number, the flags as Booleans), accepts the two optional ones absent or
    // null and ignores unknown keys. Throws JsonError (missingKey, wrongType, outOfRange;
    // wrongType also for an epoch that is not UUID text).
    static CompactLifecycleStatus fromJson(const JsonObjectReader& object);

    friend bool operator==(const CompactLifecycleStatus&, const CompactLifecycleStatus&) = default;
};

}  // namespace sorvanti

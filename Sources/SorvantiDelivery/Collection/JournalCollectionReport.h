#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The document the journal diagnostics header carries: a numbered digest of the collection
// worker's diagnostics without wall-clock times (ages are differences of monotonic uptime).
// A plain value; any thread.
struct JournalCollectionReport {
    // Longest age or backlog reported: 366 days.
    static constexpr double longestSeconds = 31'622'400;

    // Taken from a lane's last successful result.
    struct Sample {
        std::int64_t receivedThrough = 0;
        std::int64_t pendingEvents = 0;
        std::int64_t sourceLatestSequence = 0;
        std::int64_t databaseBytes = 0;
        // Uptime since the successful pass began, at most longestSeconds.
        double ageSeconds = 0;
        std::optional<JournalCollectionRetention> retention{};

        bool operator==(const Sample&) const = default;
        JsonValue json() const;
    };

    struct Lane {
        std::string lastAttemptOutcome;
        std::int64_t consecutiveFailures = 0;
        std::string pendingTrend;
        std::int64_t consecutiveGrowthSamples = 0;
        // At most longestSeconds.
        double backlogObservedSeconds = 0;
        std::vector<std::string> warnings;
        std::optional<JournalCollectionReason::Case> failureReason{};
        std::optional<Sample> sample{};

        bool operator==(const Lane&) const = default;
        // failureReason and sample left out while absent.
        JsonValue json() const;
    };

    std::int64_t schemaVersion = 1;
    std::int64_t runGeneration = 0;
    std::int64_t sequence = 0;
    std::string workerState;
    std::int64_t retryDelaySeconds = 0;
    std::map<std::string, Lane> lanes{};

    bool operator==(const JournalCollectionReport&) const = default;

    // One lane per lane of the snapshot. A lane has a sample only when the snapshot holds its
    // result with a source latest sequence and its sample uptime, `uptime` is finite and the
    // sample uptime is not later than it.
    static JournalCollectionReport make(const JournalCollectionDiagnostics& snapshot, std::int64_t runGeneration,
                                        std::int64_t sequence, double uptime);

    // Keys as the field names.
    JsonValue json() const;
};

}  // namespace sorvanti

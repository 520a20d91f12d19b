#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What the watch needs of a background journal upload worker. Every member may be called from
// any thread and must not wait for a running pass.
class JournalWatchWorker {
public:
    virtual ~JournalWatchWorker() = default;
    // Asks the worker to stop; returns at once.
    virtual void cancel() = 0;
    // True once the worker has ended.
    virtual bool isIdle() const = 0;
    virtual JournalCollectionDiagnostics snapshot() const = 0;
};

// The journal watch of the device sync program: runs the background upload worker over a
// runtime root for a fixed time, then cancels it and waits a bounded drain for it to end.
struct JournalWatch {
    static constexpr double drainBudgetSeconds = 35;
    static constexpr double pollIntervalSeconds = 0.01;

    // Starts the worker for the credential file and the root. Default: AutomaticJournalCollection
    // without storage limits and with no initial delay, so its first pass runs at once.
    std::function<std::shared_ptr<JournalWatchWorker>(const std::filesystem::path& credentialURL,
                                                      const std::filesystem::path& root)>
        start;
    // Waits `seconds`, throwing CancellationError when the token is cancelled. Default: sleepFor.
    std::function<void(double seconds, const CancelToken& cancel)> sleep;
    // The uptime that bounds the drain. Null: the system clock.
    std::shared_ptr<const Clock> clock;
    double drainBudget = drainBudgetSeconds;
    double pollInterval = pollIntervalSeconds;

    // Starts the worker, sleeps `seconds` (1 to 3600, checked by the command line), cancels the
    // worker and waits while it is not idle, at most `drainBudget` seconds of uptime from the
    // cancellation, testing idleness before each poll. An idle worker's snapshot gives the
    // result: with `diagnostics` {"results": lane -> result, "diagnostics": the snapshot's
    // encoding}, else the lane -> result object alone (empty when no lane has a result).
    // Throws DeviceDownloadFailure(requiresAttention) when the worker is still running after the
    // drain, CancellationError when `cancel` ends a sleep; the worker is then left as it is.
    // Runs on the calling thread.
    JsonValue run(const std::filesystem::path& credentialURL, const std::filesystem::path& root, std::int64_t seconds,
                  bool diagnostics, const CancelToken& cancel = {}) const;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiDelivery/Collection/JournalCollectionMonitor.h"
#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiDelivery/Collection/JournalCollectionTelemetry.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// Keeps a runtime root's journals flowing to the server in the background. One detached task
// of background priority waits the initial delay, then runs one collection pass per lane
// ("song" from root/"journal", then "chime" from root/"chime-journal", each only while its
// "events.sqlite" exists) through the outboxes root/"log-collection"/<lane>, and sleeps 60 s
// after a clean pass, 120, 240 and at most 300 s after one, two, three or more failed passes in
// a row. Every attempt is recorded in a diagnostics monitor; nothing a pass throws leaves the
// worker. The reports of the journal diagnostics header are numbered by `telemetry()` over
// root/"log-collection"/"diagnostics".
//
// The task holds the worker until it ends; dropping every other reference does not stop it,
// only cancel() does. Sleeps and uploads observe the cancellation at once; a pass that is
// reading or writing files finishes first. There is no restart: a cancelled worker stays
// stopped.
//
// Threads: snapshot(), results(), attention(), isIdle(), telemetry() and cancel() may be called
// from any thread at any time and never wait for a pass. Not copyable.
class AutomaticJournalCollection {
public:
    // The player waits this long before the first pass; the device sync program's watch passes 0.
    static constexpr std::int64_t playerInitialDelaySeconds = 10;
    static constexpr std::int64_t cleanDelaySeconds = 60;
    static constexpr std::int64_t longestDelaySeconds = 300;

    struct Environment {
        // Wall clock and uptime of the monitor, the passes and their HTTPS budget. Null: the
        // system clock.
        std::shared_ptr<const Clock> clock;
        // Waits `seconds` or until the token is cancelled, then throwing CancellationError.
        // Null: sleepFor (real time).
        std::function<void(double seconds, const CancelToken& cancel)> sleep;
    };

    // Starts the worker for the credential file and the runtime root; `storageLimits` are what
    // every pass reports against (the player's journal limits; none for the device sync
    // program). Neither path is examined here: problems show as lane failures. Throws
    // std::system_error only when no thread can be started.
    static std::shared_ptr<AutomaticJournalCollection> start(
        std::filesystem::path credentialURL, std::filesystem::path root, std::optional<JournalLimits> storageLimits,
        std::int64_t initialDelaySeconds = playerInitialDelaySeconds, Environment environment = {});

    AutomaticJournalCollection(const AutomaticJournalCollection&) = delete;
    AutomaticJournalCollection& operator=(const AutomaticJournalCollection&) = delete;

    // A copy of the current diagnostics.
    JournalCollectionDiagnostics snapshot() const;
    // Per lane, the result of its last successful pass.
    std::map<std::string, JournalCollectionResult> results() const;
    // "journalCollectionDeferred" while a lane holds a failure reason.
    std::optional<std::string> attention() const;
    // True once the task has ended, which happens only after cancel().
    bool isIdle() const;
    // Asks the task to stop and returns at once. Repeated calls do nothing more.
    void cancel();

    JournalCollectionTelemetry& telemetry() noexcept { return telemetry_; }

private:
    struct Private {};

public:
    // Use start().
    AutomaticJournalCollection(Private, std::filesystem::path credentialURL, std::filesystem::path root,
                               std::optional<JournalLimits> storageLimits, std::int64_t initialDelaySeconds,
                               Environment environment);

private:
    void run();
    // One lane's pass with its monitor updates; true when it counts as failed.
    bool collectLane(const std::string& lane, const std::filesystem::path& journal, const CancelToken& token);

    const std::filesystem::path credentialURL_;
    const std::filesystem::path root_;
    const std::optional<JournalLimits> storageLimits_;
    const std::int64_t initialDelaySeconds_;
    const std::shared_ptr<const Clock> clock_;
    const std::function<void(double, const CancelToken&)> sleep_;
    JournalCollectionTelemetry telemetry_;
    CancelSource cancel_;
    mutable std::mutex lock_;  // guards monitor_ and done_
    JournalCollectionMonitor monitor_;
    bool done_ = false;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDelivery/Download/DevicePollingPolicy.h"
#include "SorvantiDelivery/Status/DeviceStatusSnapshot.h"
#include "SorvantiDelivery/Status/StatusRecords.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

namespace status {
class StatusSession;
}

enum class DeviceStatusReporterState { waiting, sending, needsAttention, stopped };

// "waiting", "sending", "needsAttention", "stopped".
std::string_view deviceStatusReporterStateName(DeviceStatusReporterState state);

// What one successful delivery gives its reporter: the accepted acknowledgement and the
// submission ID of the snapshot whose report it accepted.
struct StatusDeliveryCompletion {
    DeviceStatusAcknowledgement acknowledgement;
    std::optional<UUID> submission;

    bool operator==(const StatusDeliveryCompletion&) const = default;
};

// Delivers the owner's newest status snapshot to the management server in the background,
// without ever blocking the owner. It keeps only the newest submitted snapshot, runs at most one
// worker at a time (opening a status session on the status directory once and keeping it
// between workers), waits `interval` after a success and a doubling delay from `initialRetry`
// up to `maximumRetry` after a retryable failure (transport failures and failures of the
// network itself), and ends for good in needsAttention on any other failure or on a clock that
// is not finite, negative or going backwards.
//
// States: waiting (no worker; a delivery starts when due), sending (a worker runs),
// needsAttention and stopped (final: submits return none, ticks do nothing).
//
// Threads: construction, submit(), tick(), stop() and the views belong to one owner thread. The
// worker runs on its own thread and touches the reporter only to hand back its outcome, under a
// mutex that is never held across file or network work (apart from closing a released session).
// Destroying the reporter cancels a running worker without waiting for it; that worker ends on
// its own and releases the session it holds. Not copyable.
class AsyncDeviceStatusReporter {
public:
    // Runs a worker body on a thread of its own. It must not run the body before it returns; it
    // throws std::system_error when it cannot start one (the body has not run then).
    using TaskStarter = std::function<void(std::function<void()> body)>;

    struct Environment {
        // Uptime for the sessions it opens (age of each attempt, client budgets). Shared with
        // running workers, so that it outlives them. Null: the system clock.
        std::shared_ptr<const Clock> clock;
        // Null: a detached thread "sorvanti.status" of utility priority.
        TaskStarter startTask;
    };

    // Interval 15 s, first retry 5 s, longest retry 300 s.
    static DevicePollingPolicy defaultPolicy();

    // A waiting reporter for the credential file and the status directory; nothing is examined,
    // opened or started.
    AsyncDeviceStatusReporter(std::filesystem::path credentialURL, std::filesystem::path directory,
                              DevicePollingPolicy policy = defaultPolicy(), Environment environment = {});
    ~AsyncDeviceStatusReporter();
    AsyncDeviceStatusReporter(const AsyncDeviceStatusReporter&) = delete;
    AsyncDeviceStatusReporter& operator=(const AsyncDeviceStatusReporter&) = delete;

    // Keeps `snapshot`, captured at `capturedUptime` (seconds of uptime, checked only when the
    // report is numbered), as the one to deliver next, replacing any earlier one not yet handed
    // to a worker. Returns its new random submission ID; none when stopped or in needsAttention.
    // Throws RandomBytesError when no random ID can be made (nothing changes then).
    std::optional<UUID> submit(const DeviceStatusSnapshot& snapshot, double capturedUptime);

    // Makes the pending snapshot due without waiting out the interval after the last success:
    // the next tick that finds no worker running starts its delivery (a retry delay after a
    // failure still holds). For a final report that must not wait a whole interval. Does
    // nothing without a pending snapshot; ends when that snapshot goes to a worker.
    void expedite();

    // One step at the owner's current uptime: takes a finished worker's outcome, schedules the
    // next attempt, and starts a worker when a snapshot or a retry is due. Never waits for the
    // network; throws nothing.
    void tick(double uptime);

    // Ends reporting for good (state stopped): drops the pending snapshot and any untaken
    // outcome, cancels a running worker and releases the session at once, or, with a worker
    // running, when that worker ends.
    void stop();

    // True while a worker exists (after stop() too, until it has really ended).
    bool workerActive() const;

    DeviceStatusReporterState state() const noexcept { return state_; }
    // The last accepted acknowledgement.
    const std::optional<DeviceStatusAcknowledgement>& acknowledgement() const noexcept { return acknowledgement_; }
    // The submission whose report was last acknowledged: an owner's submission was delivered
    // when this equals the ID submit() returned.
    const std::optional<UUID>& lastAcknowledgedSubmission() const noexcept { return lastAcknowledgedSubmission_; }
    // Retryable failures since construction (never reset; saturating).
    std::int64_t failures() const noexcept { return failures_; }
    // The last failure; cleared by a success.
    const std::optional<DeviceDownloadFailure::Case>& lastFailure() const noexcept { return lastFailure_; }
    // Uptime before which no new worker starts; none while sending.
    const std::optional<double>& nextAttemptAt() const noexcept { return nextAttemptAt_; }
    const std::filesystem::path& credentialURL() const noexcept { return credentialURL_; }
    const std::filesystem::path& root() const noexcept { return root_; }
    const DevicePollingPolicy& policy() const noexcept { return policy_; }

    // The failure kind of a worker that threw `error`, first rule first: the worker was
    // cancelled, or CancellationError: cancelled; SyncError transport or TransferError (the
    // network): retryable; anything else: requiresAttention. Pure; any thread.
    static DeviceDownloadFailure::Case classify(const std::exception_ptr& error, bool taskCancelled);

private:
    struct Shared;

    bool startWorker(std::optional<status::PendingStatus> pending);
    void enterNeedsAttention(DeviceDownloadFailure::Case failure);

    const std::filesystem::path credentialURL_;
    const std::filesystem::path root_;
    const DevicePollingPolicy policy_;
    const std::shared_ptr<const Clock> clock_;
    const TaskStarter startTask_;
    // The part a worker reaches, weakly, to hand back its outcome; guarded by its own mutex.
    const std::shared_ptr<Shared> shared_;

    DeviceStatusReporterState state_ = DeviceStatusReporterState::waiting;
    std::optional<DeviceStatusAcknowledgement> acknowledgement_;
    std::optional<UUID> lastAcknowledgedSubmission_;
    std::int64_t failures_ = 0;
    std::optional<DeviceDownloadFailure::Case> lastFailure_;
    std::optional<double> nextAttemptAt_;
    std::optional<status::PendingStatus> pending_;
    double retryDelay_;
    std::optional<double> previousTime_;
    bool retryNeeded_ = false;
    bool expedited_ = false;
};

}  // namespace sorvanti

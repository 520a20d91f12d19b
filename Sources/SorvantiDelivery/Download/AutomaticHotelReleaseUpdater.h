#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "SorvantiAudio/Calendar/HotelReleaseUpdateBridge.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateTarget.h"
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Download/DeviceDownloadWorker.h"
#include "SorvantiDelivery/Download/DevicePollingPolicy.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Raw values equal the case names ("waiting", "downloading", "installing", "needsAttention",
// "stopped").
enum class AutomaticReleaseUpdateState { waiting, downloading, installing, needsAttention, stopped };

std::string_view rawValue(AutomaticReleaseUpdateState state);
// The case whose raw value is exactly `text`; none for any other text.
std::optional<AutomaticReleaseUpdateState> automaticReleaseUpdateState(std::string_view text);

// Why an automatic release updater holds in needsAttention (or, after stop(), how an
// outstanding install ended). Never thrown by the updater; a recorded value, compared by case
// and payload:
//   download           a pass failed with requiresAttention or cancelled (payload: the kind)
//   bridge             the release update bridge failed (payload: its failure's description)
//   invalidClock       a tick's uptime was not finite, negative or went backwards
//   invalidDownload    a completed pass or an install result does not fit what the updater holds
//   workerUnavailable  the worker refused to start, or delivered an outcome nobody expected
//   mutation           the install request was refused, or ended without installing
class AutomaticReleaseUpdateFailure : public Error {
    SORVANTI_ERROR_CASES(AutomaticReleaseUpdateFailure, download, bridge, invalidClock, invalidDownload,
                         workerUnavailable, mutation)

    static AutomaticReleaseUpdateFailure makeDownload(DeviceDownloadFailure::Case kind);
    static AutomaticReleaseUpdateFailure makeBridge(const HotelReleaseUpdateFailure& failure);

    // The failed pass's kind of a `download` failure; none for every other case.
    const std::optional<DeviceDownloadFailure::Case>& downloadFailure() const { return downloadFailure_; }
    // The bridge's failure of a `bridge` failure; none for every other case.
    const std::optional<HotelReleaseUpdateFailure>& bridgeFailure() const { return bridgeFailure_; }

private:
    std::optional<DeviceDownloadFailure::Case> downloadFailure_;
    std::optional<HotelReleaseUpdateFailure> bridgeFailure_;
};

// Keeps the player's installed complete release current without ever blocking the player. The
// owner calls tick(uptime) on every pass of its loop; each tick advances by at most one step of
// each kind: it collects an install request's result from the store, collects a finished
// download pass from the worker, submits a newer downloaded release to the store as an
// installDownloaded mutation through the release update bridge, ticks the bridge (which carries
// the store's new selection into playback), and starts a new pass when the next poll is due.
//
// Polls follow the policy: the first valid tick polls at once; a quiet pass (nothing assigned,
// or the installed release again) or an accepted install schedules the next poll one interval
// later; a retryable failure schedules it after a delay that starts at initialRetry and doubles
// up to maximumRetry (any completed pass resets it). Every other problem holds the updater in
// needsAttention with `failure` recorded: the worker is cancelled for good and the bridge
// stopped; there is no way out but a new updater. stop() ends it for good too.
//
// States: waiting -> downloading -> waiting (quiet or retryable) | installing (newer release)
// -> waiting (install accepted); any -> needsAttention (hold) | stopped (stop()).
//
// After a hold or stop() an outstanding install request is still collected by later ticks
// (counted in `installations` when it carries a receipt; after stop() a bad ending is recorded
// as `mutation` without changing the state). isQuiescent() tells when neither a pass nor an
// install request is outstanding, so that an owner shutting down can stop ticking.
//
// Threads: no lock and no thread of its own; construction, tick(), stop() and every view belong
// to one owner thread (the player's main thread). The pass runs on the worker's thread and the
// install on the store's worker; both are only polled, never waited for. Not copyable.
class AutomaticHotelReleaseUpdater {
public:
    // The release metadata bound of the preparations the bridge asks for.
    static constexpr std::int64_t maximumMetadataBytes = 2097152;

    // Builds an AsyncDeviceDownload over `credentialURL` whose passes are DeviceDownload::run
    // into the request's inbox, then continues as the designated constructor.
    AutomaticHotelReleaseUpdater(std::shared_ptr<AsyncHotelReleaseStore> store,
                                 std::shared_ptr<HotelReleaseUpdateTarget> target, DownloadedHotelReleaseRequest request,
                                 const std::filesystem::path& credentialURL,
                                 DownloadedHotelReleaseReceipt initialReceipt, DevicePollingPolicy policy);

    // Checks, in this order, and throws DeviceDownloadFailure requiresAttention at the first
    // that fails (nothing is started): the receipt's device ID and server URL equal the
    // request's; the receipt's hotel equals the store's; the target's target selection and its
    // observed selection are both present and equal to the receipt's selection. Then builds the
    // bridge over the store and target (its HotelReleaseUpdateFailure passes through unchanged).
    // Starts no pass: the first tick does. Throws std::invalid_argument for a null pointer.
    AutomaticHotelReleaseUpdater(std::shared_ptr<AsyncHotelReleaseStore> store,
                                 std::shared_ptr<HotelReleaseUpdateTarget> target, DownloadedHotelReleaseRequest request,
                                 DownloadedHotelReleaseReceipt initialReceipt, DevicePollingPolicy policy,
                                 std::shared_ptr<DeviceDownloadWorker> downloader);
    ~AutomaticHotelReleaseUpdater();
    AutomaticHotelReleaseUpdater(const AutomaticHotelReleaseUpdater&) = delete;
    AutomaticHotelReleaseUpdater& operator=(const AutomaticHotelReleaseUpdater&) = delete;

    // One step at `uptime` (system uptime in seconds). Never throws: every problem becomes a
    // state and a recorded failure.
    void tick(double uptime) noexcept;
    // Stops for good: state stopped, the worker cancelled, the bridge stopped. A recorded
    // failure and an outstanding install request stay; later ticks only collect that request.
    void stop() noexcept;

    AutomaticReleaseUpdateState state() const { return state_; }
    const std::optional<AutomaticReleaseUpdateFailure>& failure() const { return failure_; }
    // The outcome of the last install request collected from the store, whatever it was.
    const std::optional<ReleaseTaskOutcome>& lastMutationOutcome() const { return lastMutationOutcome_; }
    // The installation receipt of the release installed in the player's store.
    const DownloadedHotelReleaseReceipt& receipt() const { return receipt_; }
    // Passes started.
    std::int64_t attempts() const { return attempts_; }
    // Passes that failed with retryable.
    std::int64_t retryableFailures() const { return retryableFailures_; }
    // Passes that completed (counted before their result is judged).
    std::int64_t successfulDownloads() const { return successfulDownloads_; }
    // Install requests that completed with an accepted receipt.
    std::int64_t installations() const { return installations_; }
    // When the next pass may start; none: at the next valid tick in waiting.
    const std::optional<double>& nextPollAt() const { return nextPollAt_; }
    // The delay a retryable failure would wait now.
    double retryDelay() const { return retryDelay_; }

    // The bridge's count of prepared releases the target accepted.
    std::int64_t acceptedPreparations() const;
    bool workerActive() const;
    // The store task of the outstanding install request.
    const std::optional<UUID>& pendingMutationID() const { return mutation_; }
    // No pass running and no install request outstanding.
    bool isQuiescent() const;

private:
    void tickSteps(double uptime);
    // Returns false when the tick ends here.
    bool collectInstall(double uptime);
    bool collectDownload(double uptime);
    bool judge(const DeviceDownloadResult& result, double uptime);
    bool submitInstall();
    void poll(double uptime);
    void hold(AutomaticReleaseUpdateFailure failure) noexcept;

    AutomaticReleaseUpdateState state_ = AutomaticReleaseUpdateState::waiting;
    std::optional<AutomaticReleaseUpdateFailure> failure_;
    std::optional<ReleaseTaskOutcome> lastMutationOutcome_;
    DownloadedHotelReleaseReceipt receipt_;
    std::int64_t attempts_ = 0;
    std::int64_t retryableFailures_ = 0;
    std::int64_t successfulDownloads_ = 0;
    std::int64_t installations_ = 0;
    std::optional<double> nextPollAt_;
    std::shared_ptr<DeviceDownloadWorker> downloader_;
    std::unique_ptr<HotelReleaseUpdateBridge> bridge_;
    std::shared_ptr<AsyncHotelReleaseStore> store_;
    DownloadedHotelReleaseRequest request_;
    DevicePollingPolicy policy_;
    std::optional<double> previousTime_;
    double retryDelay_;
    std::optional<UUID> mutation_;
    std::optional<DeviceDownloadResult> pending_;
};

}  // namespace sorvanti

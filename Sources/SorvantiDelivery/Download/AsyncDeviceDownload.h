#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "SorvantiDelivery/Download/DeviceDownloadWorker.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// Runs complete-release download passes on a detached thread of utility priority, one at a
// time, and publishes each pass's outcome under its mutex for the owner's next poll.
//
// States: idle (no pass, no outcome), running (a pass holds the task), published (an outcome
// waits), cancelled (terminal: a pass already running still counts as active until it ends, but
// publishes nothing). A pass reaches its worker only through a weak reference and only to
// publish: when the worker is gone by then, the outcome is dropped. Destroying the worker asks a
// running pass to stop and does not wait for it.
class AsyncDeviceDownload final : public DeviceDownloadWorker,
                                  public std::enable_shared_from_this<AsyncDeviceDownload> {
public:
    // One pass over the credential file and the download inbox root; normally
    // DeviceDownload::run. It returns the pass's result or throws; it should observe `cancel`.
    // It runs on the worker's thread and shares nothing with the worker but the two paths.
    using Pass = std::function<DeviceDownloadResult(const std::filesystem::path& credentialURL,
                                                    const std::filesystem::path& root, const CancelToken& cancel)>;

    // Stores the paths and the pass; examines nothing and starts nothing. Throws
    // std::invalid_argument for an empty pass.
    static std::shared_ptr<AsyncDeviceDownload> make(std::filesystem::path credentialURL, std::filesystem::path root,
                                                     Pass pass);
    ~AsyncDeviceDownload() override;
    AsyncDeviceDownload(const AsyncDeviceDownload&) = delete;
    AsyncDeviceDownload& operator=(const AsyncDeviceDownload&) = delete;

    bool workerActive() const override;
    // Also false when no thread can be started.
    bool start() override;
    std::optional<DeviceDownloadOutcome> takeResult() override;
    void cancel() override;

    // The failure kind of a pass that threw `error`, first rule first: the pass's own task was
    // cancelled, or CancellationError: cancelled; SyncError transport, staleAssignment, and a
    // capacity marked as a spent receiver budget: retryable; every other SyncError:
    // requiresAttention; TransferError (the network): retryable; anything else (decoding and
    // file errors included): requiresAttention. Pure; any thread may call.
    static DeviceDownloadFailure::Case classify(const std::exception_ptr& error, bool taskCancelled);

    const std::filesystem::path& credentialURL() const noexcept { return credentialURL_; }
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    AsyncDeviceDownload(std::filesystem::path credentialURL, std::filesystem::path root, Pass pass);
    void publish(DeviceDownloadOutcome outcome);

    const std::filesystem::path credentialURL_;
    const std::filesystem::path root_;
    const std::shared_ptr<const Pass> pass_;

    mutable std::mutex lock_;
    // Guarded by lock_: present from a successful start() until the pass has published.
    std::optional<CancelSource> task_;
    std::optional<DeviceDownloadOutcome> outcome_;
    bool cancelled_ = false;
};

}  // namespace sorvanti

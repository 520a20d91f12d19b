/*
 * Runs a download pass on a detached background task and keeps its outcome until it is polled. A
 * start launches the worker, which publishes its outcome under the lock shared with the caller's
 * side. Taking the result makes room for another start, while cancelling ends the object's use for
 * good. The worker holds only a weak reference, so the object may be destroyed while a pass runs.
 */
#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/DetachedTask.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

using Failure = DeviceDownloadFailure::Case;

// Runs without the lock. Every exception becomes a failed outcome, so none escapes into the
// detached task.
DeviceDownloadOutcome runPass(const AsyncDeviceDownload::Pass& pass, const std::filesystem::path& credentialURL,
                              const std::filesystem::path& root, const CancelToken& cancel) {
    try {
        return DeviceDownloadOutcome::completed(pass(credentialURL, root, cancel));
    } catch (...) {
        return DeviceDownloadOutcome::failed(AsyncDeviceDownload::classify(std::current_exception(), cancel.isCancelled()));
    }
}

}  // namespace

// start relies on weak_from_this, so the object must be owned by a shared pointer; without one the
// worker could not deliver its outcome.
std::shared_ptr<AsyncDeviceDownload> AsyncDeviceDownload::make(std::filesystem::path credentialURL,
                                                               std::filesystem::path root, Pass pass) {
    if (!pass) throw std::invalid_argument("AsyncDeviceDownload needs a pass");
    return std::shared_ptr<AsyncDeviceDownload>(
        new AsyncDeviceDownload(std::move(credentialURL), std::move(root), std::move(pass)));
}

// The pass is shared with the worker, which keeps it alive even when this object goes first.
AsyncDeviceDownload::AsyncDeviceDownload(std::filesystem::path credentialURL, std::filesystem::path root, Pass pass)
    : credentialURL_(std::move(credentialURL)),
      root_(std::move(root)),
      pass_(std::make_shared<const Pass>(std::move(pass))) {}

// Asks the pass to stop but does not wait for it. Its outcome is dropped, as the weak reference no
// longer leads anywhere.
AsyncDeviceDownload::~AsyncDeviceDownload() {
    std::lock_guard guard(lock_);
    if (task_) task_->cancel();
}

bool AsyncDeviceDownload::workerActive() const {
    std::lock_guard guard(lock_);
    return task_.has_value();
}

bool AsyncDeviceDownload::start() {
    std::lock_guard guard(lock_);
    // An outcome not yet taken also blocks a new start, so it cannot be overwritten.
    if (cancelled_ || task_ || outcome_) return false;
    CancelSource source;
    try {
        // The pass cannot publish before task_ is set: publishing takes lock_, held here.
        startDetachedTask("sorvanti.release-download", TaskPriority::utility,
                          [worker = weak_from_this(), pass = pass_, credentialURL = credentialURL_, root = root_,
                           cancel = source.token()] {
                              DeviceDownloadOutcome outcome = runPass(*pass, credentialURL, root, cancel);
                              if (auto owner = worker.lock()) owner->publish(std::move(outcome));
                          });
    } catch (const std::system_error&) {
        return false;
    }
    // Set only once the task has started; after a failed start the state is unchanged and start
    // may be called again.
    task_ = std::move(source);
    return true;
}

std::optional<DeviceDownloadOutcome> AsyncDeviceDownload::takeResult() {
    std::lock_guard guard(lock_);
    // The exchange empties the slot, so an outcome is handed out once.
    return std::exchange(outcome_, std::nullopt);
}

void AsyncDeviceDownload::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    outcome_.reset();
    // The task stays until the pass ends, so that the worker reads as active until then.
    if (task_) task_->cancel();
}

// The task is cleared even after a cancel, so workerActive turns false, but the outcome is then
// discarded.
void AsyncDeviceDownload::publish(DeviceDownloadOutcome outcome) {
    std::lock_guard guard(lock_);
    task_.reset();
    if (!cancelled_) outcome_ = std::move(outcome);
}

// Cancellation is tested first, so a transport error caused by stopping the pass is not offered
// for a retry. A null pointer is handled before the rethrow, which requires a real exception.
DeviceDownloadFailure::Case AsyncDeviceDownload::classify(const std::exception_ptr& error, bool taskCancelled) {
    if (taskCancelled) return Failure::cancelled;
    if (!error) return Failure::requiresAttention;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return Failure::cancelled;
    } catch (const SyncError& sync) {
        switch (sync.errorCase()) {
            case SyncError::Case::transport:
            case SyncError::Case::staleAssignment:
                return Failure::retryable;
            case SyncError::Case::capacity:
                // A spent time budget ends a pass that the next one resumes; a large release
                // arrives over several passes. Any other bound will not move by itself.
                return sync.isBudgetExhausted() ? Failure::retryable : Failure::requiresAttention;
            default:
                return Failure::requiresAttention;
        }
    } catch (const TransferError&) {
        return Failure::retryable;
    } catch (...) {
        return Failure::requiresAttention;
    }
}

}  // namespace sorvanti

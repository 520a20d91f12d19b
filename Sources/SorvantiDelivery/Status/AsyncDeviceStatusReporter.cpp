/*
 * Hands the newest status snapshot to a background worker and turns that worker's outcome into the
 * owner's next step. submit() only stores a snapshot; tick() does the moving: it takes a finished
 * outcome, sets the next attempt time and calls startWorker(). The worker runs deliver(), which
 * opens or reuses the session, and then complete() puts session and outcome into `Shared`, where
 * the next tick finds them. Only `Shared` is touched by both threads, under its mutex; the
 * reporter's other changing members belong to the owner thread. stop(), the destructor and
 * enterNeedsAttention() set `cancelled`, after which no outcome is kept and no worker starts.
 */
#include "SorvantiDelivery/Status/AsyncDeviceStatusReporter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include "SorvantiDelivery/Status/StatusSession.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/DetachedTask.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

using Failure = DeviceDownloadFailure::Case;
using Outcome = std::variant<StatusDeliveryCompletion, Failure>;
using status::StatusSession;

// Indexed by the enum's numeric value, so the order must stay that of DeviceStatusReporterState.
constexpr std::array<std::string_view, 4> stateNames{"waiting", "sending", "needsAttention", "stopped"};

// One worker's whole job: open a session when it has none, then number and send. Never throws.
Outcome deliver(std::shared_ptr<StatusSession>& session, const std::filesystem::path& credentialURL,
                const std::filesystem::path& root, const std::optional<status::PendingStatus>& pending,
                const std::shared_ptr<const Clock>& clock, const CancelToken& cancel) {
    try {
        // `session` is assigned only once the constructor has succeeded; a throw leaves it null
        // and the next worker tries to open one again. A failure in send() keeps the open session
        // for the next attempt.
        if (!session) session = std::make_shared<StatusSession>(credentialURL, root, clock);
        const DeviceStatusAcknowledgement acknowledgement = session->send(pending, cancel);
        return StatusDeliveryCompletion{.acknowledgement = acknowledgement, .submission = session->submission()};
    } catch (...) {
        // The token is read after the failure, so an error that cancelling provoked, such as a
        // broken transfer, counts as cancelled and not as retryable.
        return AsyncDeviceStatusReporter::classify(std::current_exception(), cancel.isCancelled());
    }
}

}  // namespace

// What the owner and the worker share. `lock` guards every member.
struct AsyncDeviceStatusReporter::Shared {
    // Not recursive: code holding it must not call stop(), workerActive() or complete(), which
    // lock it themselves.
    std::mutex lock;
    // Present from a worker's start until it completes.
    std::optional<CancelSource> task;
    // Kept between workers; a running worker holds it too.
    std::shared_ptr<StatusSession> session;
    // Put here by complete() and taken out by one tick, so each outcome is handled at most once.
    std::optional<Outcome> result;
    // Never cleared once set; startWorker() then refuses and complete() discards what it is given.
    bool cancelled = false;

    // The worker's last act. It hands over its own reference to the session, so that once
    // `task` is cleared no worker keeps "status.lock" open.
    void complete(std::shared_ptr<StatusSession> given, Outcome outcome) {
        std::lock_guard guard(lock);
        task.reset();
        // Both references have to go, the worker's and the kept one, since either alone would hold
        // the session open after a stop.
        if (cancelled) {
            given.reset();
            session.reset();
            return;
        }
        session = std::move(given);
        result = std::move(outcome);
    }
};

std::string_view deviceStatusReporterStateName(DeviceStatusReporterState state) {
    return stateNames[static_cast<std::size_t>(state)];
}

DevicePollingPolicy AsyncDeviceStatusReporter::defaultPolicy() {
    return DevicePollingPolicy({.interval = 15, .initialRetry = 5, .maximumRetry = 300});
}

AsyncDeviceStatusReporter::AsyncDeviceStatusReporter(std::filesystem::path credentialURL,
                                                     std::filesystem::path directory, DevicePollingPolicy policy,
                                                     Environment environment)
    : credentialURL_(std::move(credentialURL)),
      root_(std::move(directory)),
      policy_(policy),
      clock_(environment.clock ? std::move(environment.clock)
                               : SystemClock::sharedPointer()),
      startTask_(environment.startTask ? std::move(environment.startTask)
                                       : TaskStarter([](std::function<void()> body) {
                                             startDetachedTask("sorvanti.status", TaskPriority::utility,
                                                               std::move(body));
                                         })),
      shared_(std::make_shared<Shared>()),
      retryDelay_(policy.initialRetry()) {}

AsyncDeviceStatusReporter::~AsyncDeviceStatusReporter() {
    std::lock_guard guard(shared_->lock);
    // A worker may already have turned its weak reference into a strong one and be waiting for the
    // mutex. It then keeps `Shared` alive past this destructor, and the flag makes it drop its
    // outcome and session.
    shared_->cancelled = true;
    if (shared_->task) shared_->task->cancel();
}

std::optional<UUID> AsyncDeviceStatusReporter::submit(const DeviceStatusSnapshot& snapshot, double capturedUptime) {
    if (state_ == DeviceStatusReporterState::stopped || state_ == DeviceStatusReporterState::needsAttention) {
        return std::nullopt;
    }
    // Made before `pending_` is touched, so that a throw leaves the earlier snapshot in place.
    const UUID id = UUID::random();
    pending_ = status::PendingStatus{.id = id, .snapshot = snapshot, .capturedUptime = capturedUptime};
    return id;
}

void AsyncDeviceStatusReporter::expedite() {
    // The flag is not tied to an ID: a snapshot submitted later, before the next worker starts,
    // replaces the pending one and inherits it.
    if (pending_) expedited_ = true;
}

void AsyncDeviceStatusReporter::tick(double uptime) {
    if (state_ == DeviceStatusReporterState::stopped || state_ == DeviceStatusReporterState::needsAttention) return;
    // An equal uptime is accepted: ticks at 10, 10 and 12 pass, a following 9 ends reporting.
    if (!std::isfinite(uptime) || uptime < 0 || (previousTime_ && uptime < *previousTime_)) {
        enterNeedsAttention(Failure::requiresAttention);
        return;
    }
    previousTime_ = uptime;

    std::optional<Outcome> taken;
    {
        std::lock_guard guard(shared_->lock);
        // Taken out under the mutex but handled after its release, because enterNeedsAttention()
        // reaches stop(), which locks it again.
        taken = std::exchange(shared_->result, std::nullopt);
    }
    if (!taken) {
        // The worker is still running. Going on would be wrong, since `nextAttemptAt_` is empty
        // while sending and an empty time counts as due below.
        if (state_ != DeviceStatusReporterState::waiting) return;
    } else if (const Failure* failure = std::get_if<Failure>(&*taken)) {
        if (*failure != Failure::retryable) {
            enterNeedsAttention(*failure);
            return;
        }
        checked::saturatingIncrement(failures_);
        lastFailure_ = Failure::retryable;
        retryNeeded_ = true;
        // Uses the delay before doubling it. With the default policy, a failure taken at uptime
        // 100 allows the next attempt at 105, and further failures in a row wait 10, 20, 40, 80,
        // 160 and then 300 seconds, as 320 is capped.
        nextAttemptAt_ = uptime + retryDelay_;
        retryDelay_ = std::min(retryDelay_ * 2, policy_.maximumRetry());
        state_ = DeviceStatusReporterState::waiting;
    } else {
        const auto& completion = std::get<StatusDeliveryCompletion>(*taken);
        acknowledgement_ = completion.acknowledgement;
        lastAcknowledgedSubmission_ = completion.submission;
        lastFailure_.reset();
        retryNeeded_ = false;
        retryDelay_ = policy_.initialRetry();
        // Counted from the tick that takes the outcome, not from the moment the worker ended.
        nextAttemptAt_ = uptime + policy_.interval();
        state_ = DeviceStatusReporterState::waiting;
    }

    // With the default policy, after a success taken at 100 a new snapshot waits until 115, or
    // goes at the next tick if expedited. After a failure taken at 100, `retryNeeded_` makes even
    // an expedited one wait until 105.
    const bool due = !nextAttemptAt_ || *nextAttemptAt_ <= uptime || (expedited_ && pending_ && !retryNeeded_);
    if ((pending_ || retryNeeded_) && due) {
        expedited_ = false;
        // `pending_` may be empty here: a retry without a newer snapshot still starts a worker.
        // The exchange empties it, so a snapshot submitted during the delivery is kept for the
        // following one.
        if (startWorker(std::exchange(pending_, std::nullopt))) {
            state_ = DeviceStatusReporterState::sending;
            nextAttemptAt_.reset();
        } else {
            enterNeedsAttention(Failure::requiresAttention);
        }
    }
}

void AsyncDeviceStatusReporter::stop() {
    state_ = DeviceStatusReporterState::stopped;
    pending_.reset();
    std::lock_guard guard(shared_->lock);
    shared_->cancelled = true;
    shared_->result.reset();
    // A running worker still holds the session; its completion releases it.
    if (shared_->task) {
        shared_->task->cancel();
    } else {
        shared_->session.reset();
    }
}

bool AsyncDeviceStatusReporter::workerActive() const {
    std::lock_guard guard(shared_->lock);
    return shared_->task.has_value();
}

bool AsyncDeviceStatusReporter::startWorker(std::optional<status::PendingStatus> pending) {
    std::lock_guard guard(shared_->lock);
    // Ensures a single worker and that no untaken outcome is overwritten.
    if (shared_->task || shared_->result || shared_->cancelled) return false;
    CancelSource source;
    try {
        // The worker cannot complete before `task` is set: completing takes the lock held here.
        startTask_([shared = std::weak_ptr<Shared>(shared_), session = shared_->session, credentialURL = credentialURL_,
                    root = root_, pending = std::move(pending), clock = clock_, cancel = source.token()]() mutable {
            // deliver() fills the captured session if it was null, which is why the lambda is
            // mutable; the next line hands that session back for later workers. If the reporter is
            // gone, it is released with the lambda.
            Outcome outcome = deliver(session, credentialURL, root, pending, clock, cancel);
            if (auto owner = shared.lock()) owner->complete(std::move(session), std::move(outcome));
        });
    } catch (const std::exception&) {
        // `task` has not been set yet, so a failed start leaves no trace of a worker; tick() then
        // enters needsAttention.
        return false;
    }
    shared_->task = std::move(source);
    return true;
}

void AsyncDeviceStatusReporter::enterNeedsAttention(Failure failure) {
    lastFailure_ = failure;
    // stop() sets the state to stopped, so the final state must be written after it. It leaves
    // `lastFailure_` alone, which keeps the reason readable.
    stop();
    state_ = DeviceStatusReporterState::needsAttention;
}

Failure AsyncDeviceStatusReporter::classify(const std::exception_ptr& error, bool taskCancelled) {
    if (taskCancelled) return Failure::cancelled;
    // Rethrowing a null exception_ptr is undefined, so it is answered here.
    if (!error) return Failure::requiresAttention;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return Failure::cancelled;
    } catch (const SyncError& sync) {
        return sync.errorCase() == SyncError::Case::transport ? Failure::retryable : Failure::requiresAttention;
    } catch (const TransferError&) {
        return Failure::retryable;
    } catch (...) {
        return Failure::requiresAttention;
    }
}

}  // namespace sorvanti

/*
 * Runs release store operations one at a time on a serial queue while callers submit, cancel and
 * collect results without waiting for the storage. The owner's handle and the queued jobs share
 * one state object: a mutex guards its task table, while the storage itself is touched only on the
 * queue. A submitted task gets a table row and a place in the pending list; the worker job takes
 * it from there, runs it unlocked and stores the outcome in the row. The row counts against the
 * limits until its result is taken or discarded. Submission works only once the opening job has
 * succeeded, and a failed task stops the worker for good.
 */
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti {
namespace {

// One task's cancellation flags; once `committing` is set, `cancelled` is never set again.
struct Cancellation {
    std::mutex lock;
    bool cancelled = false;
    bool committing = false;

    // Sets `cancelled` unless the task has committed; false when it had.
    bool request() {
        // The check and the write share one lock, so a cancellation and a commit cannot both win.
        const std::lock_guard guard(lock);
        if (committing) return false;
        cancelled = true;
        return true;
    }
};

// Thrown into a running operation through its progress function to abort it; never leaves the
// worker.
struct CancelledBeforeCommit {};

// One row of the task table. It exists from submission until its result is taken or discarded,
// while the operation in it is dropped as soon as the worker takes the task or the task ends
// without running.
struct Record {
    std::optional<HotelReleaseOperation> operation;
    bool readOnly = false;
    bool discardWhenFinished = false;
    ReleaseTaskState state;
    // Shared with the worker, which checks it during a run without holding the table lock.
    std::shared_ptr<Cancellation> token;
    // The budget charged at submission; the same amount is given back when the row is erased.
    std::int64_t bytes = 0;

    bool finished() const { return std::holds_alternative<ReleaseTaskState::Finished>(state.value); }
};

}  // namespace

// What the owner's handle and the worker's jobs share; jobs hold it, so it outlives the handle
// as long as work is queued.
struct AsyncHotelReleaseStore::Shared {
    std::function<std::shared_ptr<HotelReleaseWorkerStorage>()> openStorage;
    // Touched only on the queue.
    std::shared_ptr<HotelReleaseWorkerStorage> storage;

    mutable std::mutex lock;
    ReleaseWorkerState state = ReleaseWorkerState::opening;
    std::unordered_map<UUID, Record> records;
    // Ids waiting to run, oldest first. Each has a row in the table, so removing a waiting row
    // means removing its id here under the same lock.
    std::deque<UUID> pending;
    std::optional<UUID> active;
    // The sum of bytes over all rows, finished ones included.
    std::int64_t heldBytes = 0;
    // True while a pump job is queued or running. It is cleared under the lock, so a submission
    // either is seen by the running pump or schedules a new one.
    bool scheduled = false;
    std::optional<ReleaseTaskFailure> failure;

    explicit Shared(std::function<std::shared_ptr<HotelReleaseWorkerStorage>()> openStorage)
        : openStorage(std::move(openStorage)) {}

    // Needs the table lock. The row normally stays with its outcome for takeResult and keeps its
    // byte charge; a row marked for discard is erased at once and its bytes are released.
    void finishLocked(const UUID& id, ReleaseTaskOutcome outcome) {
        const auto found = records.find(id);
        if (found == records.end()) return;
        if (found->second.discardWhenFinished) {
            heldBytes -= found->second.bytes;
            records.erase(found);
            return;
        }
        found->second.operation.reset();
        found->second.state = ReleaseTaskState{ReleaseTaskState::Finished{std::move(outcome)}};
    }

    void rejectPendingLocked(ReleaseNotExecutedReason reason) {
        for (const UUID& id : pending) finishLocked(id, {ReleaseTaskOutcome::NotExecuted{reason}});
        pending.clear();
    }

    // On the queue.
    void progress(HotelReleasePhase phase, const UUID& id, Cancellation& token) {
        {
            const std::lock_guard guard(token.lock);
            // Throwing from the progress callback is how a running operation is stopped. This is
            // tested before the commit flag is set, so a cancellation that arrived earlier still
            // wins.
            if (token.cancelled) throw CancelledBeforeCommit{};
            // From either of these phases on, request() returns false and the operation runs to
            // its own end.
            if (phase == HotelReleasePhase::willPublish || phase == HotelReleasePhase::willActivate) {
                token.committing = true;
            }
        }
        // The token lock has been released by now. Owner calls take the token lock while holding
        // the table lock, so holding both here in the opposite order could deadlock.
        const std::lock_guard guard(lock);
        if (const auto found = records.find(id); found != records.end()) {
            found->second.state = ReleaseTaskState{ReleaseTaskState::Running{phase}};
        }
    }

    // On the queue.
    void closeWorker() {
        {
            const std::lock_guard guard(lock);
            state = ReleaseWorkerState::closing;
        }
        // Closed without the table lock, so owner calls such as snapshot do not wait for the
        // storage.
        if (storage) storage->close();
        storage.reset();
        const std::lock_guard guard(lock);
        // A recorded failure decides the final state, so a worker stopped by a failed task ends as
        // failed even though its storage was closed.
        state = failure ? ReleaseWorkerState::failed : ReleaseWorkerState::closed;
        scheduled = false;
    }

    // On the queue: runs one task without the lock held and turns whatever it throws into its
    // outcome.
    ReleaseTaskOutcome run(const UUID& id, const HotelReleaseOperation& operation,
                           const std::shared_ptr<Cancellation>& token) {
        try {
            {
                // Catches a cancellation that came after the task became active but before the
                // operation began.
                const std::lock_guard guard(token->lock);
                if (token->cancelled) return {ReleaseTaskOutcome::CancelledBeforeCommit{}};
            }
            if (!storage) throw HotelReleaseError(HotelReleaseError::Case::closed);
            // Each phase the storage reports passes through progress, which updates the visible
            // state and may throw to abort.
            return {ReleaseTaskOutcome::Completed{storage->perform(
                operation, [this, &id, &token](HotelReleasePhase phase) { progress(phase, id, *token); })}};
        } catch (const CancelledBeforeCommit&) {
            return {ReleaseTaskOutcome::CancelledBeforeCommit{}};
        } catch (...) {
            return {ReleaseTaskOutcome::Failed{ReleaseTaskFailure::of(std::current_exception())}};
        }
    }

    // The worker job: opens the storage when needed, runs the queued tasks, and closes unless
    // the store still accepts work.
    void pump() {
        if (!storage) {
            bool opening = false;
            {
                const std::lock_guard guard(lock);
                opening = state == ReleaseWorkerState::opening;
            }
            // Finished or cancelled before it was opened: the store is never opened.
            if (!opening) {
                closeWorker();
                return;
            }
            try {
                // Runs unlocked, because opening may take time and the owner must still be able to
                // call finish or cancelAndClose.
                storage = openStorage();
                if (!storage) throw HotelReleaseError(HotelReleaseError::Case::closed);
            } catch (...) {
                const std::lock_guard guard(lock);
                failure = ReleaseTaskFailure::of(std::current_exception());
                // No task can be waiting here, since submit refuses work while the state is
                // opening.
                state = ReleaseWorkerState::failed;
                scheduled = false;
                return;
            }
            const std::lock_guard guard(lock);
            // The owner may have asked to drain or cancel during the opening. That state must be
            // kept, so that the empty loop below falls through to closing.
            if (state == ReleaseWorkerState::opening) state = ReleaseWorkerState::accepting;
        }

        std::unique_lock guard(lock);
        while (!pending.empty()) {
            const UUID id = pending.front();
            pending.pop_front();
            active = id;
            // The lookup cannot fail: cancelling or discarding a waiting task removes its id from
            // pending under the same lock.
            Record& record = records.at(id);
            record.state = ReleaseTaskState{ReleaseTaskState::Running{}};
            // The request leaves the table with the worker; the entry keeps its bytes.
            const HotelReleaseOperation operation = std::move(*record.operation);
            record.operation.reset();
            const std::shared_ptr<Cancellation> token = record.token;
            // From here until the lock is taken again the row may be changed by the owner, so the
            // run uses only the local operation and token.
            guard.unlock();

            ReleaseTaskOutcome outcome = run(id, operation, token);

            guard.lock();
            // A failed task stops the worker; the failure is copied into place before the outcome
            // moves on, without a local optional (which g++ 12 at -O3 misreads as uninitialised).
            const bool stops = std::holds_alternative<ReleaseTaskOutcome::Failed>(outcome.value);
            // Read before finishLocked, which takes the outcome by move.
            if (stops) failure = std::get<ReleaseTaskOutcome::Failed>(outcome.value).failure;
            // Storing the outcome and clearing active happen in one locked step, so snapshot never
            // counts the task as both active and finished.
            finishLocked(id, std::move(outcome));
            active.reset();
            if (stops) {
                // The state changes before the waiting tasks are rejected, and rejecting them
                // empties the list, so the loop ends and the worker closes.
                state = ReleaseWorkerState::closing;
                rejectPendingLocked(ReleaseNotExecutedReason::workerFailed);
            }
        }
        // Idle but open: the storage is kept for the next submission. The flag is cleared under
        // the lock that saw the list empty, so no task is left without a job.
        if (state == ReleaseWorkerState::accepting) {
            scheduled = false;
            return;
        }
        // closeWorker takes the lock itself, and std::mutex cannot be locked twice by one thread.
        guard.unlock();
        closeWorker();
    }

    // Under the lock, from the owner's side: one worker job at a time.
    void scheduleLocked(const std::shared_ptr<Shared>& self, SerialQueue& queue) {
        if (scheduled) return;
        scheduled = true;
        (void)queue.async([self] { self->pump(); });
    }
};

ReleaseQueueLimits::ReleaseQueueLimits(std::int64_t maximumTasks, std::int64_t maximumHeldBytes)
    : maximumTasks_(maximumTasks), maximumHeldBytes_(maximumHeldBytes) {
    // Both ranges include their ends: 1 to 32 tasks and 8192 to 67108864 bytes.
    if (maximumTasks < 1 || maximumTasks > 32 || maximumHeldBytes < 8192 || maximumHeldBytes > 67108864) {
        throw HotelReleaseError(HotelReleaseError::Case::invalidLimits);
    }
}

std::string_view rawValue(ReleaseWorkerState state) {
    switch (state) {
        case ReleaseWorkerState::opening: return "opening";
        case ReleaseWorkerState::accepting: return "accepting";
        case ReleaseWorkerState::draining: return "draining";
        case ReleaseWorkerState::cancelling: return "cancelling";
        case ReleaseWorkerState::closing: return "closing";
        case ReleaseWorkerState::closed: return "closed";
        case ReleaseWorkerState::failed: return "failed";
    }
    return "failed";
}

std::optional<ReleaseWorkerState> releaseWorkerState(std::string_view text) {
    using enum ReleaseWorkerState;
    for (ReleaseWorkerState state : {opening, accepting, draining, cancelling, closing, closed, failed}) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

// Rethrows the stored exception to find its type. The known error types keep their value, while
// anything else becomes Unexpected and loses its details.
ReleaseTaskFailure ReleaseTaskFailure::of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HotelReleaseError& failure) {
        return ReleaseTaskFailure(failure);
    } catch (const HotelPlaylistAdditionError& failure) {
        return ReleaseTaskFailure(failure);
    } catch (const LocalHotelProgramError& failure) {
        return ReleaseTaskFailure(failure);
    } catch (const HotelReleaseHandoffError& failure) {
        return ReleaseTaskFailure(failure);
    } catch (...) {
        return ReleaseTaskFailure(Unexpected{});
    }
}

std::string ReleaseTaskFailure::describe() const {
    // Indexed by the position of the alternative held in value_, so the order of these names must
    // follow the order of the variant. Unexpected has no entry and is handled before the lookup.
    static constexpr const char* names[] = {"store", "addition", "program", "handoff"};
    if (std::holds_alternative<Unexpected>(value_)) return "unexpected";
    const std::string detail = std::visit(
        [](const auto& failure) -> std::string {
            // std::visit needs code that compiles for every alternative, so those not derived from
            // Error get an empty string.
            if constexpr (std::is_base_of_v<Error, std::decay_t<decltype(failure)>>) {
                return failure.describe();
            } else {
                return {};
            }
        },
        value_);
    return std::string(names[value_.index()]) + "(" + detail + ")";
}

namespace {

std::function<std::shared_ptr<HotelReleaseWorkerStorage>()> storeOpener(const std::filesystem::path& directory,
                                                                        const std::string& hotelID,
                                                                        const HotelReleaseLimits& limits) {
    // The empty path is the one value that names no directory.
    if (directory.empty()) throw ReleaseAdmissionError(ReleaseAdmissionError::Case::invalidRequest);
    // Captures copies, because the opener runs later on the queue, when the caller's arguments may
    // be gone.
    return [directory, hotelID, limits]() -> std::shared_ptr<HotelReleaseWorkerStorage> {
        return std::make_shared<HotelReleaseStore>(directory, hotelID, limits);
    };
}

}  // namespace

// The id is copied rather than moved into the delegated call, since storeOpener reads it too and
// the order in which arguments are evaluated is not fixed.
AsyncHotelReleaseStore::AsyncHotelReleaseStore(const std::filesystem::path& directory, std::string hotelID,
                                               HotelReleaseLimits storageLimits, ReleaseQueueLimits queueLimits)
    : AsyncHotelReleaseStore(hotelID, queueLimits, storeOpener(directory, hotelID, storageLimits)) {}

AsyncHotelReleaseStore::AsyncHotelReleaseStore(std::string hotelID, ReleaseQueueLimits queueLimits,
                                               std::function<std::shared_ptr<HotelReleaseWorkerStorage>()> openStorage)
    : hotelID_(std::move(hotelID)),
      queueLimits_(queueLimits),
      shared_(std::make_shared<Shared>(std::move(openStorage))) {
    // Checked before the opening job is scheduled, so an invalid id never leads to the storage
    // being opened.
    if (!HotelReleaseFiles::validID(hotelID_)) throw HotelReleaseError(HotelReleaseError::Case::invalidIdentity);
    const std::lock_guard guard(shared_->lock);
    shared_->scheduleLocked(shared_, queue_);
}

// Adds a last job behind those already queued, which closes a storage that was left open while
// idle. The job owns a reference to the shared state, so it may run after the handle is gone.
AsyncHotelReleaseStore::~AsyncHotelReleaseStore() {
    (void)queue_.async([shared = shared_] {
        if (shared->storage) shared->storage->close();
        shared->storage.reset();
    });
    // Never waits: the queue's thread finishes what is queued on its own.
    (void)queue_.closeWithin(std::chrono::nanoseconds(0));
}

AsyncReleaseSnapshot AsyncHotelReleaseStore::snapshot() const {
    const std::lock_guard guard(shared_->lock);
    const auto queued = static_cast<std::int64_t>(shared_->pending.size());
    const auto held = static_cast<std::int64_t>(shared_->records.size());
    // Every row is waiting, active or finished, so the finished count is what remains: 5 rows with
    // 2 waiting and 1 active leave 2 results to take.
    return AsyncReleaseSnapshot{.state = shared_->state,
                                .queuedTasks = queued,
                                .activeTask = shared_->active,
                                .heldTasks = held,
                                .heldBytes = shared_->heldBytes,
                                .completedResultsAwaitingTake = held - queued - (shared_->active ? 1 : 0),
                                .failure = shared_->failure};
}

std::optional<ReleaseTaskState> AsyncHotelReleaseStore::taskState(const UUID& id) const {
    const std::lock_guard guard(shared_->lock);
    const auto found = shared_->records.find(id);
    if (found == shared_->records.end()) return std::nullopt;
    return found->second.state;
}

UUID AsyncHotelReleaseStore::submit(const HotelReleaseOperation& operation) {
    using Case = ReleaseAdmissionError::Case;
    // Computed before the lock is taken, as it depends only on the request and the hotel id.
    const std::int64_t bytes = operation.budget(hotelID_);
    // Such a request could never fit, unlike one refused as full. With a limit of 8192 and 6000
    // bytes held, a request of 9000 is too large, while one of 3000 is merely full, as 2192
    // remain.
    if (bytes > queueLimits_.maximumHeldBytes()) throw ReleaseAdmissionError(Case::requestTooLarge);
    Shared& shared = *shared_;
    const std::lock_guard guard(shared.lock);
    if (shared.state == ReleaseWorkerState::opening) throw ReleaseAdmissionError(Case::notReady);
    if (shared.state != ReleaseWorkerState::accepting) throw ReleaseAdmissionError(Case::notAccepting);
    // Finished rows count too, so a caller that never takes or discards its results ends up being
    // refused.
    if (static_cast<std::int64_t>(shared.records.size()) >= queueLimits_.maximumTasks() ||
        queueLimits_.maximumHeldBytes() - shared.heldBytes < bytes) {
        throw ReleaseAdmissionError(Case::full);
    }
    UUID id = UUID::random();
    while (shared.records.contains(id)) id = UUID::random();
    shared.records.emplace(id, Record{.operation = operation,
                                      .readOnly = operation.isReadOnly(),
                                      .discardWhenFinished = false,
                                      .state = ReleaseTaskState{ReleaseTaskState::Queued{}},
                                      .token = std::make_shared<Cancellation>(),
                                      .bytes = bytes});
    shared.pending.push_back(id);
    shared.heldBytes += bytes;
    // Does nothing while a pump is still running; that pump finds the new id before it goes idle.
    shared.scheduleLocked(shared_, queue_);
    return id;
}

// Hands over the outcome once. The row and its byte charge go with it, so a second call with the
// same id yields nothing, as does a call for an unfinished task.
std::optional<ReleaseTaskOutcome> AsyncHotelReleaseStore::takeResult(const UUID& id) {
    const std::lock_guard guard(shared_->lock);
    const auto found = shared_->records.find(id);
    if (found == shared_->records.end() || !found->second.finished()) return std::nullopt;
    ReleaseTaskOutcome outcome = std::move(std::get<ReleaseTaskState::Finished>(found->second.state.value).outcome);
    shared_->heldBytes -= found->second.bytes;
    shared_->records.erase(found);
    return outcome;
}

ReleaseCancellationResult AsyncHotelReleaseStore::cancel(const UUID& id) {
    Shared& shared = *shared_;
    const std::lock_guard guard(shared.lock);
    const auto found = shared.records.find(id);
    if (found == shared.records.end()) return ReleaseCancellationResult::unknown;
    if (found->second.finished()) return ReleaseCancellationResult::alreadyFinished;
    // A running task can only be asked to stop. The answer says whether the request came before
    // the commit, not that the task has ended.
    if (shared.active == id) {
        return found->second.token->request() ? ReleaseCancellationResult::requested
                                              : ReleaseCancellationResult::tooLate;
    }
    // A waiting task never runs, but its row stays as a finished result that must still be taken.
    std::erase(shared.pending, id);
    shared.finishLocked(id, {ReleaseTaskOutcome::NotExecuted{ReleaseNotExecutedReason::cancelled}});
    return ReleaseCancellationResult::notExecuted;
}

// Gives up interest in a read-only task at any stage; false means the id is unknown or the task
// may write.
bool AsyncHotelReleaseStore::discardReadResult(const UUID& id) {
    Shared& shared = *shared_;
    const std::lock_guard guard(shared.lock);
    const auto found = shared.records.find(id);
    if (found == shared.records.end() || !found->second.readOnly) return false;
    Record& record = found->second;
    if (record.finished()) {
        shared.heldBytes -= record.bytes;
        shared.records.erase(found);
        return true;
    }
    // Must be set before finishLocked below, which then erases the row instead of storing an
    // outcome. For the active task the worker does the same when the run ends, whether or not the
    // stop request arrived in time.
    record.discardWhenFinished = true;
    if (shared.active == id) {
        (void)record.token->request();
    } else {
        std::erase(shared.pending, id);
        shared.finishLocked(id, {ReleaseTaskOutcome::NotExecuted{ReleaseNotExecutedReason::cancelled}});
    }
    return true;
}

void AsyncHotelReleaseStore::finish() {
    const std::lock_guard guard(shared_->lock);
    if (shared_->state != ReleaseWorkerState::opening && shared_->state != ReleaseWorkerState::accepting) return;
    // Submissions are refused from here on, while tasks already waiting still run before the pump
    // closes the storage.
    shared_->state = ReleaseWorkerState::draining;
    // An idle worker has no job that would notice the new state, so one is scheduled to do the
    // closing.
    shared_->scheduleLocked(shared_, queue_);
}

void AsyncHotelReleaseStore::cancelAndClose() {
    Shared& shared = *shared_;
    const std::lock_guard guard(shared.lock);
    // Draining is not in this list, so a drain in progress can still be cut short.
    if (shared.state == ReleaseWorkerState::closing || shared.state == ReleaseWorkerState::closed ||
        shared.state == ReleaseWorkerState::failed) {
        return;
    }
    shared.state = ReleaseWorkerState::cancelling;
    // Waiting tasks finish as cancelled without running, and their results can still be taken.
    shared.rejectPendingLocked(ReleaseNotExecutedReason::cancelled);
    // The answer of request() is ignored: a task that has already committed runs to its end, and
    // the worker closes after it.
    if (shared.active) {
        if (const auto found = shared.records.find(*shared.active); found != shared.records.end()) {
            (void)found->second.token->request();
        }
    }
    shared.scheduleLocked(shared_, queue_);
}

}  // namespace sorvanti

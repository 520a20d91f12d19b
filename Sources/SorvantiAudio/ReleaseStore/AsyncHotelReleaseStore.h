#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "SorvantiAudio/Program/HotelPlaylistAddition.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseOperation.h"
#include "SorvantiSupport/SerialQueue.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Admission limits of an asynchronous release store. A value in hand is within its ranges.
class ReleaseQueueLimits {
public:
    // Throws HotelReleaseError invalidLimits unless 1 <= maximumTasks <= 32 and
    // 8192 <= maximumHeldBytes <= 67108864.
    ReleaseQueueLimits(std::int64_t maximumTasks, std::int64_t maximumHeldBytes);

    std::int64_t maximumTasks() const { return maximumTasks_; }
    std::int64_t maximumHeldBytes() const { return maximumHeldBytes_; }

private:
    std::int64_t maximumTasks_;
    std::int64_t maximumHeldBytes_;
};

enum class ReleaseWorkerState { opening, accepting, draining, cancelling, closing, closed, failed };
// "opening", "accepting", "draining", "cancelling", "closing", "closed", "failed".
std::string_view rawValue(ReleaseWorkerState state);
// The state whose raw value is exactly `text`; none for any other text.
std::optional<ReleaseWorkerState> releaseWorkerState(std::string_view text);

// The failure of a task, carried as a value: the error of the store, of a playlist addition, of
// a programme or of a hand-off, or `unexpected` for anything else. Equal when case and payload
// are equal.
class ReleaseTaskFailure {
public:
    struct Unexpected {
        friend bool operator==(const Unexpected&, const Unexpected&) = default;
    };
    using Value = std::variant<HotelReleaseError, HotelPlaylistAdditionError, LocalHotelProgramError,
                               HotelReleaseHandoffError, Unexpected>;

    explicit ReleaseTaskFailure(Value value) : value_(std::move(value)) {}
    // The failure of any error: the four kinds above by their type, anything else unexpected.
    static ReleaseTaskFailure of(const std::exception_ptr& error);

    const Value& value() const { return value_; }
    // "store(staleSelection)", "handoff(unsupportedChange)", "unexpected": for states and tests.
    std::string describe() const;

    friend bool operator==(const ReleaseTaskFailure& lhs, const ReleaseTaskFailure& rhs) {
        return lhs.value_ == rhs.value_;
    }

private:
    Value value_;
};

enum class ReleaseNotExecutedReason { cancelled, workerFailed };

// How a task ended.
struct ReleaseTaskOutcome {
    struct Completed {
        HotelReleaseOperationResult result;
    };
    struct Failed {
        ReleaseTaskFailure failure;
    };
    struct NotExecuted {
        ReleaseNotExecutedReason reason;
    };
    // Cancelled while running, before its commit point.
    struct CancelledBeforeCommit {};

    std::variant<Completed, Failed, NotExecuted, CancelledBeforeCommit> value;
};

// Where a task is.
struct ReleaseTaskState {
    // Taken by the worker; the last phase the storage reported (none before the first report).
    struct Running {
        std::optional<HotelReleasePhase> phase;
    };
    struct Finished {
        ReleaseTaskOutcome outcome;
    };
    struct Queued {};

    std::variant<Running, Finished, Queued> value;
};

enum class ReleaseCancellationResult { notExecuted, requested, tooLate, alreadyFinished, unknown };

struct AsyncReleaseSnapshot {
    ReleaseWorkerState state = ReleaseWorkerState::opening;
    std::int64_t queuedTasks = 0;
    std::optional<UUID> activeTask{};
    // Every admitted task until its result is taken or discarded.
    std::int64_t heldTasks = 0;
    std::int64_t heldBytes = 0;
    std::int64_t completedResultsAwaitingTake = 0;
    std::optional<ReleaseTaskFailure> failure{};
};

// A bounded, cancellable, single-worker queue in front of one hotel's release store, so that
// the player's main loop never blocks on disk work. Callers submit operations and get a task
// identifier at once; one worker on the serial queue "sorvanti.release-update" opens the store
// lazily, runs the tasks one at a time in submission order and leaves each outcome in a results
// table until it is taken. Callers poll snapshots, task states and results.
//
// - Every admitted task holds one of `maximumTasks` slots and its budget of bytes
//   (HotelReleaseOperation::budget) from admission until its result is taken (or a read result
//   discarded), so memory held by queued work and unclaimed results stays bounded.
// - A task can be cancelled until its commit point, its first `willPublish` or `willActivate`
//   report; from then on it runs to its end. Reads never commit.
// - The worker fails closed: any task that fails stops this store object for good. It refuses
//   everything still queued (notExecuted, workerFailed), closes the store and ends in `failed`;
//   it never opens the store again. The owner builds a new AsyncHotelReleaseStore.
//   A failure to open the store likewise shows only as `failed` in the snapshot.
// - finish() drains the queue and then closes; cancelAndClose() refuses queued work, cancels the
//   running task (before its commit point) and then closes.
//
// Threads: every public member may be called from any thread; each takes the store's lock for a
// moment and never waits for the worker. The storage is opened, used and closed only on the
// queue, never with the lock held. Releasing the object enqueues a job that closes the storage
// and returns at once: queued jobs keep the shared state alive and nothing waits for them.
class AsyncHotelReleaseStore {
public:
    // Opens a HotelReleaseStore(directory, hotelID, storageLimits) on the worker. Throws
    // ReleaseAdmissionError invalidRequest for an empty directory path, then as the next.
    AsyncHotelReleaseStore(const std::filesystem::path& directory, std::string hotelID,
                           HotelReleaseLimits storageLimits, ReleaseQueueLimits queueLimits);
    // Runs `openStorage` once, on the worker, right after construction. Throws HotelReleaseError
    // invalidIdentity for a hotel ID that HotelReleaseFiles::validID refuses (nothing scheduled).
    AsyncHotelReleaseStore(std::string hotelID, ReleaseQueueLimits queueLimits,
                           std::function<std::shared_ptr<HotelReleaseWorkerStorage>()> openStorage);
    ~AsyncHotelReleaseStore();
    AsyncHotelReleaseStore(const AsyncHotelReleaseStore&) = delete;
    AsyncHotelReleaseStore& operator=(const AsyncHotelReleaseStore&) = delete;

    const std::string& hotelID() const { return hotelID_; }
    const ReleaseQueueLimits& queueLimits() const { return queueLimits_; }

    AsyncReleaseSnapshot snapshot() const;
    // None when no entry exists for the identifier.
    std::optional<ReleaseTaskState> taskState(const UUID& id) const;

    // Admits the operation and returns its task identifier. Throws, in this order: the budget's
    // errors (ReleaseAdmissionError invalidRequest, requestTooLarge; HotelReleaseError
    // wrongHotel; JsonError), requestTooLarge (budget above maximumHeldBytes), notReady (the
    // store is still opening), notAccepting (draining, cancelling, closing, closed, failed),
    // full (no free slot or too few free bytes; finished, untaken results count). A refused
    // submission changes nothing.
    UUID submit(const HotelReleaseOperation& operation);
    // The outcome of a finished task, removing its entry; none (changing nothing) otherwise.
    std::optional<ReleaseTaskOutcome> takeResult(const UUID& id);
    // Queued: not run, finished as notExecuted(cancelled). Running: requested (the worker
    // aborts it at its next progress report), or tooLate past its commit point. Finished:
    // alreadyFinished (the result stays). No entry: unknown.
    ReleaseCancellationResult cancel(const UUID& id);
    // For read operations only (false for a mutation or an unknown identifier): removes the
    // entry now, or when its task ends; a running read is cancelled, a queued one never runs.
    bool discardReadResult(const UUID& id);
    // Opening or accepting: stop admitting, run what is queued, then close. Otherwise nothing.
    void finish();
    // Unless closing or closed already: refuse queued tasks (notExecuted, cancelled), cancel the
    // running one before its commit point, then close.
    void cancelAndClose();

private:
    struct Shared;

    std::string hotelID_;
    ReleaseQueueLimits queueLimits_;
    std::shared_ptr<Shared> shared_;
    SerialQueue queue_{"sorvanti.release-update"};
};

}  // namespace sorvanti

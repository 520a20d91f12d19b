/*
 * Queues batches of events within fixed limits and writes them one at a time on a serial queue.
 * submit() encodes and admits a batch, then schedules pump(), which opens the writer if needed,
 * takes batches from the front and closes the writer once the journal is to end. State, counters
 * and waiting batches share one mutex, which is released around writer calls and pauses. At most
 * one pump() is queued or running: scheduled_ marks it, and every way out of a run clears that
 * flag under the lock.
 */
#include "SorvantiJournal/AsyncEventJournal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumBatchEvents = 64;

// Must keep the order of the JournalWorkerState enumerators, because toText() uses the
// enumerator's value as the index.
constexpr names::OrderedNames<7> workerStateTexts{"opening", "accepting", "draining", "cancelling",
                                                  "closing", "closed",    "failed"};

// Called while the first field is initialised, so an invalid identity throws before the queue
// exists or a run is scheduled.
const JournalIdentity& validIdentity(const JournalIdentity& identity) {
    if (!JournalIdentity::validID(identity.hotelID) || !JournalIdentity::validID(identity.deviceID)) {
        throw JournalError(JournalError::Case::invalidEvent);
    }
    return identity;
}

// Needs a non-null pointer, as std::rethrow_exception does. Rethrowing recovers the type: a
// JournalError is kept as a storage failure, in which pump() can recognise a busy refusal, while
// anything else becomes an unexpected failure that ends the write without a retry.
JournalWriteFailure failureOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const JournalError& journalError) {
        return JournalWriteFailure::storage(journalError);
    } catch (...) {
        return JournalWriteFailure::unexpected();
    }
}

}  // namespace

JournalQueueLimits::JournalQueueLimits(std::int64_t maximumBatches, std::int64_t maximumEvents,
                                       std::int64_t maximumEncodedBytes, double lagWarningSeconds)
    : maximumBatches_(maximumBatches),
      maximumEvents_(maximumEvents),
      maximumEncodedBytes_(maximumEncodedBytes),
      lagWarningSeconds_(lagWarningSeconds) {
    // The lower byte bound equals the largest encoded body, so even the smallest byte limit has
    // room for any single event.
    const bool valid = maximumBatches >= 1 && maximumBatches <= 256 && maximumEvents >= 1 && maximumEvents <= 4096 &&
                       maximumEncodedBytes >= 8192 && maximumEncodedBytes <= 16777216 &&
                       std::isfinite(lagWarningSeconds) && lagWarningSeconds >= 0.01 && lagWarningSeconds <= 3600;
    if (!valid) throw JournalError(JournalError::Case::invalidLimits);
}

std::string_view toText(JournalWorkerState value) { return workerStateTexts.at(static_cast<std::size_t>(value)); }

std::optional<JournalWorkerState> journalWorkerStateFromText(std::string_view text) {
    return names::caseNamed<JournalWorkerState>(workerStateTexts, text);
}

AsyncEventJournal::AsyncEventJournal(std::filesystem::path directory, JournalIdentity identity,
                                     JournalLimits storageLimits, JournalQueueLimits queueLimits, const Clock& clock,
                                     JournalBusyWait::Sleep busySleep)
    : AsyncEventJournal(
          identity, queueLimits,
          [directory = std::move(directory), identity, storageLimits]() -> std::unique_ptr<JournalWriter> {
              // A busy refusal makes the worker call this again, so the captured values are passed
              // on without being moved from.
              return std::make_unique<EventJournal>(directory, identity, storageLimits);
          },
          clock, std::move(busySleep)) {}

AsyncEventJournal::AsyncEventJournal(JournalIdentity identity, JournalQueueLimits queueLimits,
                                     WriterFactory openWriter, const Clock& clock, JournalBusyWait::Sleep busySleep)
    : identity_(validIdentity(identity)),
      queueLimits_(queueLimits),
      clock_(clock),
      openWriter_(std::move(openWriter)),
      stateSince_(clock.uptime()),
      busyWait_(std::move(busySleep)) {
    std::lock_guard guard(lock_);
    scheduleLocked();
}

AsyncEventJournal::~AsyncEventJournal() {
    {
        std::lock_guard guard(lock_);
        // Set before the wait is stopped: a worker woken by stop() then sees released_ and leaves,
        // instead of trying the database again.
        released_ = true;
    }
    // A worker waiting for a busy database gives up now instead of holding the join below.
    busyWait_.stop();
    // Abandoned: everything given to the worker is done, and its thread ends on its own.
    if (queue_.isCurrent()) {
        // Already on the queue's own thread, where waiting for the queue to end would be waiting
        // for itself.
        closeWriter();
        return;
    }
    queue_.async([this] { closeWriter(); });
    // Waits for a write in progress and the close; queued batches are no longer taken.
    queue_.close();
}

void AsyncEventJournal::abandon(std::shared_ptr<AsyncEventJournal> journal, std::shared_ptr<const void> keepAlive) {
    if (!journal) return;
    {
        std::lock_guard guard(journal->lock_);
        journal->released_ = true;
    }
    journal->busyWait_.stop();
    // Taken before the capture below moves `journal` and leaves it null.
    SerialQueue& queue = journal->queue_;
    // The last reference goes after the run under way, on the queue's thread.
    queue.async([journal = std::move(journal), keepAlive = std::move(keepAlive)]() mutable {
        // The journal goes first because it holds its clock by reference, and keepAlive may own
        // that clock. The explicit resets fix this order, which the destruction of lambda captures
        // would not guarantee.
        journal.reset();
        keepAlive.reset();
    });
}

OwnedEventJournal::~OwnedEventJournal() {
    if (leftBehind_) AsyncEventJournal::abandon(std::move(journal_), std::move(clock_));
}

void OwnedEventJournal::hold(std::shared_ptr<AsyncEventJournal> journal, std::shared_ptr<const Clock> clock) {
    journal_ = std::move(journal);
    clock_ = std::move(clock);
    // A decision made for an earlier journal must not carry over to this one.
    leftBehind_ = false;
}

bool OwnedEventJournal::leaveBehindIfWriting() {
    if (!journal_) return false;
    const JournalWorkerState state = journal_->snapshot().state;
    // The worker enters these two states only when its writer is closed or could not be opened, so
    // in either one there is no write left to wait for.
    leftBehind_ = state != JournalWorkerState::closed && state != JournalWorkerState::failed;
    return leftBehind_;
}

std::shared_ptr<JournalTicket> AsyncEventJournal::submit(std::vector<JournalEvent> events) {
    if (events.empty() || events.size() > maximumBatchEvents) throw JournalError(JournalError::Case::invalidEvent);
    Batch batch;
    batch.bodies.reserve(events.size());
    // Checking and encoding happen before the lock is taken, so they hold up neither the worker
    // nor other callers, and a throw here leaves the counters untouched.
    for (const JournalEvent& event : events) {
        if (event.identity.hotelID != identity_.hotelID || event.identity.deviceID != identity_.deviceID) {
            throw JournalError(JournalError::Case::wrongIdentity);
        }
        // encoded() validates first and refuses a body over the journal's 8192 bytes.
        batch.bodies.push_back(event.encoded());
        batch.bytes += static_cast<std::int64_t>(batch.bodies.back().size());
    }
    batch.events = std::move(events);
    batch.ticket = std::shared_ptr<JournalTicket>(new JournalTicket());
    const auto count = static_cast<std::int64_t>(batch.events.size());

    std::lock_guard guard(lock_);
    if (state_ == JournalWorkerState::opening) throw JournalAdmissionError(JournalAdmissionError::Case::notReady);
    if (state_ != JournalWorkerState::accepting) throw JournalAdmissionError(JournalAdmissionError::Case::notAccepting);
    const auto outstanding = static_cast<std::int64_t>(pending_.size()) + (active_ ? 1 : 0);
    // The active batch still counts against all three limits. With maximumEvents 100 and 60
    // outstanding, a batch of 40 is admitted and one of 41 is full. A batch that exceeds a limit
    // by itself is refused even by an idle journal.
    if (outstanding >= queueLimits_.maximumBatches() || events_ + count > queueLimits_.maximumEvents() ||
        bytes_ + batch.bytes > queueLimits_.maximumEncodedBytes()) {
        checked::saturatingIncrement(rejected_);
        throw JournalAdmissionError(JournalAdmissionError::Case::full);
    }
    // Read under the lock, so acceptance times follow the queue order and snapshot() can take the
    // front batch as the oldest queued one.
    batch.acceptedAt = clock_.uptime();
    events_ += count;
    bytes_ += batch.bytes;
    checked::saturatingIncrement(accepted_);
    // `outstanding` was counted before this batch, hence the 1; events_ and bytes_ already include
    // it.
    peakBatches_ = std::max(peakBatches_, outstanding + 1);
    peakEvents_ = std::max(peakEvents_, events_);
    peakBytes_ = std::max(peakBytes_, bytes_);
    auto ticket = batch.ticket;
    pending_.push_back(std::move(batch));
    scheduleLocked();
    return ticket;
}

void AsyncEventJournal::finish() {
    std::lock_guard guard(lock_);
    if (state_ != JournalWorkerState::opening && state_ != JournalWorkerState::accepting) return;
    // Also valid while the writer is still being opened: openWriterIfNeeded() moves only `opening`
    // to `accepting`, so the drain survives the opening and the run then closes the writer.
    setStateLocked(JournalWorkerState::draining);
    scheduleLocked();
}

void AsyncEventJournal::cancelPendingAndClose() {
    std::lock_guard guard(lock_);
    // Draining is not in this list, so a cancellation can still cut a drain short. By `closing`
    // the queue is already empty and nothing is left to cancel.
    if (state_ == JournalWorkerState::closed || state_ == JournalWorkerState::failed ||
        state_ == JournalWorkerState::closing) {
        return;
    }
    setStateLocked(JournalWorkerState::cancelling);
    rejectPendingLocked(JournalNotWrittenReason::cancelled);
    busyWait_.stop();
    // An idle worker has no run under way, so one is needed to close the writer.
    scheduleLocked();
}

AsyncJournalSnapshot AsyncEventJournal::snapshot() const {
    std::lock_guard guard(lock_);
    const double now = clock_.uptime();
    AsyncJournalSnapshot result;
    result.state = state_;
    result.outstandingBatches = static_cast<std::int64_t>(pending_.size()) + (active_ ? 1 : 0);
    result.outstandingEvents = events_;
    result.outstandingEncodedBytes = bytes_;
    result.peakBatches = peakBatches_;
    result.peakEvents = peakEvents_;
    result.peakEncodedBytes = peakBytes_;
    result.acceptedBatches = accepted_;
    result.savedBatches = saved_;
    result.failedBatches = failed_;
    result.notWrittenBatches = notWritten_;
    result.capacityRejections = rejected_;
    // The active batch came off the front, so it is older than every queued one.
    const Batch* oldest = active_ ? &*active_ : (pending_.empty() ? nullptr : &pending_.front());
    if (oldest) result.oldestOutstandingSeconds = std::max(0.0, now - oldest->acceptedAt);
    result.stateAgeSeconds = std::max(0.0, now - stateSince_);
    const double lag = queueLimits_.lagWarningSeconds();
    // In these states the age of the state counts too, even with no batch outstanding. With a
    // warning of 5 seconds, an empty journal that has been accepting for an hour is not lagging,
    // but one that has been draining for 5 seconds is.
    const bool transitional = state_ == JournalWorkerState::opening || state_ == JournalWorkerState::closing ||
                              state_ == JournalWorkerState::cancelling || state_ == JournalWorkerState::draining;
    result.lagging = result.oldestOutstandingSeconds.value_or(0) >= lag || (transitional && result.stateAgeSeconds >= lag);
    result.workerScheduled = scheduled_;
    result.failure = failure_;
    if (busySince_) result.busyWaitSeconds = std::max(0.0, now - *busySince_);
    result.busyRefusals = busyRefusals_;
    return result;
}

void AsyncEventJournal::scheduleLocked() {
    // No work is missed: a run tests pending_ and the state under the same lock hold in which it
    // clears scheduled_, so it either sees the new work or has already cleared the flag.
    if (scheduled_) return;
    scheduled_ = true;
    // The destructor joins the queue before any field is gone, so the run may hold `this`.
    queue_.async([this] { pump(); });
}

void AsyncEventJournal::setStateLocked(JournalWorkerState state) {
    // Setting the same state again keeps stateSince_, so a repeated cancellation does not make the
    // state look younger.
    if (state == state_) return;
    state_ = state;
    stateSince_ = clock_.uptime();
}

// Takes off exactly what submit() added, so it must run once for each batch that reaches an
// outcome. Until then the batch keeps its share of the limits.
void AsyncEventJournal::removeOutstandingLocked(const Batch& batch) {
    events_ -= static_cast<std::int64_t>(batch.events.size());
    bytes_ -= batch.bytes;
}

void AsyncEventJournal::rejectPendingLocked(JournalNotWrittenReason reason) {
    for (const Batch& batch : pending_) {
        batch.ticket->set(JournalTicketState::notWritten(reason));
        removeOutstandingLocked(batch);
        checked::saturatingIncrement(notWritten_);
    }
    pending_.clear();
}

bool AsyncEventJournal::openWriterIfNeeded() {
    if (writer_) return true;
    // Deferred because the factory runs without the lock, leaving snapshot(), finish() and
    // cancellation free to proceed during a slow open. Both breaks leave the loop with the lock
    // held, and the outcome below is recorded under it.
    std::unique_lock guard(lock_, std::defer_lock);
    std::optional<JournalWriteFailure> failure;
    for (;;) {
        std::exception_ptr error;
        try {
            writer_ = openWriter_();
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        if (!JournalBusyWait::isBusy(error)) {
            if (error) failure = failureOf(error);
            break;
        }
        const BusyStep step = waitOutBusyLocked(guard);
        if (step == BusyStep::released) {
            scheduled_ = false;
            return false;
        }
        // The wait was stopped by a cancellation, so the busy error becomes the journal's failure
        // and the state ends as `failed`, not `closed`.
        if (step == BusyStep::final) {
            failure = failureOf(error);
            break;
        }
        guard.unlock();
    }
    busySince_.reset();
    // A factory that returns null without throwing is treated as a failure, so a true result means
    // that writer_ is set.
    if (!failure && !writer_) failure = JournalWriteFailure::unexpected();
    if (failure) {
        failure_ = std::move(failure);
        rejectPendingLocked(JournalNotWrittenReason::writerFailed);
        setStateLocked(JournalWorkerState::failed);
        scheduled_ = false;
        return false;
    }
    if (state_ == JournalWorkerState::opening) setStateLocked(JournalWorkerState::accepting);
    return true;
}

// Turns every exception into a failed ticket state, so the retry loop in pump() has a single kind
// of result to examine.
JournalTicketState AsyncEventJournal::write(const Batch& batch) {
    try {
        if (!writer_) throw JournalError(JournalError::Case::closed);
        // A writer that takes encoded events gets the bodies made in submit(); another gets the
        // events alone.
        if (auto* encoded = writer_->encodedWriter()) {
            return JournalTicketState::saved(encoded->appendEncoded(batch.events, batch.bodies));
        }
        return JournalTicketState::saved(writer_->append(batch.events));
    } catch (...) {
        return JournalTicketState::failed(failureOf(std::current_exception()));
    }
}

AsyncEventJournal::BusyStep AsyncEventJournal::waitOutBusyLocked(std::unique_lock<std::mutex>& guard) {
    checked::saturatingIncrement(busyRefusals_);
    // Only the first refusal sets the start, and the caller resets it once the open or write has
    // its outcome. Refusals at uptime 10 and 11 therefore show a wait of 2 seconds at 12.
    if (!busySince_) busySince_ = clock_.uptime();
    if (released_) return BusyStep::released;
    // A refusal after the wait was stopped is the outcome; one stopped during the pause gets
    // one more attempt.
    if (busyWait_.stopped()) return BusyStep::final;
    // The pause must not hold the lock, or nobody could cancel, submit or take a snapshot during
    // it.
    guard.unlock();
    busyWait_.pause();
    guard.lock();
    return released_ ? BusyStep::released : BusyStep::retry;
}

void AsyncEventJournal::pump() {
    {
        std::lock_guard guard(lock_);
        if (released_) {
            scheduled_ = false;
            return;
        }
    }
    if (!openWriterIfNeeded()) return;

    std::unique_lock guard(lock_);
    while (!pending_.empty() && !released_) {
        // Moved from the queue to active_ within one lock hold, so the count of outstanding
        // batches never dips in between.
        active_ = std::move(pending_.front());
        pending_.pop_front();
        active_->ticket->set(JournalTicketState::writing());
        std::optional<JournalWriteFailure> failure;
        std::optional<JournalTicketState> outcome;
        while (!outcome) {
            guard.unlock();
            // Only this queue changes `active_`; other threads read it under the lock.
            JournalTicketState attempt = write(*active_);
            guard.lock();
            const auto* failed = std::get_if<JournalTicketState::Failed>(&attempt.value);
            const JournalError* error = failed ? failed->failure.storageError() : nullptr;
            if (error && JournalBusyWait::isBusy(*error)) {
                const BusyStep step = waitOutBusyLocked(guard);
                if (step == BusyStep::released) {
                    // The batch stays unsaved: its ticket keeps `writing`.
                    scheduled_ = false;
                    return;
                }
                // A final refusal falls through and becomes the batch's failure like any other
                // storage error.
                if (step == BusyStep::retry) continue;
            }
            if (failed) failure = failed->failure;
            outcome = std::move(attempt);
        }
        busySince_.reset();
        active_->ticket->set(std::move(*outcome));
        removeOutstandingLocked(*active_);
        active_.reset();
        if (!failure) {
            checked::saturatingIncrement(saved_);
        } else {
            failure_ = std::move(failure);
            checked::saturatingIncrement(failed_);
            // Batches behind a failed one are given up too, so no later batch is saved after a
            // gap. This also empties the queue, which ends the loop.
            rejectPendingLocked(JournalNotWrittenReason::writerFailed);
            setStateLocked(JournalWorkerState::closing);
        }
    }
    // While accepting, the writer stays open for the next run. After a release, closing it is left
    // to the destructor.
    if (state_ == JournalWorkerState::accepting || released_) {
        scheduled_ = false;
        return;
    }
    setStateLocked(JournalWorkerState::closing);
    // Closing runs without the lock, as it may take time; the state `closing` already keeps new
    // batches out.
    guard.unlock();
    closeWriter();
    guard.lock();
    // failure_ decides the final state: a cancelled journal whose last write succeeded ends as
    // `closed`, and one whose write failed as `failed`.
    setStateLocked(failure_ ? JournalWorkerState::failed : JournalWorkerState::closed);
    scheduled_ = false;
}

// May be called again after pump() has closed the writer, as the destructor does; the null pointer
// then makes it return at once.
void AsyncEventJournal::closeWriter() noexcept {
    if (!writer_) return;
    writer_->close();
    writer_.reset();
}

}  // namespace sorvanti

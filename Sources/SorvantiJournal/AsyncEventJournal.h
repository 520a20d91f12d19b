#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiJournal/JournalBusyWait.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiJournal/JournalTicket.h"
#include "SorvantiJournal/JournalWriter.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {

// Bounds of the work queued in an AsyncEventJournal; a value is always valid.
class JournalQueueLimits {
public:
    // maximumBatches 1..256 (queued plus the one being written), maximumEvents 1..4096 and
    // maximumEncodedBytes 8192..16777216 over all outstanding batches, lagWarningSeconds finite
    // and 0.01..3600 (the age at which the snapshot reports lag). Throws JournalError
    // invalidLimits otherwise.
    JournalQueueLimits(std::int64_t maximumBatches, std::int64_t maximumEvents, std::int64_t maximumEncodedBytes,
                       double lagWarningSeconds);

    std::int64_t maximumBatches() const noexcept { return maximumBatches_; }
    std::int64_t maximumEvents() const noexcept { return maximumEvents_; }
    std::int64_t maximumEncodedBytes() const noexcept { return maximumEncodedBytes_; }
    double lagWarningSeconds() const noexcept { return lagWarningSeconds_; }

    friend bool operator==(const JournalQueueLimits&, const JournalQueueLimits&) = default;

private:
    std::int64_t maximumBatches_;
    std::int64_t maximumEvents_;
    std::int64_t maximumEncodedBytes_;
    double lagWarningSeconds_;
};

enum class JournalWorkerState { opening, accepting, draining, cancelling, closing, closed, failed };

// Text forms are the case names; reading one is an exact match.
std::string_view toText(JournalWorkerState value);
std::optional<JournalWorkerState> journalWorkerStateFromText(std::string_view text);

// A batch refused at admission: notReady (the writer is not open yet), notAccepting (draining,
// cancelling, closing, closed or failed), full (a queue limit would be exceeded).
class JournalAdmissionError : public Error {
public:
    SORVANTI_ERROR_CASES(JournalAdmissionError, notReady, notAccepting, full)
};

struct AsyncJournalSnapshot {
    JournalWorkerState state = JournalWorkerState::opening;
    std::int64_t outstandingBatches = 0;
    std::int64_t outstandingEvents = 0;
    std::int64_t outstandingEncodedBytes = 0;
    std::int64_t peakBatches = 0;
    std::int64_t peakEvents = 0;
    std::int64_t peakEncodedBytes = 0;
    std::uint64_t acceptedBatches = 0;
    std::uint64_t savedBatches = 0;
    std::uint64_t failedBatches = 0;
    std::uint64_t notWrittenBatches = 0;
    std::uint64_t capacityRejections = 0;
    // Age of the batch being written, else of the oldest queued one; none when idle.
    std::optional<double> oldestOutstandingSeconds;
    double stateAgeSeconds = 0;
    // The oldest outstanding batch is at least lagWarningSeconds old, or the journal has been
    // opening, draining, cancelling or closing for that long.
    bool lagging = false;
    bool workerScheduled = false;
    std::optional<JournalWriteFailure> failure;
    // How long the worker has been waiting for a database that another connection holds: since
    // the first busy refusal of the open or write under way; none while it is not waiting.
    std::optional<double> busyWaitSeconds;
    // Opens and writes refused because the database was busy, over the journal's life.
    std::uint64_t busyRefusals = 0;

    friend bool operator==(const AsyncJournalSnapshot&, const AsyncJournalSnapshot&) = default;
};

// The queue-fronted front end of a journal writer. Callers on any thread submit batches of
// events, which are validated and encoded on the caller's thread, admitted within the queue
// limits and written later, one writer call per batch in admission order, by one serial worker
// (queue "sorvanti.journal"). The worker alone owns the writer: it opens it through the factory
// on its first run, and closes it when the journal is finished, cancelled or a write failed.
// The first failure ends the journal: nothing reopens it.
//
// A busy database is a wait, not a failure (JournalBusyWait): an open or a write refused with
// SQLite's busy or locked code is tried again after a pause, the batch staying the one being
// written (its ticket `writing`) with later batches queued behind it within the queue limits,
// for as long as the refusals last. The snapshot shows the wait. finish() keeps waiting, to
// write everything; cancelPendingAndClose() and destruction end the wait at once: after a
// cancellation the next refusal fails the batch (and the journal) with its busy error, and
// destruction leaves the batch unsaved with its ticket `writing`.
//
// Threads: every public member may be called from any thread; none waits for storage work.
// The writer and its factory run only on the journal's queue. Lock order: the journal's lock,
// then a ticket's.
//
// Destruction refuses to write queued batches (their tickets stay queued), waits for the write
// under way, if any (not for a busy database: that wait ends), then closes the writer on the
// queue. It must not run on the journal's own queue (from inside the writer or its factory),
// but for an abandoned journal's (abandon()), which waits for nothing.
class AsyncEventJournal {
public:
    // Returns an open writer or throws (a JournalError is a storage failure, anything else an
    // unexpected one). Called only on the journal's queue.
    using WriterFactory = std::function<std::unique_ptr<JournalWriter>()>;

    // The journal over an EventJournal opened by the worker; the directory is not touched here.
    // Throws JournalError invalidEvent for an invalid identity.
    AsyncEventJournal(std::filesystem::path directory, JournalIdentity identity, JournalLimits storageLimits,
                      JournalQueueLimits queueLimits, const Clock& clock = SystemClock::shared(),
                      JournalBusyWait::Sleep busySleep = nullptr);
    // The general form over any writer factory. Throws JournalError invalidEvent when either
    // part of `identity` is not a valid identifier (no worker is started then); otherwise the
    // worker is scheduled at once to open the writer. `clock` gives uptime and must outlive the
    // journal; `busySleep` makes the pauses of a busy wait (null: real time).
    AsyncEventJournal(JournalIdentity identity, JournalQueueLimits queueLimits, WriterFactory openWriter,
                      const Clock& clock = SystemClock::shared(), JournalBusyWait::Sleep busySleep = nullptr);
    ~AsyncEventJournal();
    AsyncEventJournal(const AsyncEventJournal&) = delete;
    AsyncEventJournal& operator=(const AsyncEventJournal&) = delete;

    const JournalIdentity& identity() const noexcept { return identity_; }
    const JournalQueueLimits& queueLimits() const noexcept { return queueLimits_; }

    // Validates and encodes 1..64 events of this journal's identity, then admits them as one
    // batch and returns its ticket (state queued). Throws JournalError: invalidEvent (count,
    // an invalid event, a body over 8192 bytes), wrongIdentity; then JournalAdmissionError:
    // notReady, notAccepting, full. A refused batch changes nothing but, for full, the count
    // of capacity rejections.
    std::shared_ptr<JournalTicket> submit(std::vector<JournalEvent> events);
    // Writes what is queued, then closes; later submits are notAccepting. Returns at once;
    // does nothing once draining, cancelling, closing, closed or failed. A wait for a busy
    // database goes on.
    void finish();
    // Gives up every queued batch (notWritten, cancelled) and closes after the batch being
    // written, ending a wait for a busy database. Returns at once; does nothing once closing,
    // closed or failed.
    void cancelPendingAndClose();

    AsyncJournalSnapshot snapshot() const;

    // Ends `journal`, the last reference to it, as destruction does but without waiting for the
    // write under way, for an owner past its deadline (a write held up on a starved machine):
    // queued batches are no longer written and a wait for a busy database ends; the journal
    // lives on until that write has ended, then is destroyed on its own queue, which closes the
    // writer there, and the queue's thread ends. Never waits; any thread. The clock the journal
    // was given must outlive that write: `keepAlive` (its owner, say) is held until then.
    static void abandon(std::shared_ptr<AsyncEventJournal> journal, std::shared_ptr<const void> keepAlive = nullptr);

private:
    struct Batch {
        std::vector<JournalEvent> events;
        std::vector<std::vector<std::uint8_t>> bodies;
        std::int64_t bytes = 0;
        double acceptedAt = 0;
        std::shared_ptr<JournalTicket> ticket;
    };

    // What follows a busy refusal: another attempt, the refusal as the outcome (the wait was
    // stopped), or nothing more (the journal is being destroyed).
    enum class BusyStep { retry, final, released };

    void scheduleLocked();
    void setStateLocked(JournalWorkerState state);
    void rejectPendingLocked(JournalNotWrittenReason reason);
    void removeOutstandingLocked(const Batch& batch);
    // The worker run and its steps; on the queue only.
    void pump();
    bool openWriterIfNeeded();
    JournalTicketState write(const Batch& batch);
    // Under the lock: records a busy refusal and pauses (the lock released meanwhile).
    BusyStep waitOutBusyLocked(std::unique_lock<std::mutex>& guard);
    void closeWriter() noexcept;

    const JournalIdentity identity_;
    const JournalQueueLimits queueLimits_;
    const Clock& clock_;
    // Only the queue touches these two.
    const WriterFactory openWriter_;
    std::unique_ptr<JournalWriter> writer_;

    mutable std::mutex lock_;
    JournalWorkerState state_ = JournalWorkerState::opening;
    double stateSince_ = 0;
    std::deque<Batch> pending_;
    std::optional<Batch> active_;
    bool scheduled_ = false;
    // Set by the destructor: the worker takes no further batch.
    bool released_ = false;
    std::int64_t events_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t peakBatches_ = 0;
    std::int64_t peakEvents_ = 0;
    std::int64_t peakBytes_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t saved_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t notWritten_ = 0;
    std::uint64_t rejected_ = 0;
    std::optional<JournalWriteFailure> failure_;
    std::optional<double> busySince_;
    std::uint64_t busyRefusals_ = 0;
    JournalBusyWait busyWait_;

    // Last, so that it starts after every field above is set.
    SerialQueue queue_{"sorvanti.journal"};
};

// A runtime's own reference to its journal, which a starved machine may hold up past the
// runtime's deadlines (SQLite rereading what reclaim dropped). Once leaveBehindIfWriting() has
// found the worker still at work, destruction abandons the journal instead of waiting for the
// write under way. Declare it before every other holder of the journal: it then goes last, with
// the last reference. Not thread-safe; the owner's thread only.
class OwnedEventJournal {
public:
    OwnedEventJournal() = default;
    ~OwnedEventJournal();
    OwnedEventJournal(const OwnedEventJournal&) = delete;
    OwnedEventJournal& operator=(const OwnedEventJournal&) = delete;

    // Holds `journal`, made over the clock that `clock` owns (kept for an abandoned write).
    void hold(std::shared_ptr<AsyncEventJournal> journal, std::shared_ptr<const Clock> clock);
    const std::shared_ptr<AsyncEventJournal>& get() const noexcept { return journal_; }
    // For the owner's end, past its wait for the journal: true, and the journal is left behind
    // at destruction, when its worker has neither closed nor failed.
    bool leaveBehindIfWriting();

private:
    std::shared_ptr<AsyncEventJournal> journal_;
    std::shared_ptr<const Clock> clock_;
    bool leftBehind_ = false;
};

}  // namespace sorvanti

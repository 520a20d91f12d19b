/*
 * Exercises the asynchronous journal: callers submit batches and get tickets, while a worker opens
 * a writer, appends the batches in admission order and settles the tickets. Most tests use a fake
 * backend whose open, append and close steps can be shut, which freezes the worker at a known
 * point while tickets and snapshots are inspected. A manual clock and a controllable sleep make
 * ages and busy waits exact numbers. Since the worker runs on its own thread, tests wait for a
 * step or state before asserting on it. The last two tests use a real database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Fixtures/FakeJournalWriter.h"
#include "Fixtures/HeldSleep.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using namespace journaltest;
using Step = testing::FakeJournalBackend::Step;
using testing::eventually;

// The first three values are the largest the limits accept, so admission is never what stops a
// test that uses them; the lag threshold is one second.
JournalQueueLimits roomyQueue() { return JournalQueueLimits(256, 4096, 16777216, 1.0); }

// Consecutive numbered events: batchOf(4, 2) holds events 4 and 5. Overlapping ranges therefore
// repeat the same events, which one storage test relies on.
std::vector<JournalEvent> batchOf(std::uint64_t first, std::size_t count) {
    std::vector<JournalEvent> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back(numberedEvent(first + i));
    return events;
}

// Names the outcome as type and case, such as JournalAdmissionError.full, or "admitted" when
// nothing is thrown. An exception outside the Error family passes through and fails the test.
template <typename Operation>
std::string refusalOf(Operation&& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.typeName() + "." + error.caseName();
    }
    return "admitted";
}

// Looks at the state once without waiting and ignores the receipts, so it can be polled with
// eventually.
bool isSaved(const std::shared_ptr<JournalTicket>& ticket) {
    return std::holds_alternative<JournalTicketState::Saved>(ticket->state().value);
}

// The default 5 is SQLite's busy code. Other codes can be passed as well, and then the error is
// not necessarily one that the journal waits out.
std::exception_ptr busy(std::int32_t code = 5) { return std::make_exception_ptr(JournalError::makeStorage(code)); }

// A journal over fake writers, on a manual clock; its busy pauses are made by `sleep_`, which
// returns at once unless a test holds it.
class AsyncEventJournalTest : public ::testing::Test {
protected:
    // Returns without waiting for the writer to open. It uses the backend and sleep as they are
    // now, so a test that replaces or prepares them must do so first. The flag chooses whether the
    // writers take pre-encoded bodies.
    std::unique_ptr<AsyncEventJournal> start(JournalQueueLimits limits = roomyQueue(), bool encoded = true) {
        return std::make_unique<AsyncEventJournal>(identity(), limits, backend_->factory(encoded), clock_,
                                                   sleep_->function());
    }
    // Starts a journal and waits until its writer is open.
    std::unique_ptr<AsyncEventJournal> accepting(JournalQueueLimits limits = roomyQueue(), bool encoded = true) {
        auto journal = start(limits, encoded);
        EXPECT_TRUE(eventually([&] { return journal->snapshot().state == JournalWorkerState::accepting; }));
        return journal;
    }
    // Also waits until no worker is scheduled. The state alone could be seen while the worker is
    // still finishing, and the calls and closes counted afterwards might then still change.
    static void waitForState(const AsyncEventJournal& journal, JournalWorkerState state) {
        EXPECT_TRUE(eventually([&] { return journal.snapshot().state == state && !journal.snapshot().workerScheduled; }))
            << "state " << toText(journal.snapshot().state) << ", wanted " << toText(state);
    }

    // Journals held as locals in a test body are destroyed before these members, so the clock,
    // backend and sleep are still there while such a journal shuts down.
    ManualClock clock_;
    std::shared_ptr<testing::FakeJournalBackend> backend_ = testing::FakeJournalBackend::make();
    std::shared_ptr<testing::HeldSleep> sleep_ = testing::HeldSleep::make();
};

TEST(JournalQueueLimitsTest, BoundsAreInclusiveAndEverythingElseIsInvalidLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t batches, events, bytes;
        double lag;
        bool valid;
    };
    // Each invalid row breaks one bound and keeps the others valid: 257 batches against 256, 4097
    // events against 4096, 8191 bytes against 8192. The nan row matters because a plain
    // below-or-above comparison is false for it and would let it through.
    const std::vector<Case> cases = {
        {1, 1, 8192, 0.01, true},      {256, 4096, 16777216, 3600, true}, {0, 1, 8192, 1, false},
        {257, 1, 8192, 1, false},      {1, 0, 8192, 1, false},            {1, 4097, 8192, 1, false},
        {1, 1, 8191, 1, false},        {1, 1, 16777217, 1, false},        {1, 1, 8192, 3600.5, false},
        {1, 1, 8192, 0.009, false},    {1, 1, 8192, infinity, false},     {1, 1, 8192, nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.batches << " " << c.events << " " << c.bytes << " " << c.lag);
        if (c.valid) {
            const JournalQueueLimits limits(c.batches, c.events, c.bytes, c.lag);
            EXPECT_EQ(limits, JournalQueueLimits(c.batches, c.events, c.bytes, c.lag));
        } else {
            EXPECT_EQ(refusalOf([&] { JournalQueueLimits(c.batches, c.events, c.bytes, c.lag); }),
                      "JournalError.invalidLimits");
        }
    }
    for (auto state : {JournalWorkerState::opening, JournalWorkerState::draining, JournalWorkerState::failed}) {
        EXPECT_EQ(journalWorkerStateFromText(toText(state)), state);
    }
    // A text that names no state gives an empty result instead of an error.
    EXPECT_EQ(journalWorkerStateFromText("Closed"), std::nullopt);
}

TEST_F(AsyncEventJournalTest, InvalidIdentityStartsNoWorker) {
    // The constructor itself throws, on the caller's thread. That open was never reached shows
    // that the identity is checked before any writer is requested.
    EXPECT_EQ(refusalOf([&] {
                  AsyncEventJournal(JournalIdentity{"", "device-1"}, roomyQueue(), backend_->factory(), clock_);
              }),
              "JournalError.invalidEvent");
    EXPECT_EQ(backend_->reached(Step::open), 0);
}

TEST_F(AsyncEventJournalTest, SubmitsAreNotReadyUntilTheWorkerOpenedTheWriter) {
    // Shut before the journal starts, so the worker is held inside open and the state cannot move
    // on before the refusal is checked.
    backend_->shut(Step::open);
    auto journal = start();
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(1, 1)); }), "JournalAdmissionError.notReady");
    // A refusal for not being ready counts neither as accepted nor as a capacity rejection, which
    // is reserved for full queues.
    EXPECT_EQ(journal->snapshot().acceptedBatches, 0u);
    EXPECT_EQ(journal->snapshot().capacityRejections, 0u);
    backend_->release(Step::open);
    waitForState(*journal, JournalWorkerState::accepting);
    const auto ticket = journal->submit(batchOf(1, 1));
    EXPECT_TRUE(eventually([&] { return isSaved(ticket); }));
    EXPECT_EQ(backend_->reached(Step::open), 1);
}

// The events are checked on the caller's thread before any admission rule is looked at.
TEST_F(AsyncEventJournalTest, BatchesAreValidatedAndEncodedBeforeAdmission) {
    auto journal = accepting();
    // The fault sits in the second event, here and in the invalid batch below, so a check of the
    // first event alone would miss it.
    auto foreign = batchOf(1, 2);
    foreign[1].identity.deviceID = "device-2";
    auto otherHotel = batchOf(1, 1);
    otherHotel[0].identity.hotelID = "hotel-2";
    auto invalid = batchOf(1, 2);
    invalid[1].recordedAtUnixMilliseconds = -1;
    struct Case {
        const char* name;
        std::vector<JournalEvent> events;
        std::string outcome;
    };
    // The pairs 64 and 65 events, and 8192 and 8193 bytes, show that both limits are inclusive.
    const std::vector<Case> cases = {
        {"empty", {}, "JournalError.invalidEvent"},
        {"65 events", batchOf(1, 65), "JournalError.invalidEvent"},
        {"another device", foreign, "JournalError.wrongIdentity"},
        {"another hotel", otherHotel, "JournalError.wrongIdentity"},
        {"invalid event", invalid, "JournalError.invalidEvent"},
        {"body of 8193 bytes", {eventWithBodySize(1, 8193)}, "JournalError.invalidEvent"},
        {"64 events", batchOf(100, 64), "admitted"},
        {"body of 8192 bytes", {eventWithBodySize(200, 8192)}, "admitted"},
    };
    std::uint64_t admitted = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf([&] { journal->submit(c.events); }), c.outcome) << c.name;
        if (c.outcome == "admitted") ++admitted;
        // The count moves only with admitted batches, so a refused one is not partly accepted.
        EXPECT_EQ(journal->snapshot().acceptedBatches, admitted) << c.name;
    }
}

// Writers that take pre-encoded bodies get the bodies made at submission; the others get the
// events alone. Either way each batch is one call, in admission order.
TEST_F(AsyncEventJournalTest, WorkerPrefersPreEncodedBodiesWhenTheWriterOffersThem) {
    for (const bool encoded : {true, false}) {
        // A fresh backend for each round makes the recorded calls start from zero.
        backend_ = testing::FakeJournalBackend::make();
        auto journal = accepting(roomyQueue(), encoded);
        const auto first = journal->submit(batchOf(1, 3));
        const auto second = journal->submit(batchOf(4, 1));
        // Batches are written in order, so once the second is saved the first is too.
        ASSERT_TRUE(eventually([&] { return isSaved(second); }));
        EXPECT_EQ(first->state(), JournalTicketState::saved({{1, true}, {2, true}, {3, true}}));
        EXPECT_EQ(second->state(), JournalTicketState::saved({{4, true}}));
        const auto calls = backend_->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].events, batchOf(1, 3));
        EXPECT_EQ(calls[1].events, batchOf(4, 1));
        if (encoded) {
            ASSERT_TRUE(calls[0].bodies.has_value());
            // Index 2 is the third event of the batch, number 3, and its body must equal that
            // event's own encoding.
            EXPECT_EQ(calls[0].bodies->at(2), numberedEvent(3).encoded());
        } else {
            EXPECT_FALSE(calls[0].bodies.has_value());
        }
        // A ticket seen saved is already counted as saved and no longer outstanding.
        const auto snapshot = journal->snapshot();
        EXPECT_EQ(snapshot.savedBatches, 2u);
        EXPECT_EQ(snapshot.outstandingBatches, 0);
        EXPECT_EQ(snapshot.outstandingEvents, 0);
        EXPECT_EQ(snapshot.outstandingEncodedBytes, 0);
        EXPECT_EQ(snapshot.oldestOutstandingSeconds, std::nullopt);
    }
}

// Each limit admits a batch that reaches it exactly and refuses the next one, counting the
// refusal; once the writer saved the queued work there is room again.
TEST_F(AsyncEventJournalTest, AdmissionIsFullAtEachLimit) {
    // The number is derived from the size, so bodies of 4000 and 4192 bytes become events 4900 and
    // 5092 and are not the same event twice.
    const auto body = [](std::size_t bytes) { return std::vector{eventWithBodySize(900 + bytes, bytes)}; };
    struct Case {
        const char* name;
        JournalQueueLimits limits;
        std::vector<std::vector<JournalEvent>> admitted;
        std::vector<JournalEvent> refused;
        std::int64_t peakBatches, peakEvents, peakBytes;
    };
    // Each row fills one limit exactly: two batches of two, one of one, 3 + 2 = 5 events, 4000 +
    // 4192 = 8192 bytes. A peak of 0 bytes means that the byte peak is not checked for that row.
    const std::vector<Case> cases = {
        {"batches", JournalQueueLimits(2, 4096, 16777216, 1), {batchOf(1, 1), batchOf(2, 1)}, batchOf(3, 1), 2, 2, 0},
        {"one batch", JournalQueueLimits(1, 4096, 16777216, 1), {batchOf(1, 4)}, batchOf(5, 1), 1, 4, 0},
        {"events", JournalQueueLimits(256, 5, 16777216, 1), {batchOf(1, 3), batchOf(4, 2)}, batchOf(6, 1), 2, 5, 0},
        {"bytes", JournalQueueLimits(256, 4096, 8192, 1), {body(4000), body(4192)}, batchOf(6, 1), 2, 2, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_ = testing::FakeJournalBackend::make();
        // With appends held nothing can be saved, so all admitted batches stay outstanding,
        // including the one being written. Otherwise the worker could make room before the refusal
        // is tried.
        backend_->shut(Step::append);
        auto journal = accepting(c.limits);
        std::vector<std::shared_ptr<JournalTicket>> tickets;
        for (const auto& batch : c.admitted) tickets.push_back(journal->submit(batch));
        EXPECT_EQ(refusalOf([&] { journal->submit(c.refused); }), "JournalAdmissionError.full");
        // Tried twice to show that each refusal is counted and that a refused batch takes up no
        // room.
        EXPECT_EQ(refusalOf([&] { journal->submit(c.refused); }), "JournalAdmissionError.full");
        auto snapshot = journal->snapshot();
        EXPECT_EQ(snapshot.capacityRejections, 2u);
        EXPECT_EQ(snapshot.acceptedBatches, c.admitted.size());
        EXPECT_EQ(snapshot.peakBatches, c.peakBatches);
        EXPECT_EQ(snapshot.peakEvents, c.peakEvents);
        if (c.peakBytes > 0) {
            EXPECT_EQ(snapshot.peakEncodedBytes, c.peakBytes);
        }

        backend_->release(Step::append);
        // The last ticket being saved implies that the earlier ones are, so the whole queue is
        // free again for the batch refused before.
        ASSERT_TRUE(eventually([&] { return isSaved(tickets.back()); }));
        EXPECT_EQ(refusalOf([&] { tickets.push_back(journal->submit(c.refused)); }), "admitted");
        ASSERT_TRUE(eventually([&] { return isSaved(tickets.back()); }));
        EXPECT_EQ(journal->snapshot().capacityRejections, 2u);
    }
}

TEST_F(AsyncEventJournalTest, FinishWritesEverythingQueuedThenCloses) {
    // Keeps the worker from emptying the queue, so the draining state and its age can be observed.
    backend_->shut(Step::append);
    auto journal = accepting();
    std::vector<std::shared_ptr<JournalTicket>> tickets;
    for (std::uint64_t i = 0; i < 3; ++i) tickets.push_back(journal->submit(batchOf(10 * i, 2)));
    journal->finish();
    EXPECT_EQ(journal->snapshot().state, JournalWorkerState::draining);
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(99, 1)); }), "JournalAdmissionError.notAccepting");
    // The age runs from the first finish. Had the second call restarted the state, the age would
    // read 0 and not 5.
    clock_.advance(5);
    journal->finish();  // changes nothing, not even the state's age
    EXPECT_EQ(journal->snapshot().stateAgeSeconds, 5.0);

    backend_->release(Step::append);
    waitForState(*journal, JournalWorkerState::closed);
    for (const auto& ticket : tickets) EXPECT_TRUE(isSaved(ticket));
    EXPECT_EQ(backend_->calls().size(), 3u);
    EXPECT_EQ(backend_->closes(), 1);
    const auto snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.savedBatches, 3u);
    EXPECT_EQ(snapshot.failure, std::nullopt);
    // Once the journal is closed, neither call moves it to another state.
    journal->cancelPendingAndClose();
    journal->finish();
    EXPECT_EQ(journal->snapshot().state, JournalWorkerState::closed);
    journal.reset();
    EXPECT_EQ(backend_->closes(), 1);  // the final close finds no writer left
}

// Cancelling gives up the queued batches at once; the batch being written completes as it
// would have, and decides whether the journal ends closed or failed.
TEST_F(AsyncEventJournalTest, CancelWhileWritingKeepsTheActiveBatchAndDropsTheQueuedOnes) {
    for (const bool activeFails : {false, true}) {
        SCOPED_TRACE(activeFails ? "active batch fails" : "active batch saved");
        backend_ = testing::FakeJournalBackend::make();
        backend_->shut(Step::append);
        if (activeFails) {
            // Index 0 is the first append. The error is not a busy one, so it fails the batch
            // without a retry.
            backend_->failAppend(0, std::make_exception_ptr(JournalError(JournalError::Case::capacityReached)));
        }
        auto journal = accepting();
        const auto active = journal->submit(batchOf(1, 1));
        const auto queued = journal->submit(batchOf(2, 3));
        const auto last = journal->submit(batchOf(5, 1));
        // The worker must be inside the append before the cancellation; a first batch still in the
        // queue would be dropped along with the others.
        ASSERT_TRUE(backend_->waitUntilReached(Step::append, 1));
        journal->cancelPendingAndClose();
        EXPECT_EQ(active->state(), JournalTicketState::writing());
        EXPECT_EQ(queued->state(), JournalTicketState::notWritten(JournalNotWrittenReason::cancelled));
        EXPECT_EQ(last->state(), JournalTicketState::notWritten(JournalNotWrittenReason::cancelled));
        auto snapshot = journal->snapshot();
        EXPECT_EQ(snapshot.state, JournalWorkerState::cancelling);
        // The batches of three events and of one event are settled already, while the write is
        // still held; what remains outstanding is the single active event.
        EXPECT_EQ(snapshot.notWrittenBatches, 2u);
        EXPECT_EQ(snapshot.outstandingBatches, 1);
        EXPECT_EQ(snapshot.outstandingEvents, 1);

        backend_->release(Step::append);
        waitForState(*journal, activeFails ? JournalWorkerState::failed : JournalWorkerState::closed);
        EXPECT_EQ(active->state(), activeFails ? JournalTicketState::failed(JournalWriteFailure::storage(
                                                     JournalError(JournalError::Case::capacityReached)))
                                               : JournalTicketState::saved({{1, true}}));
        // The dropped batches never reached the writer, not even after the append was released.
        EXPECT_EQ(backend_->calls().size(), 1u);
        EXPECT_EQ(backend_->closes(), 1);
        EXPECT_EQ(journal->snapshot().outstandingBatches, 0);
    }
}

TEST_F(AsyncEventJournalTest, FactoryFailureFailsTheJournalWithItsKindOfError) {
    struct Case {
        std::exception_ptr error;
        JournalWriteFailure failure;
    };
    // A journal error is kept with its code; any other exception becomes the unexpected failure,
    // without its message.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(JournalError::makeStorage(10)), JournalWriteFailure::storage(JournalError::makeStorage(10))},
        {std::make_exception_ptr(std::runtime_error("disk")), JournalWriteFailure::unexpected()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.describe());
        backend_ = testing::FakeJournalBackend::make();
        // Holding the open lets the opening state be seen before the failure arrives.
        backend_->shut(Step::open);
        backend_->failOpen(c.error);
        auto journal = start();
        EXPECT_EQ(journal->snapshot().state, JournalWorkerState::opening);
        backend_->release(Step::open);
        waitForState(*journal, JournalWorkerState::failed);
        const auto snapshot = journal->snapshot();
        EXPECT_EQ(snapshot.failure, c.failure);
        EXPECT_FALSE(snapshot.workerScheduled);
        EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(1, 1)); }), "JournalAdmissionError.notAccepting");
        // Neither call turns a failed journal into a closed one, so the failure stays visible.
        journal->finish();
        journal->cancelPendingAndClose();
        EXPECT_EQ(journal->snapshot().state, JournalWorkerState::failed);
        // The factory produced no writer, so there is nothing to close.
        EXPECT_EQ(backend_->closes(), 0);
    }
}

TEST_F(AsyncEventJournalTest, FailedWriteEndsTheJournalAndClosesTheWriterOnce) {
    // Held until all four batches are queued. Otherwise the journal could fail during the loop and
    // refuse a later submit, and no batches would be left waiting behind the failed one.
    backend_->shut(Step::append);
    // Index 1 is the second append, so one batch is saved before the failure and two are still
    // queued after it.
    backend_->failAppend(1, std::make_exception_ptr(std::logic_error("writer bug")));
    auto journal = accepting();
    std::vector<std::shared_ptr<JournalTicket>> tickets;
    for (std::uint64_t i = 0; i < 4; ++i) tickets.push_back(journal->submit(batchOf(10 * i, 1)));
    backend_->release(Step::append);
    waitForState(*journal, JournalWorkerState::failed);
    EXPECT_TRUE(isSaved(tickets[0]));
    EXPECT_EQ(tickets[1]->state(), JournalTicketState::failed(JournalWriteFailure::unexpected()));
    EXPECT_EQ(tickets[2]->state(), JournalTicketState::notWritten(JournalNotWrittenReason::writerFailed));
    EXPECT_EQ(tickets[3]->state(), JournalTicketState::notWritten(JournalNotWrittenReason::writerFailed));
    const auto snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.savedBatches, 1u);
    EXPECT_EQ(snapshot.failedBatches, 1u);
    EXPECT_EQ(snapshot.notWrittenBatches, 2u);
    EXPECT_EQ(snapshot.failure, JournalWriteFailure::unexpected());
    // The saved batch and the failed one; nothing is offered to the writer after a failure.
    EXPECT_EQ(backend_->calls().size(), 2u);
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(99, 1)); }), "JournalAdmissionError.notAccepting");
    journal.reset();
    EXPECT_EQ(backend_->closes(), 1);
}

// Outstanding work lags once its oldest batch is old enough, in any state; a journal stuck in
// a passing state lags even with nothing outstanding; a final or accepting one never does then.
TEST_F(AsyncEventJournalTest, LagFollowsTheOldestBatchAndTheTimeSpentInPassingStates) {
    // This value and the quarter-second steps below are exact in binary, so 1.75 + 0.25 equals the
    // threshold exactly and the ages can be compared with equality.
    constexpr double lag = 2.0;
    const JournalQueueLimits limits(256, 4096, 16777216, lag);
    // A row holds a backend step before the journal starts, then acts on the journal so that it
    // rests in the wanted state; the flag is the lag expected at the threshold.
    struct Case {
        JournalWorkerState state;
        std::function<void(testing::FakeJournalBackend&)> hold;
        std::function<void(AsyncEventJournal&)> act;
        bool lagging;
    };
    const auto finish = [](AsyncEventJournal& journal) { journal.finish(); };
    const auto cancel = [](AsyncEventJournal& journal) { journal.cancelPendingAndClose(); };
    const auto none = [](AsyncEventJournal&) {};
    const auto holdOpen = [](testing::FakeJournalBackend& backend) { backend.shut(Step::open); };
    const auto holdClose = [](testing::FakeJournalBackend& backend) { backend.shut(Step::close); };
    const auto holdNothing = [](testing::FakeJournalBackend&) {};
    const auto failOpen = [](testing::FakeJournalBackend& backend) {
        backend.failOpen(std::make_exception_ptr(JournalError(JournalError::Case::unsafePath)));
    };
    const std::vector<Case> cases = {
        {JournalWorkerState::opening, holdOpen, none, true},
        {JournalWorkerState::draining, holdOpen, finish, true},
        {JournalWorkerState::cancelling, holdOpen, cancel, true},
        {JournalWorkerState::closing, holdClose, finish, true},
        {JournalWorkerState::accepting, holdNothing, none, false},
        {JournalWorkerState::closed, holdNothing, finish, false},
        {JournalWorkerState::failed, failOpen, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toText(c.state));
        backend_ = testing::FakeJournalBackend::make();
        c.hold(*backend_);
        auto journal = start(limits);
        // These two states need nothing before the action, which does nothing for them; the failed
        // row is waited for after it.
        if (c.state != JournalWorkerState::opening && c.state != JournalWorkerState::failed) {
            // finish and cancel act from the writer's opening on, when it is held there.
            if (c.state == JournalWorkerState::draining || c.state == JournalWorkerState::cancelling) {
                ASSERT_TRUE(backend_->waitUntilReached(Step::open, 1));
            } else {
                waitForState(*journal, JournalWorkerState::accepting);
            }
        }
        c.act(*journal);
        if (c.state == JournalWorkerState::closing) {
            // The close is held, so once it has been reached the journal stays in closing while
            // the clock moves.
            ASSERT_TRUE(backend_->waitUntilReached(Step::close, 1));
        } else if (c.state == JournalWorkerState::closed || c.state == JournalWorkerState::failed) {
            waitForState(*journal, c.state);
        }
        EXPECT_EQ(journal->snapshot().state, c.state);
        EXPECT_FALSE(journal->snapshot().lagging);
        // Just below the threshold, at 1.75 of 2 seconds, no state lags; reaching it exactly is
        // enough.
        clock_.advance(lag - 0.25);
        EXPECT_FALSE(journal->snapshot().lagging);
        clock_.advance(0.25);
        EXPECT_EQ(journal->snapshot().lagging, c.lagging);
        EXPECT_EQ(journal->snapshot().stateAgeSeconds, lag);
        // Nothing was submitted, so any lag seen here comes from the time spent in the state
        // alone.
        EXPECT_EQ(journal->snapshot().oldestOutstandingSeconds, std::nullopt);
        // Lets a held worker go on before the journal leaves scope at the end of the round.
        backend_->release(Step::open);
        backend_->release(Step::close);
    }
}

TEST_F(AsyncEventJournalTest, OldestOutstandingAgeIsTheBatchBeingWritten) {
    backend_->shut(Step::append);
    auto journal = accepting(JournalQueueLimits(256, 4096, 16777216, 2.0));
    const auto first = journal->submit(batchOf(1, 1));
    // Makes sure the first batch has left the queue for the writer, since the age must still count
    // it there.
    ASSERT_TRUE(backend_->waitUntilReached(Step::append, 1));
    clock_.advance(1.5);
    journal->submit(batchOf(2, 1));
    auto snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.oldestOutstandingSeconds, 1.5);
    EXPECT_FALSE(snapshot.lagging);
    // The first batch is now 2.0 seconds old and the second 0.5. Reaching the limit of 2.0 sets
    // the lag but leaves the journal accepting.
    clock_.advance(0.5);
    snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.oldestOutstandingSeconds, 2.0);
    EXPECT_TRUE(snapshot.lagging);
    EXPECT_EQ(snapshot.state, JournalWorkerState::accepting);
    backend_->release(Step::append);
}

// Closing and destroying never close a writer twice; an idle journal closes its open writer
// when it is destroyed.
TEST_F(AsyncEventJournalTest, DestructionClosesTheOpenWriter) {
    auto journal = accepting();
    const auto ticket = journal->submit(batchOf(1, 1));
    ASSERT_TRUE(eventually([&] { return isSaved(ticket); }));
    // An idle journal keeps its writer open between batches, so the one close counted below comes
    // from the destruction.
    EXPECT_EQ(backend_->closes(), 0);
    journal.reset();
    EXPECT_EQ(backend_->closes(), 1);
}

// A journal whose owner gave up waiting while a write was held up (a starved machine, the owner
// past its deadline): abandon() returns at once, the batches queued behind the write are not
// written, and once the write ends the journal closes its writer on its own thread.
TEST_F(AsyncEventJournalTest, AnAbandonedJournalClosesOnItsOwnOnceItsWriteEnds) {
    backend_->shut(Step::append);
    std::shared_ptr<AsyncEventJournal> journal = accepting();
    const auto active = journal->submit(batchOf(1, 1));
    const auto queued = journal->submit(batchOf(2, 1));
    ASSERT_TRUE(backend_->waitUntilReached(Step::append, 1));
    // Even after finish has promised to write the queue, abandoning the journal gives the queued
    // batch up.
    journal->finish();
    AsyncEventJournal::abandon(std::move(journal));
    EXPECT_EQ(backend_->closes(), 0);
    backend_->release(Step::append);
    // The journal pointer has been handed over, so the end of its work can be seen only through
    // the backend and the tickets.
    ASSERT_TRUE(eventually([&] { return backend_->closes() == 1; }));
    EXPECT_EQ(active->state(), JournalTicketState::saved({{1, true}}));
    // Unlike a cancellation, abandoning does not settle the queued ticket. Code that waits for a
    // final state on such a ticket would wait forever.
    EXPECT_EQ(queued->state(), JournalTicketState::queued());
    EXPECT_EQ(backend_->calls().size(), 1u);
}

// Eight threads submit at once against tight limits, retrying while full, while another reads
// snapshots; the 101st write fails. Whatever the interleaving, every admitted batch is saved,
// failed, not written or still outstanding, and each thread's batches reach the writer in the
// order it submitted them.
TEST_F(AsyncEventJournalTest, ConcurrentSubmittersAreCountedExactly) {
    constexpr int threads = 8;
    constexpr int batchesPerThread = 40;
    // The threads offer up to 8 * 40 = 320 batches, so the write at index 100 is reached in every
    // run. Code 10 is not a busy code and ends the journal at once.
    backend_->failAppend(100, std::make_exception_ptr(JournalError::makeStorage(10)));
    // Batches hold one to four events, so six of the largest fill both the batch and the event
    // limit, and submitters often meet a full queue.
    auto journal = accepting(JournalQueueLimits(6, 24, 16777216, 1));

    // The rule that each admitted batch is counted in exactly one place. It can hold during the
    // run only if a snapshot takes all its counters at the same moment.
    const auto balanced = [](const AsyncJournalSnapshot& s) {
        return s.acceptedBatches == s.savedBatches + s.failedBatches + s.notWrittenBatches +
                                        static_cast<std::uint64_t>(s.outstandingBatches);
    };
    std::atomic<bool> submitting{true};
    // The observer thread only counts violations; the expectation is made on the test's thread
    // after the join.
    std::atomic<int> unbalanced{0};
    std::thread observer([&] {
        while (submitting.load()) {
            if (!balanced(journal->snapshot())) ++unbalanced;
            std::this_thread::yield();
        }
    });
    // Sized before the threads start, and each thread appends only to its own entry, so no lock is
    // needed.
    std::vector<std::vector<std::shared_ptr<JournalTicket>>> tickets(threads);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            for (int b = 0; b < batchesPerThread; ++b) {
                // Gives each batch its own numbers: thread 2, batch 3 starts at 200024. Starts are
                // 8 apart and a batch has at most 4 events, and 39 * 8 + 3 = 315 stays far below
                // the next thread's range.
                const auto first = static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(b) * 8;
                // A full queue is tried again; a journal that no longer accepts ends the thread.
                for (;;) {
                    try {
                        tickets[t].push_back(journal->submit(batchOf(first, 1 + static_cast<std::size_t>(b % 4))));
                        break;
                    } catch (const JournalAdmissionError& error) {
                        if (error != JournalAdmissionError::Case::full) return;
                        std::this_thread::yield();
                    }
                }
            }
        });
    }
    // Submitters are joined first so that the observer keeps watching until the last submission.
    for (auto& submitter : submitters) submitter.join();
    submitting = false;
    observer.join();
    EXPECT_EQ(unbalanced.load(), 0);

    // The journal may have failed by now, in which case this changes nothing. The wait is
    // therefore for the worker to end and not for a particular state.
    journal->finish();
    ASSERT_TRUE(eventually([&] { return !journal->snapshot().workerScheduled; }));
    const auto snapshot = journal->snapshot();
    EXPECT_TRUE(balanced(snapshot));
    EXPECT_EQ(snapshot.outstandingBatches, 0);
    std::uint64_t issued = 0;
    for (const auto& own : tickets) {
        issued += own.size();
        for (const auto& ticket : own) EXPECT_TRUE(ticket->state().isFinal());
    }
    // Each accepted submission handed out one ticket and no refused one was counted.
    EXPECT_EQ(snapshot.acceptedBatches, issued);
    const auto calls = backend_->calls();
    EXPECT_EQ(calls.size(), snapshot.savedBatches + snapshot.failedBatches);
    EXPECT_EQ(snapshot.state, JournalWorkerState::failed);
    EXPECT_EQ(snapshot.savedBatches, 100u);
    EXPECT_EQ(snapshot.failedBatches, 1u);
    std::vector<std::uint64_t> lastWritten(threads, 0);
    for (const auto& call : calls) {
        // Undoes the numbering above: the timestamp less 1700000000000 is the event number, so
        // 200024 / 100000 gives thread 2.
        const auto thread = static_cast<std::size_t>((call.events[0].recordedAtUnixMilliseconds - 1700000000000) / 100000);
        const auto position = static_cast<std::uint64_t>(call.events[0].recordedAtUnixMilliseconds) + 1;
        // Batches of different threads may interleave freely; within one thread the positions must
        // rise strictly, which also rules out a batch written twice.
        EXPECT_GT(position, lastWritten[thread]) << "thread " << thread;
        lastWritten[thread] = position;
    }
}

// Busy and locked refusals, in their extended forms too, are waits: the same batch is written
// again after each pause, in order, and the batch behind it follows. Each pause moves the clock,
// and the wait is gone from the snapshot once the batch is saved.
TEST_F(AsyncEventJournalTest, BusyWritesAreTriedAgainInOrderUntilSaved) {
    backend_->failAppend(0, busy(5));
    backend_->failAppend(1, busy(6));
    // An extended code carries its primary code in the low byte: 517 = 2 * 256 + 5, so it counts
    // as busy.
    backend_->failAppend(2, busy(517));
    sleep_->onSleep([&](int) { clock_.advance(JournalBusyWait::pauseSeconds); });
    auto journal = accepting();
    const auto first = journal->submit(batchOf(1, 2));
    const auto second = journal->submit(batchOf(3, 1));
    ASSERT_TRUE(eventually([&] { return isSaved(second); }));
    EXPECT_EQ(first->state(), JournalTicketState::saved({{1, true}, {2, true}}));
    EXPECT_EQ(second->state(), JournalTicketState::saved({{3, true}}));
    const auto calls = backend_->calls();
    // Three refused tries and the successful one for the first batch, then one call for the
    // second, which never overtakes it.
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].events, batchOf(1, 2)) << i;
    EXPECT_EQ(calls[4].events, batchOf(3, 1));
    EXPECT_EQ(sleep_->durations(), std::vector<double>(3, JournalBusyWait::pauseSeconds));
    const auto snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.state, JournalWorkerState::accepting);
    EXPECT_EQ(snapshot.savedBatches, 2u);
    EXPECT_EQ(snapshot.failedBatches, 0u);
    EXPECT_EQ(snapshot.failure, std::nullopt);
    EXPECT_EQ(snapshot.busyRefusals, 3u);
    EXPECT_EQ(snapshot.busyWaitSeconds, std::nullopt);
}

// While the batch waits, its ticket stays `writing`, the snapshot says since when and how
// often, the wait shows as lag, and new batches queue behind it until the queue limits refuse
// them as `full`. Once the database is free everything is written in admission order.
TEST_F(AsyncEventJournalTest, AWaitKeepsTheBatchWritingAndQueuesLaterOnesWithinTheLimits) {
    // The worker stays inside its first pause until the test lets it go, so the wait can be
    // inspected at leisure.
    sleep_->hold();
    for (int i = 0; i < 3; ++i) backend_->failAppend(i, busy());
    // The waiting batch still counts against the limit of two, so one more fits and the third is
    // refused.
    auto journal = accepting(JournalQueueLimits(2, 4096, 16777216, 5.0));
    const auto first = journal->submit(batchOf(1, 1));
    ASSERT_TRUE(sleep_->waitForCalls(1));
    // Beyond the lag limit of 5 seconds, so the wait must show as lag although the journal still
    // accepts.
    clock_.advance(6);
    const auto second = journal->submit(batchOf(2, 1));
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(3, 1)); }), "JournalAdmissionError.full");
    auto snapshot = journal->snapshot();
    EXPECT_EQ(first->state(), JournalTicketState::writing());
    EXPECT_EQ(second->state(), JournalTicketState::queued());
    EXPECT_EQ(snapshot.state, JournalWorkerState::accepting);
    EXPECT_EQ(snapshot.busyWaitSeconds, 6.0);
    EXPECT_EQ(snapshot.busyRefusals, 1u);
    EXPECT_EQ(snapshot.outstandingBatches, 2);
    EXPECT_EQ(snapshot.oldestOutstandingSeconds, 6.0);
    EXPECT_TRUE(snapshot.lagging);
    EXPECT_EQ(snapshot.capacityRejections, 1u);
    EXPECT_EQ(snapshot.failure, std::nullopt);

    // Each further pause keeps the first refusal's time.
    sleep_->letOneGo();
    ASSERT_TRUE(sleep_->waitForCalls(2));
    clock_.advance(1);
    snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.busyWaitSeconds, 7.0);
    EXPECT_EQ(snapshot.busyRefusals, 2u);
    EXPECT_EQ(first->state(), JournalTicketState::writing());

    sleep_->release();
    ASSERT_TRUE(eventually([&] { return isSaved(second); }));
    EXPECT_TRUE(isSaved(first));
    const auto calls = backend_->calls();
    // The tries at indexes 0 to 2 are refused and index 3 saves the first batch, so the second
    // batch is the fifth call.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].events, batchOf(1, 1));
    EXPECT_EQ(calls[4].events, batchOf(2, 1));
    EXPECT_EQ(journal->snapshot().busyWaitSeconds, std::nullopt);
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(3, 1)); }), "admitted");
}

// finish() during a wait still writes everything: the worker goes on waiting and closes only
// once the queued batches are saved.
TEST_F(AsyncEventJournalTest, FinishDuringAWaitWritesEverythingOnceTheDatabaseIsFree) {
    sleep_->hold();
    backend_->failAppend(0, busy());
    auto journal = accepting();
    const auto first = journal->submit(batchOf(1, 1));
    const auto second = journal->submit(batchOf(2, 1));
    // The worker must be in its pause before finish is called; otherwise the test could miss the
    // case it is about.
    ASSERT_TRUE(sleep_->waitForCalls(1));
    journal->finish();
    EXPECT_EQ(journal->snapshot().state, JournalWorkerState::draining);
    // finish does not cut the pause short, unlike a cancellation.
    EXPECT_EQ(sleep_->waiting(), 1);
    EXPECT_EQ(first->state(), JournalTicketState::writing());
    EXPECT_EQ(backend_->closes(), 0);
    sleep_->release();
    waitForState(*journal, JournalWorkerState::closed);
    EXPECT_TRUE(isSaved(first));
    EXPECT_TRUE(isSaved(second));
    EXPECT_EQ(backend_->closes(), 1);
}

// Cancelling or destroying the journal ends a wait at once, even with the pause held: a
// cancellation tries the batch once more and a refusal then fails it (nothing saved is claimed),
// destruction leaves it unsaved, `writing`. Either way the writer is closed once.
TEST_F(AsyncEventJournalTest, CancelAndDestructionEndAWaitAtOnce) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
        backend_ = testing::FakeJournalBackend::make();
        // This sleep starts out held and is never released in the test, so the pause can end only
        // because the journal interrupts it.
        sleep_ = testing::HeldSleep::make(true);
        // More refusals than either path uses up, so an unexpected extra try would be refused
        // again and show in the call count.
        for (int i = 0; i < 8; ++i) backend_->failAppend(i, busy());
        auto journal = accepting();
        const auto first = journal->submit(batchOf(1, 1));
        const auto second = journal->submit(batchOf(2, 1));
        ASSERT_TRUE(sleep_->waitForCalls(1));
        if (destroy) {
            // Destruction makes no last try: one call in total, and neither ticket is settled.
            journal.reset();
            EXPECT_EQ(first->state(), JournalTicketState::writing());
            EXPECT_EQ(second->state(), JournalTicketState::queued());
            EXPECT_EQ(backend_->calls().size(), 1u);
        } else {
            // The queued batch is settled at once. The active one gets its last try, which is
            // refused too, giving two refusals, two calls and a failure that keeps code 5.
            journal->cancelPendingAndClose();
            EXPECT_EQ(second->state(), JournalTicketState::notWritten(JournalNotWrittenReason::cancelled));
            waitForState(*journal, JournalWorkerState::failed);
            EXPECT_EQ(first->state(),
                      JournalTicketState::failed(JournalWriteFailure::storage(JournalError::makeStorage(5))));
            const auto snapshot = journal->snapshot();
            EXPECT_EQ(snapshot.busyRefusals, 2u);
            EXPECT_EQ(snapshot.busyWaitSeconds, std::nullopt);
            EXPECT_EQ(snapshot.failedBatches, 1u);
            EXPECT_EQ(backend_->calls().size(), 2u);
        }
        // No thread is left inside the sleep function once the wait has been ended.
        EXPECT_EQ(sleep_->waiting(), 0);
        EXPECT_EQ(backend_->closes(), 1);
    }
}

// Only busy and locked refusals are waited out; every other storage error fails the batch and
// the journal at once, as before.
TEST_F(AsyncEventJournalTest, OtherStorageErrorsStillFailAtOnce) {
    // None of these has 5 or 6 in its low byte, so none counts as busy or locked.
    for (const std::int32_t code : {1, 10, 11, 14, 19}) {
        SCOPED_TRACE(code);
        backend_ = testing::FakeJournalBackend::make();
        backend_->failAppend(0, busy(code));
        auto journal = accepting();
        const auto ticket = journal->submit(batchOf(1, 1));
        waitForState(*journal, JournalWorkerState::failed);
        EXPECT_EQ(ticket->state(),
                  JournalTicketState::failed(JournalWriteFailure::storage(JournalError::makeStorage(code))));
        EXPECT_EQ(journal->snapshot().busyRefusals, 0u);
    }
    // The sleep is shared by all rounds, so this covers each of the codes.
    EXPECT_EQ(sleep_->calls(), 0);
}

// An open refused because the database is busy is waited out too: the journal stays opening
// (submits are notReady) and accepts once the writer opened.
TEST_F(AsyncEventJournalTest, BusyOpenIsWaitedOut) {
    backend_->failOpen(busy());
    // The open error stays set until it is replaced, so each open is refused until the second
    // pause clears it. Opens 1 and 2 fail and the third succeeds, which gives two refusals and
    // three opens below.
    sleep_->onSleep([&](int call) {
        clock_.advance(JournalBusyWait::pauseSeconds);
        if (call == 2) backend_->failOpen(nullptr);
    });
    sleep_->hold();
    auto journal = start();
    ASSERT_TRUE(sleep_->waitForCalls(1));
    auto snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.state, JournalWorkerState::opening);
    // The hook has moved the clock before the pause is held, so the wait already measures one full
    // pause.
    EXPECT_EQ(snapshot.busyWaitSeconds, JournalBusyWait::pauseSeconds);
    EXPECT_EQ(refusalOf([&] { journal->submit(batchOf(1, 1)); }), "JournalAdmissionError.notReady");
    sleep_->release();
    waitForState(*journal, JournalWorkerState::accepting);
    snapshot = journal->snapshot();
    EXPECT_EQ(snapshot.busyRefusals, 2u);
    EXPECT_EQ(snapshot.busyWaitSeconds, std::nullopt);
    EXPECT_EQ(backend_->reached(Step::open), 3);
    const auto ticket = journal->submit(batchOf(1, 1));
    EXPECT_TRUE(eventually([&] { return isSaved(ticket); }));
}

// Over a real journal directory: the worker opens the journal itself and the rows land in
// order; a directory that cannot be a journal fails the worker with the journal's error.
TEST(AsyncEventJournalStorageTest, WritesThroughAnEventJournalItOpensItself) {
    ManualClock clock;
    TemporaryDirectory temporary;
    const auto directory = temporary.path() / "journal";
    {
        AsyncEventJournal journal(directory, identity(), roomyLimits(), roomyQueue(), clock);
        ASSERT_TRUE(eventually([&] { return journal.snapshot().state == JournalWorkerState::accepting; }));
        const auto first = journal.submit(batchOf(1, 2));
        // Event 2 is in both batches. The second batch gets its existing sequence with false,
        // while event 3 is new and becomes row 3.
        const auto repeat = journal.submit(batchOf(2, 2));
        journal.finish();
        ASSERT_TRUE(eventually([&] { return journal.snapshot().state == JournalWorkerState::closed; }));
        EXPECT_EQ(first->state(), JournalTicketState::saved({{1, true}, {2, true}}));
        EXPECT_EQ(repeat->state(), JournalTicketState::saved({{2, false}, {3, true}}));
    }
    EventJournal reopened(directory, identity(), roomyLimits());  // the lock was released
    // Three rows from four submitted events, since the repeated one was not stored again.
    EXPECT_EQ(reopened.statistics().count, 3);
    EXPECT_EQ(reopened.event(numberedEvent(3).id), numberedEvent(3));
    reopened.close();

    // A plain file stands where the journal directory should be, so the worker's open fails with
    // an error that is not waited out.
    testing::writeTestFile(temporary.path() / "file", "not a directory");
    AsyncEventJournal unusable(temporary.path() / "file", identity(), roomyLimits(), roomyQueue(), clock);
    ASSERT_TRUE(eventually([&] { return unusable.snapshot().state == JournalWorkerState::failed; }));
    EXPECT_EQ(unusable.snapshot().failure,
              JournalWriteFailure::storage(JournalError(JournalError::Case::unsafePath)));
}

// A reader of the real database holds a read transaction while the worker writes: the commit is
// refused as busy, the worker waits, and once the reader has ended the batch is stored once.
TEST(AsyncEventJournalStorageTest, WaitsForAReaderOfTheDatabaseAndThenWrites) {
    ManualClock clock;
    TemporaryDirectory temporary;
    const auto directory = temporary.path() / "journal";
    const auto sleep = testing::HeldSleep::make(true);
    AsyncEventJournal journal(directory, identity(), roomyLimits(), roomyQueue(), clock, sleep->function());
    ASSERT_TRUE(eventually([&] { return journal.snapshot().state == JournalWorkerState::accepting; }));
    // Opened only after the journal accepts, because the worker is what creates the database.
    auto reader = SqliteConnection::open((directory / "events.sqlite").string(), SqliteConnection::Mode::readOnly);
    reader.exec("BEGIN");
    // BEGIN alone takes no lock in SQLite; the first read does. Without this query the worker's
    // commit would not be refused.
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 0);

    const auto ticket = journal.submit(batchOf(1, 3));
    ASSERT_TRUE(sleep->waitForCalls(1));
    EXPECT_EQ(ticket->state(), JournalTicketState::writing());
    EXPECT_EQ(journal.snapshot().busyRefusals, 1u);
    // Ends the read transaction before the pause is released, so the next try finds the database
    // free.
    reader.exec("COMMIT");
    sleep->release();
    ASSERT_TRUE(eventually([&] { return isSaved(ticket); }));
    EXPECT_EQ(ticket->state(), JournalTicketState::saved({{1, true}, {2, true}, {3, true}}));
    // Exactly three rows: the refused commit left nothing behind that the second try could have
    // doubled.
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 3);
    EXPECT_EQ(journal.snapshot().failure, std::nullopt);
}

}  // namespace
}  // namespace sorvanti

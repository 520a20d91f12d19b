/*
 * Exercises a release store that runs its operations one at a time on a background worker, while
 * callers submit, cancel, take or discard by task ID. Harness puts the store over a scripted
 * storage whose gates stop the worker at a chosen step, so that short-lived states can be checked
 * without a race. A task holds a slot and bytes from admission until its result is taken or
 * discarded. Tests queue a script before submitting its task, wait until the gate is reached,
 * check the state and then open the gate. The storage log shows what really ran.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "Fixtures/ScriptedReleaseStorage.h"
#include "ReleaseStoreTestSupport.h"
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"

namespace sorvanti {
namespace {

using fixtures::Gate;
using fixtures::ScriptedReleaseStorage;
using fixtures::ScriptStep;
using testing::outcomeOf;
using Phase = HotelReleasePhase;
using State = ReleaseWorkerState;

const std::string hotel = testing::ReleaseFixture::hotelID;
const std::string someRelease(64, 'a');

using testing::eventually;

// Flattens an outcome to text so that tests can compare strings. Three alternatives are tested by
// type and the last return stands for the remaining one, so an alternative added later would also
// end up there.
std::string describe(const ReleaseTaskOutcome& outcome) {
    using O = ReleaseTaskOutcome;
    if (std::holds_alternative<O::Completed>(outcome.value)) return "completed";
    if (const auto* failed = std::get_if<O::Failed>(&outcome.value)) return "failed " + failed->failure.describe();
    if (const auto* skipped = std::get_if<O::NotExecuted>(&outcome.value)) {
        return skipped->reason == ReleaseNotExecutedReason::cancelled ? "notExecuted cancelled"
                                                                      : "notExecuted workerFailed";
    }
    return "cancelledBeforeCommit";
}

// An asynchronous store over a scripted storage; the opening may be held at a gate.
struct Harness {
    std::shared_ptr<ScriptedReleaseStorage> storage = std::make_shared<ScriptedReleaseStorage>();
    std::shared_ptr<Gate> opening;
    std::unique_ptr<AsyncHotelReleaseStore> store;

    explicit Harness(ReleaseQueueLimits limits = ReleaseQueueLimits(8, 1 << 20), bool holdOpening = false)
        : opening(holdOpening ? std::make_shared<Gate>() : nullptr) {
        // The lambda holds its own shared references to the storage and the gate, because the
        // worker may still use them after the store handle is gone.
        store = std::make_unique<AsyncHotelReleaseStore>(
            hotel, limits, [storage = storage, gate = opening]() -> std::shared_ptr<HotelReleaseWorkerStorage> {
                if (gate) gate->pass();
                return storage;
            });
        // A held opening cannot reach accepting, so in that case the waiting is left to the test.
        if (!holdOpening) {
            EXPECT_TRUE(waitFor(State::accepting));
        }
    }

    // Polls the snapshot, so it suits states that last; one that the worker passes through quickly
    // could be missed between two looks.
    bool waitFor(State state) {
        return eventually([&] { return store->snapshot().state == state; });
    }
    AsyncReleaseSnapshot snapshot() const { return store->snapshot(); }
    UUID read() { return store->submit(HotelReleaseOperation::readSelection()); }
    UUID mutation() { return store->submit(HotelReleaseOperation::activate(someRelease, std::nullopt)); }
    // A task that reports `before`, stops at `gate` until it is opened, then reports `after`.
    UUID blocked(const std::shared_ptr<Gate>& gate, std::vector<Phase> before = {}, std::vector<Phase> after = {},
                 bool readOnly = false) {
        std::vector<ScriptStep> script;
        for (Phase phase : before) script.push_back(ScriptStep::reporting(phase));
        script.push_back(ScriptStep::waitingAt(gate));
        for (Phase phase : after) script.push_back(ScriptStep::reporting(phase));
        // The script goes in before the submission, since an idle worker may start the task at
        // once.
        storage->expect(std::move(script));
        const UUID id = readOnly ? read() : mutation();
        // Once the gate is reached, the `before` reports have been made and the task is certain to
        // be running.
        EXPECT_TRUE(gate->waitReached());
        return id;
    }
    // Also false for an ID the store does not know, and so for a task whose result was taken or
    // discarded.
    bool finished(const UUID& id) const {
        const auto state = store->taskState(id);
        return state && std::holds_alternative<ReleaseTaskState::Finished>(state->value);
    }
    // Waits for the task to finish and takes its outcome.
    std::string outcome(const UUID& id) {
        if (!eventually([&] { return finished(id); })) return "never finished";
        // Taking removes the entry and frees its slot and bytes, so a second call for the same ID
        // waits in vain and gives "never finished".
        const std::optional<ReleaseTaskOutcome> taken = store->takeResult(id);
        return taken ? describe(*taken) : "not taken";
    }
};

TEST(AsyncHotelReleaseStore, OpensInTheBackgroundAndAdmitsOnceOpen) {
    Harness h(ReleaseQueueLimits(8, 1 << 20), true);
    EXPECT_EQ(h.snapshot().state, State::opening);
    // During opening the refusal is notReady, as opposed to the notAccepting of a store that is
    // ending or has failed.
    EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ReleaseAdmissionError.notReady");
    ASSERT_TRUE(h.opening->waitReached());
    h.opening->open();
    ASSERT_TRUE(h.waitFor(State::accepting));
    const UUID id = h.read();
    EXPECT_EQ(h.outcome(id), "completed");
    // A readSelection is logged as "perform 7"; the activate of later tests appears as "perform
    // 4".
    EXPECT_EQ(h.storage->log(), (std::vector<std::string>{"perform 7", "done"}));
}

TEST(AsyncHotelReleaseStore, AStoreThatCannotOpenFailsForGood) {
    testing::ScratchDirectory scratch("async-release");
    const std::filesystem::path directory = scratch / "store";
    HotelReleaseStore holder(directory, hotel, testing::ReleaseFixture::roomyLimits());
    // Another open store holds the directory, yet the constructor does not throw: the error arises
    // in the background and shows in the snapshot.
    AsyncHotelReleaseStore store(directory, hotel, testing::ReleaseFixture::roomyLimits(),
                                 ReleaseQueueLimits(4, 1 << 22));
    ASSERT_TRUE(eventually([&] { return store.snapshot().state == State::failed; }));
    EXPECT_EQ(store.snapshot().failure, ReleaseTaskFailure(HotelReleaseError(HotelReleaseError::Case::alreadyOpen)));
    // The obstacle is gone from here on, so the refusals below show that opening is not tried
    // again.
    holder.close();
    EXPECT_EQ(outcomeOf([&] { (void)store.submit(HotelReleaseOperation::readSelection()); }),
              "ReleaseAdmissionError.notAccepting");
    store.finish();
    store.cancelAndClose();
    EXPECT_EQ(store.snapshot().state, State::failed) << "never opened again";

    // Bad arguments are different: an empty path or a blank hotel throws from the constructor and
    // never becomes a failed state.
    const ReleaseQueueLimits limits(4, 1 << 22);
    EXPECT_EQ(outcomeOf([&] {
                  AsyncHotelReleaseStore s(std::filesystem::path(), hotel, HotelReleaseLimits::standard(), limits);
              }),
              "ReleaseAdmissionError.invalidRequest");
    EXPECT_EQ(outcomeOf([&] { AsyncHotelReleaseStore s(directory, " ", HotelReleaseLimits::standard(), limits); }),
              "HotelReleaseError.invalidIdentity");
}

TEST(AsyncHotelReleaseStore, AdmissionHoldsSlotsAndBytesUntilResultsAreTaken) {
    {
        Harness h(ReleaseQueueLimits(1, 1 << 20));
        const UUID first = h.read();
        ASSERT_TRUE(eventually([&] { return h.finished(first); }));
        EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ReleaseAdmissionError.full") << "an untaken result holds";
        EXPECT_EQ(h.outcome(first), "completed");
        EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ok");
    }
    // readSelection holds 8192 bytes, activate without expected selection 8256.
    const struct {
        std::int64_t maximumHeldBytes;
        std::string second;
    } cases[] = {{8192 + 8256, "ok"}, {8192 + 8255, "ReleaseAdmissionError.full"}};
    // 8192 + 8256 = 16448 just admits the second task. With 16447 it is one byte over and refused,
    // although seven of the eight slots are free.
    for (const auto& c : cases) {
        Harness h(ReleaseQueueLimits(8, c.maximumHeldBytes));
        const UUID first = h.read();
        ASSERT_TRUE(eventually([&] { return h.finished(first); }));
        EXPECT_EQ(h.snapshot().heldBytes, 8192);
        EXPECT_EQ(outcomeOf([&] { (void)h.mutation(); }), c.second) << c.maximumHeldBytes;
    }
    Harness small(ReleaseQueueLimits(8, 8192));
    // 8256 bytes can never fit into a budget of 8192, so the error is requestTooLarge even with
    // nothing queued, and not full, which taking a result could cure.
    EXPECT_EQ(outcomeOf([&] { (void)small.mutation(); }), "ReleaseAdmissionError.requestTooLarge");
    EXPECT_EQ(outcomeOf([&] { (void)small.store->submit(HotelReleaseOperation::activate("A", std::nullopt)); }),
              "ReleaseAdmissionError.invalidRequest")
        << "the budget's own errors come first";
    // Refused submissions leave no entry behind.
    EXPECT_EQ(small.snapshot().heldTasks, 0);
}

TEST(AsyncHotelReleaseStore, CancellationDependsOnWhereTheTaskIs) {
    Harness h;
    const auto running = std::make_shared<Gate>();
    const UUID active = h.blocked(running, {Phase::verifying});
    const UUID queued = h.read();
    // A queued task is settled on the spot, but its entry stays until the result is taken; hence
    // alreadyFinished for the second attempt below.
    EXPECT_EQ(h.store->cancel(queued), ReleaseCancellationResult::notExecuted);
    EXPECT_EQ(h.store->cancel(UUID::random()), ReleaseCancellationResult::unknown);
    EXPECT_TRUE(std::holds_alternative<ReleaseTaskState::Running>(h.store->taskState(active)->value));
    EXPECT_EQ(std::get<ReleaseTaskState::Running>(h.store->taskState(active)->value).phase, Phase::verifying);

    // Before the commit point: requested; without another report it ends with its own outcome.
    EXPECT_EQ(h.store->cancel(active), ReleaseCancellationResult::requested);
    EXPECT_EQ(h.store->cancel(active), ReleaseCancellationResult::requested);
    EXPECT_EQ(h.store->cancel(queued), ReleaseCancellationResult::alreadyFinished);
    EXPECT_EQ(h.outcome(queued), "notExecuted cancelled");
    running->open();
    EXPECT_EQ(h.outcome(active), "completed") << "no report after the gate: the operation's own outcome";

    // The next report aborts it, even one that would commit.
    const auto committing = std::make_shared<Gate>();
    // There is no report before the gate, so the request is already in place when willPublish
    // comes, and that report is where it takes effect.
    h.storage->expect({ScriptStep::waitingAt(committing), ScriptStep::reporting(Phase::willPublish)});
    const UUID aborted = h.mutation();
    ASSERT_TRUE(committing->waitReached());
    EXPECT_EQ(h.store->cancel(aborted), ReleaseCancellationResult::requested);
    committing->open();
    EXPECT_EQ(h.outcome(aborted), "cancelledBeforeCommit");

    // Past the commit point: too late, it runs to its end.
    const auto published = std::make_shared<Gate>();
    // A willPublish report that meets no pending request is the commit point; from then on cancel
    // answers tooLate.
    const UUID late = h.blocked(published, {Phase::copying, Phase::willPublish});
    EXPECT_EQ(h.store->cancel(late), ReleaseCancellationResult::tooLate);
    published->open();
    EXPECT_EQ(h.outcome(late), "completed");
    EXPECT_EQ(h.store->cancel(late), ReleaseCancellationResult::unknown) << "taken";

    // The log records a report only once it was let through, so the one willPublish found belongs
    // to `late`.
    const std::vector<std::string> log = h.storage->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reported willPublish"), 1) << "the aborted task published nothing";
    EXPECT_EQ(h.snapshot().state, State::accepting) << "cancellation does not stop the worker";
    EXPECT_EQ(h.snapshot().heldTasks, 0);
}

TEST(AsyncHotelReleaseStore, OnlyReadResultsCanBeDiscarded) {
    Harness h;
    const auto gate = std::make_shared<Gate>();
    // The report after the gate gives the discard a place to take effect; without it the read
    // would run to its end.
    const UUID runningRead = h.blocked(gate, {Phase::verifying}, {Phase::verifying}, true);
    const UUID queuedMutation = h.mutation();
    const UUID queuedRead = h.read();
    // Two reads and one activate: 8192 + 8256 + 8192 = 24640.
    EXPECT_EQ(h.snapshot().heldBytes, 3 * 8192 + 64);

    EXPECT_FALSE(h.store->discardReadResult(queuedMutation));
    EXPECT_FALSE(h.store->discardReadResult(UUID::random()));
    // A queued read disappears at once and gives back its slot and its 8192 bytes.
    EXPECT_TRUE(h.store->discardReadResult(queuedRead));
    EXPECT_EQ(h.store->taskState(queuedRead), std::nullopt);
    EXPECT_EQ(h.snapshot().heldTasks, 2);
    EXPECT_EQ(h.snapshot().heldBytes, 2 * 8192 + 64);

    // A running read is cancelled (at its next report) and its entry goes when it ends.
    EXPECT_TRUE(h.store->discardReadResult(runningRead));
    gate->open();
    // Tasks run one at a time, so when this mutation has completed the read before it has ended,
    // and the next check needs no polling.
    EXPECT_EQ(h.outcome(queuedMutation), "completed");
    EXPECT_EQ(h.store->taskState(runningRead), std::nullopt);

    const UUID finishedRead = h.read();
    ASSERT_TRUE(eventually([&] { return h.finished(finishedRead); }));
    EXPECT_TRUE(h.store->discardReadResult(finishedRead));
    EXPECT_EQ(h.snapshot().heldTasks, 0);
    EXPECT_EQ(h.snapshot().heldBytes, 0);
}

TEST(AsyncHotelReleaseStore, AFailedTaskStopsTheWorkerForGood) {
    Harness h;
    const auto gate = std::make_shared<Gate>();
    // Here the operation itself throws, and unlike a cancellation this makes the whole worker
    // fail.
    h.storage->expect({ScriptStep::waitingAt(gate),
                       ScriptStep::throwing(HotelReleaseError(HotelReleaseError::Case::staleSelection))});
    const UUID failing = h.mutation();
    ASSERT_TRUE(gate->waitReached());
    // The gate keeps the failing task running, so these two are certain to be queued behind it
    // when it throws.
    const UUID behind1 = h.read();
    const UUID behind2 = h.mutation();
    gate->open();
    ASSERT_TRUE(h.waitFor(State::failed));
    const ReleaseTaskFailure stale(HotelReleaseError(HotelReleaseError::Case::staleSelection));
    EXPECT_EQ(h.snapshot().failure, stale);
    // Results can still be taken from a failed store.
    EXPECT_EQ(h.outcome(failing), "failed store(staleSelection)");
    EXPECT_EQ(h.outcome(behind1), "notExecuted workerFailed");
    EXPECT_EQ(h.outcome(behind2), "notExecuted workerFailed");
    // There is no "done" for the failing activate and no line for the two tasks behind it, but the
    // storage is still closed.
    EXPECT_EQ(h.storage->log(), (std::vector<std::string>{"perform 4", "close"}));
    EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ReleaseAdmissionError.notAccepting");
}

TEST(AsyncHotelReleaseStore, FailuresAreCarriedByKind) {
    const auto failureOf = [](auto error) { return ReleaseTaskFailure::of(std::make_exception_ptr(error)).describe(); };
    EXPECT_EQ(failureOf(HotelReleaseError::makeStorage(5)), "store(storage(5))");
    EXPECT_EQ(failureOf(HotelPlaylistAdditionError(HotelPlaylistAdditionError::Case::missingSlot)),
              "addition(missingSlot)");
    EXPECT_EQ(failureOf(LocalHotelProgramError(LocalHotelProgramError::Case::wrongDraft)), "program(wrongDraft)");
    EXPECT_EQ(failureOf(HotelReleaseHandoffError(HotelReleaseHandoffError::Case::unsupportedChange)),
              "handoff(unsupportedChange)");
    // Errors of other types collapse to "unexpected" and lose their own text.
    EXPECT_EQ(failureOf(JsonError(JsonError::Case::missingKey)), "unexpected");
    EXPECT_EQ(failureOf(std::runtime_error("x")), "unexpected");
    // The number inside a storage error takes part in the comparison, so 5 and 6 are different
    // failures.
    EXPECT_NE(ReleaseTaskFailure::of(std::make_exception_ptr(HotelReleaseError::makeStorage(5))),
              ReleaseTaskFailure::of(std::make_exception_ptr(HotelReleaseError::makeStorage(6))));
}

TEST(AsyncHotelReleaseStore, FinishDrainsWhileCancelAndCloseRefuses) {
    for (const bool draining : {true, false}) {
        SCOPED_TRACE(draining ? "finish" : "cancelAndClose");
        Harness h;
        const auto gate = std::make_shared<Gate>();
        // The report after the gate matters for cancelAndClose, because that is where the running
        // task is aborted. With finish no cancellation is requested and the same report passes.
        const UUID running = h.blocked(gate, {Phase::verifying}, {Phase::verifying});
        const std::vector<UUID> queued = {h.read(), h.mutation(), h.read()};
        // The worker is still held at the gate, so the state cannot move on to closed before it is
        // read.
        if (draining) {
            h.store->finish();
            EXPECT_EQ(h.snapshot().state, State::draining);
        } else {
            h.store->cancelAndClose();
            EXPECT_EQ(h.snapshot().state, State::cancelling);
        }
        EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ReleaseAdmissionError.notAccepting");
        gate->open();
        ASSERT_TRUE(h.waitFor(State::closed));
        ASSERT_TRUE(h.storage->waitClosed());
        // Results stay available after the store has closed.
        EXPECT_EQ(h.outcome(running), draining ? "completed" : "cancelledBeforeCommit");
        for (const UUID& id : queued) EXPECT_EQ(h.outcome(id), draining ? "completed" : "notExecuted cancelled");
        // Ending a closed store again has no effect, and an orderly end leaves no failure in the
        // snapshot.
        h.store->finish();
        h.store->cancelAndClose();
        EXPECT_EQ(h.snapshot().state, State::closed);
        EXPECT_EQ(h.snapshot().failure, std::nullopt);
    }
}

TEST(AsyncHotelReleaseStore, FinishWhileOpeningClosesRightAfterOpening) {
    Harness h(ReleaseQueueLimits(8, 1 << 20), true);
    ASSERT_TRUE(h.opening->waitReached());
    h.store->finish();
    EXPECT_EQ(h.snapshot().state, State::draining);
    // The announced end outranks the opening: the answer is notAccepting and not notReady.
    EXPECT_EQ(outcomeOf([&] { (void)h.read(); }), "ReleaseAdmissionError.notAccepting");
    h.opening->open();
    ASSERT_TRUE(h.waitFor(State::closed));
    // The storage was opened and then closed without performing a task.
    EXPECT_EQ(h.storage->log(), (std::vector<std::string>{"close"}));
}

TEST(AsyncHotelReleaseStore, SnapshotCountsFinishedEntriesApart) {
    Harness h;
    std::vector<UUID> finished;
    for (int n = 0; n < 3; ++n) finished.push_back(h.read());
    // Waiting here puts the three reads among the finished entries before another task takes the
    // worker.
    ASSERT_TRUE(eventually([&] { return h.snapshot().completedResultsAwaitingTake == 3; }));
    const auto gate = std::make_shared<Gate>();
    const UUID running = h.blocked(gate);
    (void)h.read();
    (void)h.mutation();
    const AsyncReleaseSnapshot snapshot = h.snapshot();
    EXPECT_EQ(snapshot.state, State::accepting);
    // Three finished, one running and two queued make six. Four are reads and two are activates,
    // so the store holds 4 * 8192 + 2 * 8256 = 49280 bytes, finished entries included.
    EXPECT_EQ(snapshot.heldTasks, 6);
    EXPECT_EQ(snapshot.queuedTasks, 2);
    EXPECT_EQ(snapshot.activeTask, running);
    EXPECT_EQ(snapshot.completedResultsAwaitingTake, 3);
    EXPECT_EQ(snapshot.heldBytes, 4 * 8192 + 2 * 8256);
    // Destroying the store does not wait for the worker, so the gate is opened to let it go on.
    gate->open();
}

TEST(AsyncHotelReleaseStore, ReleasingTheHandleNeverWaitsAndClosesAfterTheRunningTask) {
    Harness h;
    const auto gate = std::make_shared<Gate>();
    (void)h.blocked(gate, {Phase::verifying});
    (void)h.read();
    h.store.reset();  // returns although the task is still held at the gate
    // Nothing past the gate is logged yet, which shows that reset did not wait for the task.
    EXPECT_EQ(h.storage->log(), (std::vector<std::string>{"perform 4", "reported verifying"}));
    gate->open();
    ASSERT_TRUE(h.storage->waitClosed());
    // Dropping the handle drains as finish does: the queued read still runs before the close.
    EXPECT_EQ(h.storage->log(),
              (std::vector<std::string>{"perform 4", "reported verifying", "done", "perform 7", "done", "close"}));
    // A gate that had given up by itself would not have held the task, and the order checked above
    // would prove nothing.
    EXPECT_FALSE(gate->timedOut());
}

TEST(AsyncHotelReleaseStore, LimitsAndStateNames) {
    const struct {
        std::int64_t tasks;
        std::int64_t bytes;
        std::string outcome;
    } cases[] = {
        {1, 8192, "ok"},
        {32, 67108864, "ok"},
        {0, 8192, "HotelReleaseError.invalidLimits"},
        {33, 8192, "HotelReleaseError.invalidLimits"},
        {1, 8191, "HotelReleaseError.invalidLimits"},
        {1, 67108865, "HotelReleaseError.invalidLimits"},
    };
    // Both ends of each range are tried with their neighbours outside: 1 to 32 tasks and 8192 to
    // 67108864 bytes. The smallest budget holds exactly one readSelection.
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { ReleaseQueueLimits limits(c.tasks, c.bytes); }), c.outcome)
            << c.tasks << " " << c.bytes;
    }
    for (State state : {State::opening, State::accepting, State::draining, State::cancelling, State::closing,
                        State::closed, State::failed}) {
        // A state's name must read back to the same state; letter case counts, as "Closed" shows
        // below.
        EXPECT_EQ(releaseWorkerState(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(State::cancelling), "cancelling");
    EXPECT_EQ(releaseWorkerState("Closed"), std::nullopt);
}

}  // namespace
}  // namespace sorvanti

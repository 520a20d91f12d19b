/*
 * Drives the reporter from its first submit to its end by failure, stop() or destruction, against
 * an endpoint with scripted replies. A snapshot goes in with submit(), a tick at a due time hands
 * a worker body to the task starter, the body does the exchange, and a later tick takes its
 * outcome and sets the next attempt. With queued tasks the test picks the moment the body runs, so
 * a submit, a bad clock or a stop can fall between two steps; two tests use real threads and poll
 * instead. Reporters and the directory probe share the fixture's clock, credential path and root.
 */
#include "SorvantiDelivery/Status/AsyncDeviceStatusReporter.h"

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "SorvantiDelivery/Status/StatusSession.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/Error.h"
#include "StatusTestSupport.h"

namespace sorvanti {
namespace {

using Failure = DeviceDownloadFailure::Case;
using State = DeviceStatusReporterState;
using testing::eventually;
using testing::ScriptedReply;
using testing::StatusAnswer;

// Worker bodies kept until the test runs them, on its own thread: each step of the reporter
// happens exactly where the test puts it.
struct QueuedTasks {
    // Oldest first. An empty queue after a tick is how the tests show that the tick started no
    // worker.
    std::deque<std::function<void()>> bodies;

    // The starter keeps a pointer to this object, so the queue must stay in place for as long as a
    // reporter may start tasks; as a fixture member it outlives the reporters local to a test
    // body.
    AsyncDeviceStatusReporter::TaskStarter starter() {
        return [this](std::function<void()> body) { bodies.push_back(std::move(body)); };
    }
    void runNext() {
        ASSERT_FALSE(bodies.empty());
        // The body leaves the queue before it runs, so the queue is already consistent if the body
        // adds another task.
        std::function<void()> body = std::move(bodies.front());
        bodies.pop_front();
        body();
    }
};

class AsyncDeviceStatusReporterTests : public ::testing::Test, public testing::StatusFixture {
protected:
    QueuedTasks tasks;

    // With ownThreads the starter stays empty and the reporter runs its workers itself; runNext()
    // is then of no use and a test has to wait with eventually().
    std::unique_ptr<AsyncDeviceStatusReporter> reporter(bool ownThreads = false) {
        AsyncDeviceStatusReporter::Environment environment{.clock = clock, .startTask = {}};
        if (!ownThreads) environment.startTask = tasks.starter();
        return std::make_unique<AsyncDeviceStatusReporter>(credentialPath, root,
                                                           AsyncDeviceStatusReporter::defaultPolicy(), environment);
    }

    // Moves the owner's clock and the sessions' clock together, then ticks.
    void tickAt(AsyncDeviceStatusReporter& reporter, double uptime) {
        clock->setUptime(uptime);
        reporter.tick(uptime);
    }

    // One whole attempt at `uptime`: a tick that starts the worker, the worker, a tick that
    // takes its outcome.
    void attemptAt(AsyncDeviceStatusReporter& reporter, double uptime) {
        tickAt(reporter, uptime);
        // A failed ASSERT returns from this helper only, so runNext() is not reached without a
        // started worker, but the calling test goes on.
        ASSERT_EQ(reporter.state(), State::sending);
        tasks.runNext();
        tickAt(reporter, uptime);
    }

    // True when a new session could take the status directory now (the probe is released).
    bool directoryFree() {
        try {
            status::StatusSession probe(credentialPath, root, clock);
            return true;
        } catch (const SyncError& error) {
            // Only invalidState is read as "held by another session". Any other error is thrown
            // on, so that a broken fixture does not pass for a held directory.
            if (error.errorCase() != SyncError::Case::invalidState) throw;
            return false;
        }
    }
};

TEST_F(AsyncDeviceStatusReporterTests, anExpeditedSnapshotSkipsTheIntervalButNotARetryDelay) {
    auto status = reporter();
    ASSERT_TRUE(status->submit(testing::statusSnapshot(), clock->uptime()));
    const double now = clock->uptime();
    attemptAt(*status, now);
    ASSERT_EQ(status->nextAttemptAt(), now + 15);

    // A snapshot submitted after a success waits for the interval, unless it is expedited.
    const auto next = status->submit(testing::statusSnapshot(DeviceReportedState::stopped), now + 1);
    // The success at now set the next attempt to now + 15, so this tick is 14 s early. After
    // expedite() a tick at the same instant sends, and the interval then counts from there: now +
    // 1 + 15 = now + 16.
    tickAt(*status, now + 1);
    EXPECT_TRUE(tasks.bodies.empty());
    status->expedite();
    attemptAt(*status, now + 1);
    EXPECT_EQ(status->lastAcknowledgedSubmission(), next);
    EXPECT_EQ(status->nextAttemptAt(), now + 16);

    // After a failure the retry delay holds.
    endpoint.script({StatusAnswer::failure(503)});
    ASSERT_TRUE(status->submit(testing::statusSnapshot(), now + 16));
    // The interval ends exactly at now + 16, so this attempt is due without expedite(). Its 503
    // sets the first retry delay: now + 16 + 5 = now + 21.
    attemptAt(*status, now + 16);
    ASSERT_EQ(status->nextAttemptAt(), now + 21);
    ASSERT_TRUE(status->submit(testing::statusSnapshot(DeviceReportedState::stopped), now + 17));
    // The submit and the expedite at now + 17 both fall inside the retry delay that runs to now +
    // 21, so the tick must leave the queue empty.
    status->expedite();
    tickAt(*status, now + 17);
    EXPECT_TRUE(tasks.bodies.empty());
}

TEST_F(AsyncDeviceStatusReporterTests, retriesDoubleToTheCeilingAndASuccessResetsThem) {
    // One answer is used for each request. The ninth request finds the script used up and gets the
    // endpoint's normal acknowledgement.
    endpoint.script(std::vector<StatusAnswer>(8, StatusAnswer::failure(503)));
    auto status = reporter();
    const auto id = status->submit(testing::statusSnapshot(), clock->uptime());
    ASSERT_TRUE(id);

    double now = clock->uptime();
    // The delay doubles from 5 s; after 160 it would be 320 and is held at 300, and the second 300
    // shows that it stays there.
    for (double delay : {5, 10, 20, 40, 80, 160, 300, 300}) {
        attemptAt(*status, now);
        EXPECT_EQ(status->state(), State::waiting);
        EXPECT_EQ(status->lastFailure(), Failure::retryable);
        ASSERT_EQ(status->nextAttemptAt(), now + delay);
        // Not a moment early.
        tickAt(*status, now + delay - 0.001);
        EXPECT_TRUE(tasks.bodies.empty());
        // Moves to exactly the due time, where attemptAt() requires the worker to start: the limit
        // itself counts as due.
        now += delay;
    }
    attemptAt(*status, now);
    EXPECT_EQ(status->state(), State::waiting);
    // A success clears the last failure but not the count of failures, which stays at 8.
    EXPECT_EQ(status->lastFailure(), std::nullopt);
    EXPECT_EQ(status->lastAcknowledgedSubmission(), id);
    EXPECT_EQ(status->acknowledgement(),
              (DeviceStatusAcknowledgement{.acknowledged = true, .runGeneration = 1, .sequence = 1}));
    EXPECT_EQ(status->failures(), 8);
    EXPECT_EQ(status->nextAttemptAt(), now + 15);

    // Every attempt carried the one report, older each time.
    const auto received = endpoint.received();
    // Eight failed attempts and the acknowledged one. A retry keeps sequence 1, because the report
    // is the same; only its age is measured anew.
    ASSERT_EQ(received.size(), 9u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].sequence, 1);
        if (i > 0) {
            EXPECT_GT(*received[i].ageSeconds, *received[i - 1].ageSeconds);
        }
    }

    // After the success the first retry waits 5 s again; the count goes on.
    endpoint.script({StatusAnswer::failure(503)});
    // Submitted at the instant of the success, so it waits the full 15 s: nothing starts at 14.9
    // s.
    status->submit(testing::statusSnapshot(), now);
    tickAt(*status, now + 14.9);
    EXPECT_TRUE(tasks.bodies.empty());
    now += 15;
    attemptAt(*status, now);
    EXPECT_EQ(status->nextAttemptAt(), now + 5);
    EXPECT_EQ(status->failures(), 9);
}

TEST_F(AsyncDeviceStatusReporterTests, failuresAreRetriedOnlyWhenTheNetworkOrTransportFailed) {
    // The reply announces 50 bytes but the connection ends after one, so this is a failed transfer
    // and not an unreadable reply. The last case is the counterpart: "[]" arrives whole, but is
    // not the object expected.
    ScriptedReply cut = ScriptedReply::text(200, "{");
    cut.framing = ScriptedReply::Framing::cut;
    cut.announcedLength = 50;
    struct Case {
        const char* name;
        StatusAnswer answer;
        Failure expected;
    };
    const Case cases[] = {
        {"server unavailable", StatusAnswer::failure(503), Failure::retryable},
        {"request timeout", StatusAnswer::failure(408), Failure::retryable},
        {"connection cut", StatusAnswer::raw(cut), Failure::retryable},
        {"wrong sequence", StatusAnswer::acknowledgeWith(true, 0, -1), Failure::requiresAttention},
        {"not acknowledged", StatusAnswer::acknowledgeWith(false, 0, 0), Failure::requiresAttention},
        {"refused", StatusAnswer::failure(403), Failure::requiresAttention},
        {"unreadable reply", StatusAnswer::raw(ScriptedReply::text(200, "[]")), Failure::requiresAttention},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.script({c.answer});
        // Each case needs a fresh reporter, since one that needs attention takes no more
        // snapshots. The former one is destroyed at the end of its turn, which frees the directory
        // for the next.
        auto status = reporter();
        status->submit(testing::statusSnapshot(), clock->uptime());
        attemptAt(*status, clock->uptime());
        EXPECT_EQ(status->lastFailure(), c.expected);
        if (c.expected == Failure::retryable) {
            EXPECT_EQ(status->state(), State::waiting);
            EXPECT_EQ(status->failures(), 1);
        } else {
            EXPECT_EQ(status->state(), State::needsAttention);
            EXPECT_EQ(status->submit(testing::statusSnapshot(), clock->uptime()), std::nullopt);
            // Ended for good: the session is released at once.
            EXPECT_TRUE(directoryFree());
            // stop() still works on a reporter that has ended by itself and replaces
            // needsAttention with stopped.
            status->stop();
            EXPECT_EQ(status->state(), State::stopped);
        }
    }
}

TEST_F(AsyncDeviceStatusReporterTests, aClockThatIsNotFiniteNegativeOrGoingBackEndsReporting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // 99.5 is a valid time in itself; it is bad only because the reporter has already seen 100.
    for (double bad : {nan, infinity, -1.0, 99.5}) {
        SCOPED_TRACE(bad);
        auto status = reporter();
        status->submit(testing::statusSnapshot(), 100);
        // Ticks directly and not through tickAt(), so the bad values reach the reporter alone and
        // not the clock the sessions share.
        status->tick(100);
        ASSERT_EQ(status->state(), State::sending);
        status->tick(bad);
        EXPECT_EQ(status->state(), State::needsAttention);
        EXPECT_EQ(status->lastFailure(), Failure::requiresAttention);
        EXPECT_EQ(status->submit(testing::statusSnapshot(), 100), std::nullopt);
        // The worker it had started is cancelled and hands nothing back.
        EXPECT_TRUE(status->workerActive());
        // A cancelled worker counts as active until its body has run to its end, so the queued
        // body has to be run even though it sends nothing.
        tasks.runNext();
        EXPECT_FALSE(status->workerActive());
        // A good time afterwards does not revive the reporter.
        status->tick(200);
        EXPECT_EQ(status->state(), State::needsAttention);
    }
    EXPECT_TRUE(endpoint.received().empty());
}

TEST_F(AsyncDeviceStatusReporterTests, aWorkerThatCannotStartEndsReporting) {
    // Throws as std::thread does when the system has no thread to give; the body is dropped
    // without being run.
    auto refuse = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    AsyncDeviceStatusReporter status(credentialPath, root, AsyncDeviceStatusReporter::defaultPolicy(),
                                     {.clock = clock, .startTask = refuse});
    status.submit(testing::statusSnapshot(), 10);
    // The starter's exception must not leave tick(). It becomes a final failure, and no worker may
    // remain marked active, since no body will ever clear that mark.
    status.tick(10);
    EXPECT_EQ(status.state(), State::needsAttention);
    EXPECT_EQ(status.lastFailure(), Failure::requiresAttention);
    EXPECT_FALSE(status.workerActive());
}

TEST_F(AsyncDeviceStatusReporterTests, stopWhileSendingReleasesTheDirectoryOnlyWhenTheWorkerEnds) {
    auto status = reporter();
    const auto first = status->submit(testing::statusSnapshot(), clock->uptime());
    attemptAt(*status, 1000);
    ASSERT_EQ(status->lastAcknowledgedSubmission(), first);
    // The session is kept between attempts, so the directory stays held while the reporter only
    // waits.
    EXPECT_FALSE(directoryFree());

    // 1015 is the first time at which the interval after the success at 1000 is over, so the next
    // tick starts a worker.
    status->submit(testing::statusSnapshot(DeviceReportedState::stopped), 1015);
    tickAt(*status, 1015);
    ASSERT_EQ(status->state(), State::sending);
    // A tick while the worker runs changes nothing.
    tickAt(*status, 1016);
    EXPECT_EQ(status->state(), State::sending);

    status->stop();
    EXPECT_EQ(status->state(), State::stopped);
    EXPECT_TRUE(status->workerActive());
    // The body still in the queue owns a part in the session; freeing the directory now would let
    // a second session in beside a worker that has not ended.
    EXPECT_FALSE(directoryFree());
    tasks.runNext();  // the cancelled worker ends without sending
    EXPECT_FALSE(status->workerActive());
    EXPECT_TRUE(directoryFree());
    tickAt(*status, 1017);
    EXPECT_EQ(status->state(), State::stopped);
    EXPECT_EQ(status->lastAcknowledgedSubmission(), first);
    EXPECT_EQ(endpoint.received().size(), 1u);
}

TEST_F(AsyncDeviceStatusReporterTests, submitsDuringASendCoalesceToTheNewest) {
    auto status = reporter();
    const auto first = status->submit(testing::statusSnapshot(DeviceReportedState::starting), 1000);
    tickAt(*status, 1000);
    status->submit(testing::statusSnapshot(DeviceReportedState::recovering), 1001);
    const auto newest = status->submit(testing::statusSnapshot(DeviceReportedState::running), 1002);
    // The worker sends the snapshot that was current when the tick at 1000 started it, not one of
    // the two submitted since, so the acknowledgement belongs to the first.
    tasks.runNext();
    tickAt(*status, 1003);
    EXPECT_EQ(status->lastAcknowledgedSubmission(), first);
    // The interval counts from the tick that took the outcome, 1003 + 15, not from the start of
    // the attempt at 1000.
    EXPECT_EQ(status->nextAttemptAt(), 1018);

    tickAt(*status, 1017.9);
    EXPECT_TRUE(tasks.bodies.empty());
    attemptAt(*status, 1018);
    EXPECT_EQ(status->lastAcknowledgedSubmission(), newest);

    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 2u);
    // The replaced "recovering" snapshot used up no sequence number. The age runs from the submit
    // at 1002 to the sending at 1018, which gives 16.
    EXPECT_EQ(received[1].sequence, 2);
    EXPECT_EQ(received[1].ageSeconds, 16);
    const auto snapshot = JsonObjectReader::parse(received[1].request.body).object("report").object("snapshot");
    EXPECT_EQ(snapshot.string("state"), "running");
}

TEST_F(AsyncDeviceStatusReporterTests, aSecondReporterOnTheSameDirectoryNeedsAttention) {
    auto first = reporter();
    first->submit(testing::statusSnapshot(), 1000);
    attemptAt(*first, 1000);
    ASSERT_TRUE(first->acknowledgement());

    auto second = reporter();
    second->submit(testing::statusSnapshot(), 1000);
    // The directory is not taken until the worker runs, so the second reporter first goes to
    // sending and learns of the conflict from its worker's outcome. It ends before any request of
    // its own.
    attemptAt(*second, 1000);
    EXPECT_EQ(second->state(), State::needsAttention);
    EXPECT_EQ(second->lastFailure(), Failure::requiresAttention);
    EXPECT_EQ(endpoint.received().size(), 1u);
}

TEST_F(AsyncDeviceStatusReporterTests, workersOnTheirOwnThreadsDeliverAndStopDuringAHang) {
    auto status = reporter(true);
    const auto first = status->submit(testing::statusSnapshot(), 1000);
    status->tick(1000);
    // The outcome is taken by a tick, so the wait has to tick as well; without it the state would
    // stay at sending. The time stays at 1000, so no further attempt falls due.
    ASSERT_TRUE(eventually([&] {
        status->tick(1000);
        return status->state() != State::sending;
    }));
    EXPECT_EQ(status->lastAcknowledgedSubmission(), first);

    endpoint.script({StatusAnswer::hang()});
    status->submit(testing::statusSnapshot(), 1015);
    tickAt(*status, 1015);
    ASSERT_EQ(status->state(), State::sending);
    // Request 1 was the acknowledged one. Waiting for the second makes sure that stop() meets an
    // exchange in flight and not a worker that has yet to begin.
    ASSERT_TRUE(endpoint.waitForRequests(2));
    status->submit(testing::statusSnapshot(DeviceReportedState::stopped), 1016);
    tickAt(*status, 1016);
    EXPECT_EQ(status->state(), State::sending);

    // stop() does not wait for the hung exchange; the cancelled worker ends on its own.
    status->stop();
    EXPECT_EQ(status->state(), State::stopped);
    EXPECT_TRUE(eventually([&] { return !status->workerActive(); }));
    EXPECT_TRUE(directoryFree());
    // Released only after the checks, so the worker's end above is due to the cancellation and not
    // to a reply.
    endpoint.releaseHangs();
}

TEST_F(AsyncDeviceStatusReporterTests, destroyingTheReporterDuringASendCancelsItsWorker) {
    endpoint.script({StatusAnswer::hang()});
    auto status = reporter(true);
    status->submit(testing::statusSnapshot(), 1000);
    status->tick(1000);
    ASSERT_TRUE(endpoint.waitForRequests(1));
    status.reset();
    // With the reporter gone, the directory is the one sign left that its worker has ended and let
    // go of the session.
    EXPECT_TRUE(eventually([&] { return directoryFree(); }));
    endpoint.releaseHangs();
}

TEST(AsyncDeviceStatusReporterClassifyTests, onlyTransportAndNetworkFailuresAreRetryable) {
    auto of = [](auto error) { return std::make_exception_ptr(error); };
    struct Case {
        std::exception_ptr error;
        // The first and third cases carry the same transport error: this flag alone turns
        // retryable into cancelled. A CancellationError counts as cancelled even without it.
        bool taskCancelled;
        Failure expected;
    };
    const Case cases[] = {
        {of(SyncError(SyncError::Case::transport)), false, Failure::retryable},
        {of(TransferError(TransferError::Case::timedOut, 28)), false, Failure::retryable},
        {of(SyncError(SyncError::Case::transport)), true, Failure::cancelled},
        {of(CancellationError()), false, Failure::cancelled},
        // Unlike a release download, a spent budget or a stale assignment is not retried here.
        {of(SyncError::budgetExhausted()), false, Failure::requiresAttention},
        {of(SyncError(SyncError::Case::staleAssignment)), false, Failure::requiresAttention},
        {of(JsonError(JsonError::Case::wrongType)), false, Failure::requiresAttention},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsyncDeviceStatusReporter::classify(c.error, c.taskCancelled), c.expected);
    }
}

}  // namespace
}  // namespace sorvanti

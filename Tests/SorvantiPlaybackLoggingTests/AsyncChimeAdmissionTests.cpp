/*
 * Checks one chime's admission from make to the handing out of its reservation. A test puts the
 * ledger in a starting state with reach, scripts the clock, starts the admission and waits for its
 * worker before reading the state, the failure and the stored events. The worker's job registers
 * the chime if it has no record and then reserves it, taking a clock reading for each step. The
 * wait comes from a queue the test owns, from a gate it opens or from polling. The last two tests
 * cover the text forms of states and failures.
 */
#include <gtest/gtest.h>

#include <limits>

#include "SorvantiSupport/Text.h"

#include "Fixtures/HeldSleep.h"
#include "SorvantiPlaybackLogging/AsyncChimeAdmission.h"
#include "SorvantiPlaybackLoggingTests/ChimeWorkerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using State = ChimeLedgerState;

const UUID admissionRequest = *UUID::parse("BBBBBBBB-0000-4000-8000-000000000001");

class AsyncChimeAdmissionTest : public ChimeWorkerTest {
protected:
    // The request ID and span are the same in each request, so a row differs just by its
    // occurrence and the revision the caller claims the ledger is at.
    ChimeAdmissionRequest request(const ChimeOccurrence& occurrence, std::int64_t expectedRevision) const {
        return ChimeAdmissionRequest{occurrence, expectedRevision, admissionRequest, sampleSpan(960000)};
    }
};

// Each published outcome of the admission worker, against what the ledger held before and what
// the clock read; every row works on an occurrence of its own day in one journal.
TEST_F(AsyncChimeAdmissionTest, publishedOutcomes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A row without a prior state starts with no record, at revision 0. Registration makes
    // revision 1 and reservation revision 2, so an on-time chime with no record stores two events
    // and a registered one stores one.
    struct Row {
        const char* name;
        std::optional<State> prior;
        std::int64_t expectedRevision;
        std::vector<double> clockFromFade;  // readings, as seconds after the fade start
        std::optional<std::string> failure;
        std::int64_t revisionAfter;  // the latest revision in the ledger afterwards
        std::int64_t written;        // events the admission stored
    };
    // A wrong expected revision gives staleRevision. With the right revision, a chime already past
    // registration gives executionUnknown, because it may have been played. A late clock gives
    // executionUnknown when there is no record but latePolicyRequired once the chime is
    // registered, and a reading that is not a number counts as late. A reading equal to the fade
    // start is still on time.
    const std::vector<Row> rows{
        {"no record: registered, then reserved", std::nullopt, 0, {-60}, std::nullopt, 2, 2},
        {"no record, revision 1 expected", std::nullopt, 1, {-60}, "staleRevision", 0, 0},
        {"registered: reserved without a second registration", State::registered, 1, {-60}, std::nullopt, 2, 1},
        {"registered, revision 0 expected", State::registered, 0, {-60}, "staleRevision", 1, 0},
        {"reserved", State::reserved, 2, {-60}, "executionUnknown", 2, 0},
        {"completed", State::completed, 3, {-60}, "executionUnknown", 3, 0},
        {"skipped", State::skipped, 2, {-60}, "executionUnknown", 2, 0},
        {"no record, fade start a second past", std::nullopt, 0, {1}, "executionUnknown", 0, 0},
        {"registered, fade start a second past", State::registered, 1, {1}, "latePolicyRequired", 1, 0},
        {"no record, clock not a number", std::nullopt, 0, {nan}, "executionUnknown", 0, 0},
        {"registered, clock not a number", State::registered, 1, {nan}, "latePolicyRequired", 1, 0},
        {"fade start equal to both readings", std::nullopt, 0, {0}, std::nullopt, 2, 2},
        // The registration of the first reading stays.
        {"fade start between the two readings", std::nullopt, 0, {0, 0.001}, "latePolicyRequired", 1, 1},
    };
    // One queue serves the whole table. Each row waits for its own job before the next row starts,
    // so the rows never compete for the journal.
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    std::int64_t day = 20100;
    for (const auto& row : rows) {
        const auto occurrence = sampleOccurrence(localDateOfDay(day++));
        reach(row.prior, occurrence);
        // Counted after reach, so that the events which set up the prior state are not taken for
        // events of the admission.
        const auto before = files_.storedEvents();
        std::vector<double> readings;
        for (const double offset : row.clockFromFade) readings.push_back(occurrence.fadeStartsAt() + offset);
        const auto admission = AsyncChimeAdmission::make(location(), request(occurrence, row.expectedRevision),
                                                         chimeRunID, clockReading(readings), queue);
        // The queue runs its jobs in order, so this empty job returns only after the admission's
        // job has run. The checks below need no polling.
        queue->sync([] {});
        ASSERT_TRUE(admission->workerDrained()) << row.name;
        EXPECT_EQ(admission->failure(), row.failure) << row.name;
        const auto snapshot = files_.snapshot(occurrence);
        EXPECT_EQ(snapshot.revision(), row.revisionAfter) << row.name;
        EXPECT_EQ(files_.storedEvents(), before + row.written) << row.name;
        if (row.failure) {
            EXPECT_EQ(admission->state(), ChimeAdmissionState::failed) << row.name;
            // Taking from a failed admission yields nothing and must not turn it into a consumed
            // one, which would hide the failure.
            EXPECT_EQ(admission->takeReservation(), std::nullopt) << row.name;
            EXPECT_EQ(admission->state(), ChimeAdmissionState::failed) << row.name;
        } else {
            EXPECT_EQ(admission->state(), ChimeAdmissionState::ready) << row.name;
            const auto receipt = admission->takeReservation();
            ASSERT_TRUE(receipt) << row.name;
            // The receipt is the record as the ledger stored it, not a copy put together from the
            // request.
            EXPECT_EQ(*receipt, *snapshot.record) << row.name;
            EXPECT_EQ(receipt->state, State::reserved);
            EXPECT_EQ(receipt->decision, "onTime");
            EXPECT_EQ(receipt->requestID, admissionRequest);
            // A reservation is handed out once. A second take gets nothing, so the same chime
            // cannot be started twice from one admission.
            EXPECT_EQ(admission->takeReservation(), std::nullopt) << row.name;
            EXPECT_EQ(admission->state(), ChimeAdmissionState::consumed) << row.name;
        }
    }
}

TEST_F(AsyncChimeAdmissionTest, nothingIsPublishedBeforeTheWorkerRuns) {
    // The gate keeps the worker's job from running until drain, which makes the saving state
    // observable without a race.
    GatedQueue gated;
    const auto admission =
        AsyncChimeAdmission::make(location(), request(occurrence_, 0), chimeRunID, clockReading({fade_ - 60}), gated.queue());
    EXPECT_EQ(admission->state(), ChimeAdmissionState::saving);
    // An early take gets nothing and leaves the state at saving. The reservation is not lost by
    // it: the admission still becomes ready after the drain.
    EXPECT_EQ(admission->takeReservation(), std::nullopt);
    EXPECT_EQ(admission->state(), ChimeAdmissionState::saving);
    EXPECT_FALSE(admission->workerDrained());
    EXPECT_EQ(admission->failure(), std::nullopt);
    gated.drain();
    EXPECT_EQ(admission->state(), ChimeAdmissionState::ready);
}

TEST_F(AsyncChimeAdmissionTest, aJournalHeldElsewhereFailsTheAdmissionAndADrainedWorkerHoldsNothing) {
    {
        // Holds the journal open to the end of this block, so the worker's own open fails. It must
        // outlive the wait below, or the worker might get the journal after all.
        const auto held = files_.open();
        const auto admission =
            AsyncChimeAdmission::make(location(), request(occurrence_, 0), chimeRunID, clockReading({fade_ - 60}));
        ASSERT_TRUE(eventually([&] { return admission->workerDrained(); }));
        EXPECT_EQ(admission->state(), ChimeAdmissionState::failed);
        EXPECT_EQ(admission->failure(), "alreadyOpen");
    }
    // The failed open left no registration behind, so the second attempt can again expect revision
    // 0.
    EXPECT_EQ(files_.storedEvents(), 0);
    const auto admission =
        AsyncChimeAdmission::make(location(), request(occurrence_, 0), chimeRunID, clockReading({fade_ - 60}));
    ASSERT_TRUE(eventually([&] { return admission->workerDrained(); }));
    // The journal was closed before the outcome was published.
    const auto journal = files_.open();
    EXPECT_EQ(ChimeExecutionLedger(*journal).snapshot(occurrence_).revision(), 2);
}

// A reader holding the chime journal makes the reservation's append busy: the admission waits
// (still saving) instead of failing, and reserves the chime once the reader has let go. The
// registration written before the wait is not written twice.
TEST_F(AsyncChimeAdmissionTest, aReaderOfTheJournalIsWaitedOutAndTheChimeReserved) {
    reach(State::registered);
    auto reader = SqliteConnection::open((files_.directory() / "events.sqlite").string(),
                                         SqliteConnection::Mode::readOnly);
    // A plain BEGIN takes no lock in SQLite. The SELECT that follows takes the read lock, and the
    // open transaction keeps it until COMMIT.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 1);
    const auto sleep = HeldSleep::make(true);
    ChimeJournalLocation journal = location();
    // Replaces the wait between attempts with one the test holds, so the worker stays in it until
    // release.
    journal.busyWait = std::make_shared<JournalBusyWait>(sleep->function());
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    const auto admission =
        AsyncChimeAdmission::make(journal, request(occurrence_, 1), chimeRunID, clockReading({fade_ - 60}), queue);

    // Once the sleep has been called, the worker has met the busy journal and is standing in the
    // wait, so the state checks below cannot race with it.
    ASSERT_TRUE(sleep->waitForCalls(1));
    EXPECT_EQ(admission->state(), ChimeAdmissionState::saving);
    EXPECT_FALSE(admission->workerDrained());
    // The reader lets go before the sleep is released. In the other order the retry could find the
    // journal busy again and sleep a second time, and the count of one call below would fail.
    reader.exec("COMMIT");
    sleep->release();
    queue->sync([] {});
    EXPECT_EQ(admission->state(), ChimeAdmissionState::ready);
    EXPECT_EQ(admission->failure(), std::nullopt);
    EXPECT_EQ(sleep->calls(), 1);
    EXPECT_EQ(files_.snapshot(occurrence_).record->state, State::reserved);
    // One event is the registration from reach, the other the reservation.
    EXPECT_EQ(files_.storedEvents(), 2);
}

TEST_F(AsyncChimeAdmissionTest, theWorkerOutlivesAnOwnerThatLetsGo) {
    GatedQueue gated;
    std::weak_ptr<AsyncChimeAdmission> watcher;
    {
        const auto admission = AsyncChimeAdmission::make(location(), request(occurrence_, 0), chimeRunID,
                                                         clockReading({fade_ - 60}), gated.queue());
        watcher = admission;
    }
    // The test holds just a weak pointer here, so it is the job waiting in the queue that keeps
    // the admission alive.
    EXPECT_FALSE(watcher.expired());
    gated.drain();
    EXPECT_TRUE(watcher.expired());
    EXPECT_EQ(files_.snapshot(occurrence_).revision(), 2);

    // With a queue of its own the admission, and its queue, end on that queue's thread once it
    // has published.
    const auto nextDay = sampleOccurrence("2025-01-03");
    // The returned pointer is dropped at once. The worker must finish on its own thread without an
    // owner, hence the polling for its end.
    watcher = AsyncChimeAdmission::make(location(), request(nextDay, 0), chimeRunID, clockReading({fade_ - 60}));
    EXPECT_TRUE(eventually([&] { return watcher.expired(); }));
    EXPECT_EQ(files_.snapshot(nextDay).revision(), 2);
}

TEST_F(AsyncChimeAdmissionTest, aClosedQueuePublishesAFailure) {
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    queue->close();
    const auto admission =
        AsyncChimeAdmission::make(location(), request(occurrence_, 0), chimeRunID, clockReading({fade_ - 60}), queue);
    // No wait is needed: a queue that takes no jobs makes the admission fail before make returns,
    // instead of leaving it saving for ever.
    EXPECT_TRUE(admission->workerDrained());
    EXPECT_EQ(admission->state(), ChimeAdmissionState::failed);
    EXPECT_EQ(admission->failure(), "closed");
}

TEST(ChimeAdmissionStateTests, textFormsAreTheCaseNames) {
    for (const auto state : {ChimeAdmissionState::saving, ChimeAdmissionState::ready, ChimeAdmissionState::consumed,
                             ChimeAdmissionState::failed}) {
        EXPECT_EQ(chimeAdmissionStateFromText(toText(state)), state);
    }
    EXPECT_EQ(toText(ChimeAdmissionState::consumed), "consumed");
    // Parsing is case-sensitive, and an unknown text gives no state rather than a default.
    EXPECT_EQ(chimeAdmissionStateFromText("Ready"), std::nullopt);
}

TEST(ChimeFailureTextTests, descriptionsAreCutToTwoHundredFiftySixCharacters) {
    const auto textOf = [](auto error) { return chimeFailureText(std::make_exception_ptr(error)); };
    EXPECT_EQ(textOf(ChimeLedgerError(ChimeLedgerError::Case::staleRevision)), "staleRevision");
    EXPECT_EQ(textOf(JournalError::makeStorage(10)), "storage(10)");
    // The prefix "terminal(" takes 9 of the 256 characters, so 247 of the 300 letters remain and
    // the closing bracket is cut off.
    const std::string longPayload(300, 'x');
    EXPECT_EQ(textOf(ChimeLedgerError(ChimeLedgerError::Case::terminal, longPayload)),
              "terminal(" + std::string(256 - 9, 'x'));
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "e\u0301";  // one character, two code points
    const auto cut = textOf(ChimeLedgerError(ChimeLedgerError::Case::terminal, accented));
    EXPECT_EQ(text::characterCount(cut), 256u);
    // The limit counts characters as a reader sees them. Each accented letter is 3 bytes in UTF-8,
    // so the 247 that fit take 741 bytes, and the cut never parts a letter from its accent.
    EXPECT_EQ(cut, "terminal(" + accented.substr(0, 247 * 3));
}

}  // namespace
}  // namespace sorvanti

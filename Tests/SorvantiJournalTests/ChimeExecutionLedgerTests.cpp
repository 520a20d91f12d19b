/*
 * Tests the chime ledger, which keeps the life of one occurrence as a chain of numbered revisions,
 * stored as journal events with derived identifiers. LedgerWorld opens a journal, puts a ledger
 * over it and either drives an occurrence to a state through the ledger or writes crafted
 * revisions straight into the journal. The tests then call the operations with an expected
 * revision, a request and a time, and compare the returned snapshot, the error and the number of
 * stored events. The first tests cover decisions, repeats, stale revisions and limits; the later
 * ones cover the stored format and chains that were damaged or written by someone else.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <variant>

#include "Fixtures/ChimeLedgerFixtures.h"
#include "SorvantiJournal/ChimeExecutionLedger.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using fixtures::errorCaseOf;
using testing::sampleOccurrence;
using testing::sampleSpan;
using State = ChimeLedgerState;
using LedgerCase = ChimeLedgerError::Case;

// Dereferences the parse result unchecked, so pass only well-formed UUID literals.
UUID uuid(const char* text) { return *UUID::parse(text); }

const UUID& runID = testing::chimeRunID;
const UUID& firstRequest = testing::firstRequestID;
const UUID& skipRequest = testing::skipRequestID;
// Differs from firstRequest only in its last byte. Tests use it as the second caller, whose calls
// must not pass as repeats of the first.
const UUID otherRequest = uuid("AAAAAAAA-0000-4000-8000-000000000002");
// Stands for a new output epoch, which a restart needs before it may take over a reservation made
// on the sample span.
const UUID otherEpoch = uuid("0E0E0E0E-0000-4000-8000-000000000002");

// One journal with a ledger over it and the helpers that bring an occurrence into a state.
struct LedgerWorld {
    // Declaration order matters here: the journal is opened from files_ and the ledger is built on
    // *journal_. Members are initialised from top to bottom and destroyed in reverse, so the
    // ledger goes before its journal and the journal before its files.
    testing::ChimeJournalFixture files_;
    std::unique_ptr<EventJournal> journal_ = files_.open();
    // Tied to the journal that exists at construction. A test that replaces journal_ has to assign
    // a new ledger as well.
    ChimeExecutionLedger ledger_{*journal_};
    ChimeOccurrence occurrence_ = sampleOccurrence();
    ChimeOutputSpan span_ = sampleSpan();
    // One minute before the fade starts, so on time for registering and reserving. It is computed
    // once; a test that replaces occurrence_ and wants an early time for it must compute this
    // again, as the matrix does.
    double early_ = occurrence_.fadeStartsAt() - 60;

    // Computed on each call from the current occurrence_ and span_, so it follows a test that
    // swaps either of them.
    std::int64_t endFrame() const { return testing::chimeEndFrame(occurrence_, span_); }

    // The prior states of the matrix, built by the shared fixture.
    void reach(std::optional<State> state) { testing::bringTo(ledger_, occurrence_, state, early_); }
    // Expects revision 1, so the occurrence must be registered and nothing more. The result
    // becomes revision 2, held by firstRequest.
    ChimeLedgerSnapshot reserveFirst() {
        return ledger_.reserve(occurrence_, 1, firstRequest, span_, early_, runID, std::nullopt, std::nullopt);
    }
    // Counts the events of the whole journal, not of one occurrence. Comparing it before and after
    // a call shows whether a refused or repeated operation wrote something.
    std::int64_t stored() { return journal_->statistics().count; }

    // Stores a revision as another writer might have, bypassing the ledger's checks.
    void storeRaw(const ChimeLedgerRecord& record, std::function<void(JournalEvent&)> change = {}) {
        // Only a completion with a span can carry observed evidence, because the epoch is read
        // from that span. Other records are stored as system state with no frames and no epoch.
        const bool completion = record.state == State::completed && record.span;
        // The identifier comes from occurrence_ and the record's revision, not from
        // record.occurrence. A record with an altered occurrence therefore still lands where the
        // ledger looks for that revision.
        JournalEvent event(ChimeExecutionLedger::recordID(occurrence_, record.revision), files_.identity(), runID,
                           JournalEventKind::diagnostic,
                           completion ? JournalEvidence::observedOutput : JournalEvidence::systemState, 1,
                           completion ? std::optional(endFrame()) : std::nullopt,
                           completion ? std::optional(record.span->epoch) : std::nullopt, std::nullopt, std::nullopt,
                           record.encoded(), completion ? std::optional(endFrame()) : std::nullopt, std::nullopt);
        // Runs last, on an otherwise consistent event, so a caller can break one field and leave
        // the rest valid.
        if (change) change(event);
        journal_->append(std::span(&event, 1));
    }
    // Builds a record with a correct link: none for revision 1, otherwise the identifier of the
    // revision before it. That predecessor need not be stored, which the gap test relies on. The
    // decision "crafted" tells these records apart from those the ledger writes.
    ChimeLedgerRecord rawRecord(std::int64_t revision, State state, std::optional<ChimeOutputSpan> span) const {
        return ChimeLedgerRecord{occurrence_,
                                 revision,
                                 revision == 1 ? std::nullopt
                                               : std::optional(ChimeExecutionLedger::recordID(occurrence_, revision - 1)),
                                 firstRequest,
                                 state,
                                 span,
                                 "crafted"};
    }
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own journal
// and ledger. LedgerWorld stays a separate struct so that the matrix and the corrupt chain test
// can create worlds themselves.
class ChimeLedgerTest : public ::testing::Test, public LedgerWorld {};

// Pins the identifiers to values computed outside this code base. The ledger finds revisions by
// identifier, so a changed derivation would leave chains already stored unreachable, even if
// writing and reading still agreed with each other.
TEST_F(ChimeLedgerTest, recordIdentifiersMatchTheIndependentDerivation) {
    // Expected values: output of chime_identifier_vectors.py in this folder (python3 hashlib).
    auto example = sampleOccurrence();
    example.hotelID = "abc";
    example.ruleID = uuid("00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(ChimeExecutionLedger::recordID(example, 1).uppercaseString(), "58B070A8-378B-8172-8CE5-D0523CD682B5");
    EXPECT_EQ(ChimeExecutionLedger::recordID(example, 2).uppercaseString(), "BB91FDE9-420A-8FC5-B3FB-9213A488CC16");
    // 32 is the last revision a chain can hold, so this covers the upper end of the range as well
    // as a two-digit number.
    EXPECT_EQ(ChimeExecutionLedger::recordID(example, 32).uppercaseString(), "5C90BD92-FF28-8539-8F3A-C604484838FD");
}

// Every operation against every prior state: the decision written, the stored snapshot returned
// unchanged ("stored"), or the error.
TEST_F(ChimeLedgerTest, operationByPriorStateMatrix) {
    using Outcome = std::variant<std::string, LedgerCase>;
    // A marker, not a decision: the loop below compares against this text to pick the branch that
    // expects an unchanged snapshot and no new event.
    const Outcome stored = std::string("stored");
    using Operation = std::function<ChimeLedgerSnapshot(LedgerWorld&, std::int64_t)>;
    // Each operation receives the revision of the snapshot taken just before, so the revision
    // itself is never the reason for a refusal; registering and resolving take none and ignore it.
    // All that name a request use otherRequest, except complete: the prior reservation belongs to
    // firstRequest, and only its holder can complete it.
    const std::vector<std::pair<const char*, Operation>> operations{
        {"register", [](LedgerWorld& t, std::int64_t) { return t.ledger_.registerOccurrence(t.occurrence_, t.early_, runID); }},
        {"reserve",
         [](LedgerWorld& t, std::int64_t revision) {
             return t.ledger_.reserve(t.occurrence_, revision, otherRequest, sampleSpan(), t.early_, runID, std::nullopt,
                                      std::nullopt);
         }},
        {"restart",
         [](LedgerWorld& t, std::int64_t revision) {
             // Same call as the plain reserve, but on a new epoch and with the restart policy.
             // That turns the executionUnknown of the reserved column into "explicitRestart".
             return t.ledger_.reserve(t.occurrence_, revision, otherRequest, ChimeOutputSpan{otherEpoch, 1, 0}, t.early_,
                                      runID, std::nullopt, ChimeInterruptedPolicy::restartFromBeginning);
         }},
        {"resolve skip",
         [](LedgerWorld& t, std::int64_t) {
             // Resolving is for an occurrence without any record, so it succeeds only in the first
             // column. A skip passes no span, while the restart below needs one because it
             // reserves output.
             return t.ledger_.resolveMissing(t.occurrence_, otherRequest, ChimeInterruptedPolicy::skip, t.early_, runID,
                                             std::nullopt);
         }},
        {"resolve restart",
         [](LedgerWorld& t, std::int64_t) {
             return t.ledger_.resolveMissing(t.occurrence_, otherRequest, ChimeInterruptedPolicy::restartFromBeginning,
                                             t.early_, runID, sampleSpan());
         }},
        {"skip", [](LedgerWorld& t, std::int64_t revision) { return t.ledger_.skip(t.occurrence_, revision, otherRequest, t.early_, runID); }},
        {"complete",
         [](LedgerWorld& t, std::int64_t revision) {
             // Repeats the request and span of the prior reservation. On an already completed
             // occurrence this counts as the same completion again, hence "stored" rather than
             // terminal in that column.
             return t.ledger_.complete(t.occurrence_, revision, firstRequest, t.span_, t.endFrame(), t.early_, runID);
         }},
    };
    // The order must match the columns of expected and the entries of review and priorNames, since
    // all four are indexed by p.
    const std::vector<std::optional<State>> priors{std::nullopt, State::registered, State::reserved, State::completed,
                                                   State::skipped};
    // Rows: operations; columns: none, registered, reserved, completed, skipped.
    const std::vector<std::vector<Outcome>> expected{
        {"futureRegistration", stored, stored, stored, stored},
        {LedgerCase::unregistered, "onTime", LedgerCase::executionUnknown, LedgerCase::terminal, LedgerCase::terminal},
        {LedgerCase::unregistered, "onTime", "explicitRestart", LedgerCase::terminal, LedgerCase::terminal},
        {"explicitUnknownSkip", LedgerCase::staleRevision, LedgerCase::staleRevision, LedgerCase::staleRevision,
         LedgerCase::staleRevision},
        {"explicitUnknownRestart", LedgerCase::staleRevision, LedgerCase::staleRevision, LedgerCase::staleRevision,
         LedgerCase::staleRevision},
        {LedgerCase::unregistered, "explicitSkip", "explicitSkip", LedgerCase::terminal, LedgerCase::terminal},
        {LedgerCase::invalidEvidence, LedgerCase::invalidEvidence, "observedCompletion", stored,
         LedgerCase::invalidEvidence},
    };
    // Review is asked for where the ledger cannot tell whether the chime sounded: nothing
    // recorded, or reserved without an outcome. A registration is still ahead, and completed and
    // skipped are final.
    const std::vector<bool> review{true, false, true, false, false};
    const std::vector<const char*> priorNames{"none", "registered", "reserved", "completed", "skipped"};
    // One journal; each cell works on an occurrence of its own day.
    LedgerWorld w;
    // Counted in days since 1970-01-01. 2025-01-01 is day 20089 (55 years of 365 days plus 14 leap
    // days), so this is the day after.
    const std::int64_t firstDay = 20090;  // 2025-01-02
    // Advances with every cell, across rows too. Seven operations by five states use 35 days,
    // 20090 to 20124, so no cell finds the chain of another.
    std::int64_t day = 0;
    for (std::size_t o = 0; o < operations.size(); ++o) {
        for (std::size_t p = 0; p < priors.size(); ++p) {
            w.occurrence_ = sampleOccurrence(testing::localDateOfDay(firstDay + day++));
            // The fade start moved with the new day; the old value would no longer be one minute
            // before it.
            w.early_ = w.occurrence_.fadeStartsAt() - 60;
            w.reach(priors[p]);
            // Taken after reach, so it holds the prior state and supplies the expected revision
            // for the operation.
            const auto before = w.ledger_.snapshot(w.occurrence_);
            const auto storedBefore = w.stored();
            EXPECT_EQ(before.requiresExecutionReview(), review[p]);
            const std::string where = std::string(operations[o].first) + " on " + priorNames[p];
            const Outcome& want = expected[o][p];
            // decision is null when the cell holds an error. It stays in scope for the else-if,
            // which is reached with a non-null pointer only for "stored".
            if (const auto* decision = std::get_if<std::string>(&want); decision && *decision != "stored") {
                const auto after = operations[o].second(w, before.revision());
                ASSERT_TRUE(after.record) << where;
                EXPECT_EQ(after.record->decision, *decision) << where;
                EXPECT_EQ(after.revision(), before.revision() + 1) << where;
                // Reads the chain back from the journal, so the returned snapshot has to match
                // what was really stored.
                EXPECT_EQ(w.ledger_.snapshot(w.occurrence_), after) << where;
                EXPECT_EQ(w.stored(), storedBefore + 1) << where;
            } else if (decision) {
                EXPECT_EQ(operations[o].second(w, before.revision()), before) << where;
                EXPECT_EQ(w.stored(), storedBefore) << where;
            } else {
                EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { operations[o].second(w, before.revision()); }),
                          std::get<LedgerCase>(want))
                    << where;
                // A refusal must leave no trace: one stray event would become the next revision of
                // the chain.
                EXPECT_EQ(w.stored(), storedBefore) << where;
            }
        }
    }
}

// A caller that lost the answer to its request may send it again. The same request with the same
// content returns the stored snapshot whatever revision or time it passes; the same request with
// other content is a conflict.
TEST_F(ChimeLedgerTest, repeatedRequestsReturnTheStoredSnapshot) {
    reach(State::registered);
    const auto reserved = reserveFirst();
    // Even with the revision the caller saw before its first attempt.
    EXPECT_EQ(ledger_.reserve(occurrence_, 1, firstRequest, span_, early_ + 1, runID, std::nullopt, std::nullopt), reserved);
    // Same request, but another span. Returning the stored reservation here would let the caller
    // play on a span that was never reserved.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.reserve(occurrence_, 2, firstRequest, sampleSpan(0), early_, runID, std::nullopt, std::nullopt);
              }),
              LedgerCase::identityConflict);
    // Observed five frames past the end. The repeat below reports only endFrame() and the outdated
    // revision 1 and still gets this snapshot, so neither value is part of what makes a completion
    // the same.
    const auto completed = ledger_.complete(occurrence_, 2, firstRequest, span_, endFrame() + 5, early_, runID);
    EXPECT_EQ(ledger_.complete(occurrence_, 1, firstRequest, span_, endFrame(), early_, runID), completed);
    // Revision 3 is current, so the refusal comes from the request. It is invalidEvidence and not
    // terminal, although the occurrence is already completed.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>(
                  [&] { ledger_.complete(occurrence_, 3, otherRequest, span_, endFrame(), early_, runID); }),
              LedgerCase::invalidEvidence);
    EXPECT_EQ(completed.record->span, span_);
    // Registration, reservation and completion: the repeats and refusals above added nothing.
    EXPECT_EQ(journal_->statistics().count, 3);

    auto second = sampleOccurrence("2025-01-03");
    ledger_.registerOccurrence(second, early_, runID);
    const auto skipped = ledger_.skip(second, 1, skipRequest, early_, runID);
    // Revision 0 is outdated, yet the repeat is recognised by its request first. The next call
    // uses the current revision with another request and meets the terminal state instead.
    EXPECT_EQ(ledger_.skip(second, 0, skipRequest, early_, runID), skipped);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.skip(second, 2, otherRequest, early_, runID); }),
              LedgerCase::terminal);

    auto third = sampleOccurrence("2025-01-04");
    // Nothing was registered for this day, so the resolution itself becomes the first record.
    const auto resolved =
        ledger_.resolveMissing(third, firstRequest, ChimeInterruptedPolicy::restartFromBeginning, early_, runID, span_);
    EXPECT_EQ(ledger_.resolveMissing(third, firstRequest, ChimeInterruptedPolicy::restartFromBeginning, early_ + 9,
                                     runID, span_),
              resolved);
    // The policy is part of the request's content: a request stored as a restart cannot come back
    // as a skip. The call after it shows the same for the span.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.resolveMissing(third, firstRequest, ChimeInterruptedPolicy::skip, early_, runID, std::nullopt);
              }),
              LedgerCase::identityConflict);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.resolveMissing(third, firstRequest, ChimeInterruptedPolicy::restartFromBeginning, early_,
                                         runID, sampleSpan(0));
              }),
              LedgerCase::identityConflict);
}

TEST_F(ChimeLedgerTest, outdatedExpectedRevisionsAreStale) {
    // Nothing is registered, yet the error is staleRevision and not unregistered: the revision is
    // compared first. The matrix gets unregistered because it passes the revision of the empty
    // snapshot.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.reserve(occurrence_, 1, firstRequest, span_, early_, runID, std::nullopt, std::nullopt);
              }),
              LedgerCase::staleRevision);
    reach(State::registered);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.reserve(occurrence_, 0, firstRequest, span_, early_, runID, std::nullopt, std::nullopt);
              }),
              LedgerCase::staleRevision);
    // An expected revision ahead of the chain is refused like one behind it; only the exact
    // current number, here 1, passes.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.skip(occurrence_, 2, skipRequest, early_, runID); }),
              LedgerCase::staleRevision);
    reserveFirst();
    // The request and span are right, but the reservation is revision 2. An outdated number is
    // forgiven only once the completion is stored and the call is a repeat.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>(
                  [&] { ledger_.complete(occurrence_, 1, firstRequest, span_, endFrame(), early_, runID); }),
              LedgerCase::staleRevision);
    // Just the registration and the reservation; the four refused calls stored nothing.
    EXPECT_EQ(journal_->statistics().count, 2);
}

// The fade start itself still counts as on time, for registering and for reserving. One
// millisecond later, registering is refused and reserving needs an explicit policy.
TEST_F(ChimeLedgerTest, fadeStartBoundsRegistrationAndOnTimeReservation) {
    const double fade = occurrence_.fadeStartsAt();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.registerOccurrence(occurrence_, fade + 0.001, runID); }),
              LedgerCase::executionUnknown);
    // Comparisons with NaN are false, so a check written only as "later than the fade start" would
    // let it through.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.registerOccurrence(occurrence_, nan, runID); }),
              LedgerCase::executionUnknown);
    // Also shows that the two refusals above left no record, as this is still the first
    // registration.
    EXPECT_EQ(ledger_.registerOccurrence(occurrence_, fade, runID).record->state, State::registered);

    const auto reserveAt = [&](const ChimeOccurrence& occurrence, double at, std::optional<ChimeMissedPolicy> missed) {
        return ledger_.reserve(occurrence, 1, firstRequest, span_, at, runID, missed, std::nullopt);
    };
    EXPECT_EQ(reserveAt(occurrence_, fade, std::nullopt).record->decision, "onTime");

    // Having no policy and having the skip policy end alike: a late reservation is made only when
    // playing late was asked for. The second pass registers the same occurrence again, which
    // returns the stored registration, so revision 1 still holds.
    for (const auto missed : {std::optional<ChimeMissedPolicy>(), std::optional(ChimeMissedPolicy::skip)}) {
        auto late = sampleOccurrence("2025-01-05");
        ledger_.registerOccurrence(late, early_, runID);
        EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { reserveAt(late, late.fadeStartsAt() + 0.001, missed); }),
                  LedgerCase::latePolicyRequired);
    }
    auto late = sampleOccurrence("2025-01-06");
    ledger_.registerOccurrence(late, early_, runID);
    const auto playedLate = reserveAt(late, late.fadeStartsAt() + 0.001, ChimeMissedPolicy::playWhenRecovered);
    EXPECT_EQ(playedLate.record->decision, "explicitLatePlayback");
    // A reservation may be skipped after its fade start.
    EXPECT_EQ(ledger_.skip(late, 2, skipRequest, late.fadeStartsAt() + 600, runID).record->decision, "explicitSkip");
}

TEST_F(ChimeLedgerTest, takingOverAReservationNeedsARestartOnANewEpoch) {
    reach(State::reserved);
    const auto takeOver = [&](ChimeOutputSpan span, std::optional<ChimeInterruptedPolicy> policy) {
        // An hour after the fade start and without a missed policy. The restart below still
        // succeeds, so a takeover depends on the interrupted policy and the epoch, not on being on
        // time.
        return ledger_.reserve(occurrence_, 2, otherRequest, span, occurrence_.fadeStartsAt() + 3600, runID,
                               std::nullopt, policy);
    };
    const ChimeOutputSpan newEpoch{otherEpoch, 1, 0};
    // Has the restart policy but no new epoch. The two calls after it have the new epoch but not
    // the restart policy, so each condition is shown to be needed on its own.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { takeOver(sampleSpan(0, 7), ChimeInterruptedPolicy::restartFromBeginning); }),
              LedgerCase::executionUnknown);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { takeOver(newEpoch, ChimeInterruptedPolicy::skip); }),
              LedgerCase::executionUnknown);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { takeOver(newEpoch, std::nullopt); }), LedgerCase::executionUnknown);
    const auto restarted = takeOver(newEpoch, ChimeInterruptedPolicy::restartFromBeginning);
    // The chain went from 2 straight to 3, so the refused takeovers wrote nothing.
    EXPECT_EQ(restarted.revision(), 3);
    EXPECT_EQ(restarted.record->decision, "explicitRestart");
    EXPECT_EQ(restarted.record->requestID, otherRequest);
    // The first reservation can no longer complete.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>(
                  [&] { ledger_.complete(occurrence_, 3, firstRequest, span_, endFrame(), early_, runID); }),
              LedgerCase::invalidEvidence);
}

TEST_F(ChimeLedgerTest, evidenceBounds) {
    // Frames run from 0 to 2^62 - 1 inclusive. Both the reservation and the observed frame of a
    // completion are held to this limit.
    const std::int64_t lastFrame = (std::int64_t{1} << 62) - 1;
    // 192000 frames, the room a reservation must have after its fade start. A completion is
    // already reached after the first 144000 of them, see end below.
    const std::int64_t chimeFrames = 96000 + 48000 + 48000;
    reach(State::registered);
    const auto reserveOn = [&](std::int64_t fadeStart) {
        return ledger_.reserve(occurrence_, 1, firstRequest, sampleSpan(fadeStart), early_, runID, std::nullopt,
                               std::nullopt);
    };
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { reserveOn(-1); }), LedgerCase::invalidEvidence);
    // One frame too far: this start plus 192000 gives 2^62, just past lastFrame. The span reserved
    // next starts one frame earlier and ends exactly on the limit.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { reserveOn(lastFrame - chimeFrames + 1); }),
              LedgerCase::invalidEvidence);
    const auto span = sampleSpan(lastFrame - chimeFrames);
    reserveOn(span.fadeStartFrame);
    // The earliest frame through which output must have been observed. It lies 48000 frames before
    // lastFrame, which leaves room to test both bounds of the observed frame.
    const std::int64_t end = span.fadeStartFrame + 96000 + 48000;
    // Observation that stops one frame before the end does not prove the chime finished.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>(
                  [&] { ledger_.complete(occurrence_, 2, firstRequest, span, end - 1, early_, runID); }),
              LedgerCase::invalidEvidence);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>(
                  [&] { ledger_.complete(occurrence_, 2, firstRequest, span, lastFrame + 1, early_, runID); }),
              LedgerCase::invalidEvidence);

    // `at` must be a journal time: from 1970 up to, not including, 2100-01-01T00:00:00Z.
    for (const double at : {-0.001, 4102444800.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.complete(occurrence_, 2, firstRequest, span, end, at, runID); }),
                  LedgerCase::invalidEvidence)
            << at;
        EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.skip(occurrence_, 2, skipRequest, at, runID); }),
                  LedgerCase::invalidEvidence)
            << at;
    }
    // Takes the largest allowed observed frame, and a time with 0.9 ms beyond the whole second to
    // show how fractions are stored.
    const auto completed = ledger_.complete(occurrence_, 2, firstRequest, span, lastFrame, 1700000000.0009, runID);

    // The completion's journal event carries the observed evidence.
    const auto event = journal_->event(ChimeExecutionLedger::recordID(occurrence_, 3));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->evidence, JournalEvidence::observedOutput);
    // The event keeps two frames apart: frame is the computed end of the chime,
    // observedThroughFrame is what the caller reported, here 48000 frames later.
    EXPECT_EQ(event->frame, end);
    EXPECT_EQ(event->outputEpoch, span.epoch);
    EXPECT_EQ(event->observedThroughFrame, lastFrame);
    // The 0.9 ms is cut off, not rounded up to 1700000000001.
    EXPECT_EQ(event->recordedAtUnixMilliseconds, 1700000000000);
    EXPECT_EQ(event->runID, runID);
    // The detail text alone restores the complete record, equal to the one the call returned.
    EXPECT_EQ(ChimeLedgerRecord::decode(event->detail), *completed.record);
}

// Compares the exact text, so key order, spacing and the upper-case UUIDs are fixed as well as the
// content.
TEST_F(ChimeLedgerTest, recordsAreStoredAsSortedCompactJson) {
    reach(State::reserved);
    const auto event = journal_->event(ChimeExecutionLedger::recordID(occurrence_, 2));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, JournalEventKind::diagnostic);
    EXPECT_EQ(event->evidence, JournalEvidence::systemState);
    EXPECT_FALSE(event->frame);
    EXPECT_EQ(event->detail,
              "{\"decision\":\"onTime\",\"occurrence\":" + writeJson(occurrence_.json()) +
                  ",\"previousID\":\"" + ChimeExecutionLedger::recordID(occurrence_, 1).uppercaseString() +
                  "\",\"requestID\":\"AAAAAAAA-0000-4000-8000-000000000001\",\"revision\":2,\"span\":" +
                  writeJson(span_.json()) + ",\"state\":\"reserved\"}");
    const auto first = journal_->event(ChimeExecutionLedger::recordID(occurrence_, 1));
    // Absent optionals are left out of the text and not written as null. Searching for "span"
    // works because the word appears nowhere else in a registration.
    EXPECT_EQ(first->detail.find("previousID"), std::string::npos);
    EXPECT_EQ(first->detail.find("span"), std::string::npos);
    // A registration has no request of its own; the occurrence's identifier takes that place.
    EXPECT_NE(first->detail.find("\"requestID\":\"" + occurrence_.id().uppercaseString() + "\""), std::string::npos);

    // Reading accepts null optionals and unknown decisions.
    auto document = JsonValue::object();
    document["occurrence"] = occurrence_.json();
    document["revision"] = 1;
    document["previousID"] = nullptr;
    document["span"] = nullptr;
    // Lower case on purpose: the ledger writes upper case, but reading must give the same UUID.
    document["requestID"] = firstRequest.lowercaseString();
    document["state"] = "registered";
    document["decision"] = "anything";
    EXPECT_EQ(ChimeLedgerRecord::decode(writeJson(document)),
              (ChimeLedgerRecord{occurrence_, 1, std::nullopt, firstRequest, State::registered, std::nullopt, "anything"}));
}

TEST_F(ChimeLedgerTest, theChainEndsAfterThirtyTwoRevisions) {
    reach(State::reserved);
    // The chain starts at revision 2, so thirty restarts add revisions 3 to 32 and fill it.
    for (int restart = 0; restart < 30; ++restart) {
        UUID::Bytes epoch = otherEpoch.bytes();
        // A takeover needs a new epoch each time, so the last byte runs from 10 to 39. The request
        // below varies in the same way, since a repeated request would return the stored snapshot
        // and add no revision.
        epoch[15] = static_cast<std::uint8_t>(restart + 10);
        UUID::Bytes request = otherRequest.bytes();
        request[15] = static_cast<std::uint8_t>(restart + 10);
        // Expects 2 in the first pass and 31 in the last, the revision the previous pass left
        // behind.
        ledger_.reserve(occurrence_, 2 + restart, UUID(request), ChimeOutputSpan{UUID(epoch), 1, 0}, early_, runID,
                        std::nullopt, ChimeInterruptedPolicy::restartFromBeginning);
    }
    const auto full = ledger_.snapshot(occurrence_);
    EXPECT_EQ(full.revision(), 32);
    // Even a skip, which would close the occurrence, finds no room: a full chain stays reserved.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.skip(occurrence_, 32, skipRequest, early_, runID); }),
              LedgerCase::capacityReached);
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] {
                  ledger_.reserve(occurrence_, 32, otherRequest, span_, early_, runID, std::nullopt,
                                  ChimeInterruptedPolicy::restartFromBeginning);
              }),
              LedgerCase::capacityReached);
    // A revision 33 stored by someone else is never read.
    storeRaw(rawRecord(33, State::skipped, std::nullopt));
    // Reading stops at 32, so the well-formed skip just stored does not change the state.
    EXPECT_EQ(ledger_.snapshot(occurrence_), full);
}

TEST_F(ChimeLedgerTest, aGapEndsTheChainUntilItIsFilled) {
    reach(State::registered);
    // Its link names revision 2, which does not exist yet. The link can be computed without that
    // record, so the row is valid as soon as the gap closes.
    storeRaw(rawRecord(3, State::skipped, std::nullopt));
    // Revisions are read in order and reading stops at the first one missing, so revision 3 is not
    // seen.
    EXPECT_EQ(ledger_.snapshot(occurrence_).revision(), 1);
    reserveFirst();
    const auto snapshot = ledger_.snapshot(occurrence_);
    // The reservation filled revision 2, and the next read continues into the waiting skip. The
    // occurrence is now skipped, not reserved.
    EXPECT_EQ(snapshot.revision(), 3);
    EXPECT_EQ(snapshot.record->decision, "crafted");
}

// Revisions stored by a faulty or foreign writer, each after a normal registration at revision 1
// (unless it replaces revision 1 itself), and the error every snapshot then reports.
TEST(ChimeLedgerCorruptChainTests, storedRevisionsAreCheckedInFull) {
    using JournalCase = JournalError::Case;
    using Expected = std::variant<LedgerCase, JournalCase>;
    // One damaged chain. The type held by error also decides whether a ledger error or a journal
    // error is expected.
    struct Row {
        const char* name;
        bool registerFirst;
        std::function<void(LedgerWorld&)> store;
        Expected error;
    };
    // The completion rows need a valid reservation first. Without it they would fail as an invalid
    // transition before the damage under test came into play.
    const auto reservedAt2 = [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::reserved, w.span_)); };
    const std::vector<Row> rows{
        {"not a diagnostic event", true,
         [](LedgerWorld& w) {
             // Record and link are correct; only the kind of event is wrong.
             w.storeRaw(w.rawRecord(2, State::reserved, w.span_), [](JournalEvent& e) { e.kind = JournalEventKind::runStarted; });
         },
         JournalCase::invalidDatabase},
        {"detail not a record", true,
         [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::reserved, w.span_), [](JournalEvent& e) { e.detail = "{}"; }); },
         JournalCase::invalidDatabase},
        {"unknown state", true,
         [](LedgerWorld& w) {
             w.storeRaw(w.rawRecord(2, State::skipped, std::nullopt), [](JournalEvent& e) {
                 // Same length, one capital letter: state names are matched exactly. The decision
                 // is "crafted", so the only "skipped" in the text is the state.
                 e.detail.replace(e.detail.find("skipped"), 7, "Skipped");
             });
         },
         JournalCase::invalidDatabase},
        {"invalid occurrence inside", true,
         [](LedgerWorld& w) {
             auto record = w.rawRecord(2, State::skipped, std::nullopt);
             // 2025 is not a leap year, so this day does not exist. The row is still found,
             // because storeRaw derives the identifier from the world's own occurrence.
             record.occurrence.localDate = "2025-02-29";
             w.storeRaw(record);
         },
         JournalCase::invalidDatabase},
        {"another revision number", true,
         [](LedgerWorld& w) {
             auto record = w.rawRecord(2, State::skipped, std::nullopt);
             // The event's identifier was already derived from revision 2 when this runs, so only
             // the text inside claims to be revision 3.
             w.storeRaw(record, [&](JournalEvent& e) {
                 record.revision = 3;
                 e.detail = record.encoded();
             });
         },
         JournalCase::invalidDatabase},
        {"wrong link", true,
         [](LedgerWorld& w) {
             auto record = w.rawRecord(2, State::skipped, std::nullopt);
             // Links revision 2 to itself instead of to revision 1.
             record.previousID = ChimeExecutionLedger::recordID(w.occurrence_, 2);
             w.storeRaw(record);
         },
         JournalCase::invalidDatabase},
        {"first revision with a link", false,
         [](LedgerWorld& w) {
             auto record = w.rawRecord(1, State::registered, std::nullopt);
             // The first revision has no predecessor, so any link in it is wrong.
             record.previousID = ChimeExecutionLedger::recordID(w.occurrence_, 1);
             w.storeRaw(record);
         },
         JournalCase::invalidDatabase},
        {"same day with another start second", false,
         [](LedgerWorld& w) {
             auto record = w.rawRecord(1, State::registered, std::nullopt);
             // The start second is not part of the identifier, so the lookup still finds this row.
             // The record is valid in itself but describes a different occurrence, hence a
             // conflict and not an invalid database.
             record.occurrence.startsAtSecond += 1;
             w.storeRaw(record);
         },
         LedgerCase::identityConflict},
        {"registered twice", true, [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::registered, std::nullopt)); },
         LedgerCase::invalidTransition},
        {"completed without a reservation", true,
         [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::completed, w.span_)); }, LedgerCase::invalidTransition},
        {"span out of range", true,
         [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::reserved, sampleSpan(-1))); }, LedgerCase::invalidEvidence},
        {"reservation without span", true,
         [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::reserved, std::nullopt)); }, JournalCase::invalidDatabase},
        {"skip with a span", true, [](LedgerWorld& w) { w.storeRaw(w.rawRecord(2, State::skipped, w.span_)); },
         JournalCase::invalidDatabase},
        {"reservation as observed output", true,
         [](LedgerWorld& w) {
             // Frame and epoch are filled in to fit the span, yet a reservation may only be stored
             // as system state.
             w.storeRaw(w.rawRecord(2, State::reserved, w.span_), [&](JournalEvent& e) {
                 e.evidence = JournalEvidence::observedOutput;
                 e.frame = w.endFrame();
                 e.outputEpoch = w.span_.epoch;
             });
         },
         JournalCase::invalidDatabase},
        {"completion as system state", true,
         [=](LedgerWorld& w) {
             reservedAt2(w);
             w.storeRaw(w.rawRecord(3, State::completed, w.span_), [](JournalEvent& e) {
                 // Removes all the observed evidence together, leaving a completion with nothing
                 // to back it.
                 e.evidence = JournalEvidence::systemState;
                 e.frame = e.observedThroughFrame = std::nullopt;
                 e.outputEpoch = std::nullopt;
             });
         },
         JournalCase::invalidDatabase},
        {"completion without observed frame", true,
         [=](LedgerWorld& w) {
             reservedAt2(w);
             w.storeRaw(w.rawRecord(3, State::completed, w.span_), [](JournalEvent& e) { e.observedThroughFrame = std::nullopt; });
         },
         JournalCase::invalidDatabase},
        {"completion at another frame", true,
         [=](LedgerWorld& w) {
             // Both frames move by one, so the observed frame still reaches the stated end. What
             // remains wrong is that the end no longer follows from the span.
             reservedAt2(w);
             w.storeRaw(w.rawRecord(3, State::completed, w.span_), [](JournalEvent& e) {
                 *e.frame += 1;
                 *e.observedThroughFrame += 1;
             });
         },
         JournalCase::invalidDatabase},
        {"completion on another epoch", true,
         [=](LedgerWorld& w) {
             reservedAt2(w);
             // The record keeps the reserved span, while the event names another epoch; the two
             // must agree.
             w.storeRaw(w.rawRecord(3, State::completed, w.span_), [](JournalEvent& e) { e.outputEpoch = otherEpoch; });
         },
         JournalCase::invalidDatabase},
        {"completion of another span", true,
         [=](LedgerWorld& w) {
             reservedAt2(w);
             auto record = w.rawRecord(3, State::completed, w.span_);
             // Epoch and frames still match the event. Only the generation differs from the
             // reservation in revision 2, so the spans have to be compared in full.
             record.span->generation += 1;
             w.storeRaw(record);
         },
         JournalCase::invalidDatabase},
    };
    for (const auto& row : rows) {
        // A new world for each row, so damage from one row cannot reach the next.
        LedgerWorld w;
        if (row.registerFirst) w.ledger_.registerOccurrence(w.occurrence_, w.early_, runID);
        row.store(w);
        // Counted after the damage is stored, so it covers only what the checked operations might
        // add.
        const auto storedBefore = w.stored();
        const auto check = [&](const std::function<void()>& operation, const char* what) {
            if (const auto* ledgerCase = std::get_if<LedgerCase>(&row.error)) {
                EXPECT_EQ(errorCaseOf<ChimeLedgerError>(operation), *ledgerCase) << row.name << ", " << what;
            } else {
                EXPECT_EQ(errorCaseOf<JournalError>(operation), std::get<JournalCase>(row.error)) << row.name << ", " << what;
            }
        };
        check([&] { w.ledger_.snapshot(w.occurrence_); }, "snapshot");
        // Some rows store only revision 1, where an expected revision of 2 would be stale. The
        // chain error is expected all the same, so the stored chain is checked before the caller's
        // number.
        check([&] { w.ledger_.skip(w.occurrence_, 2, skipRequest, w.early_, runID); }, "skip");
        // On an intact chain this would return the stored snapshot, so a repeated registration
        // must read and check the chain too.
        check([&] { w.ledger_.registerOccurrence(w.occurrence_, w.early_, runID); }, "register");
        EXPECT_EQ(w.stored(), storedBefore) << row.name;
    }
}

TEST_F(ChimeLedgerTest, aBodyThatIsNotUTF8ReadsBackAsInvalidDatabase) {
    reach(State::registered);
    // Closed before the row is changed underneath it, then opened again below so that the changed
    // body is read from the file.
    journal_->close();
    const auto body = journaltest::rowBody(files_.directory(), 1);
    std::string text(body.begin(), body.end());
    // Replaces the six letters of "future" with six bytes, so the body keeps its length. The bytes
    // FF, FE and FD never occur in valid UTF-8.
    text.replace(text.find("futureRegistration"), 6, "f\xff\xfe\xfdur");
    {
        // The inner scope releases the raw connection before the journal opens the same database
        // again.
        auto db = journaltest::rawDatabase(files_.directory());
        auto update = db.prepare("UPDATE events SET body=? WHERE sequence=1");
        update.bindBlob(1, journaltest::bytes(text));
        update.run();
    }
    journal_ = files_.open();
    // The old ledger was built on the journal object that the line above replaced.
    ledger_ = ChimeExecutionLedger(*journal_);
    EXPECT_EQ(errorCaseOf<JournalError>([&] { ledger_.snapshot(occurrence_); }), JournalError::Case::invalidDatabase);
}

TEST_F(ChimeLedgerTest, occurrencesAreCheckedBeforeAnyLookup) {
    auto foreign = occurrence_;
    // The journal belongs to one hotel, so an occurrence of another is refused with the journal's
    // error and not with a ledger case.
    foreign.hotelID = "hotel-2";
    EXPECT_EQ(errorCaseOf<JournalError>([&] { ledger_.registerOccurrence(foreign, early_, runID); }),
              JournalError::Case::wrongIdentity);
    auto invalid = occurrence_;
    // The length is right, but upper-case hex digits are not accepted. Even a plain read refuses
    // such an occurrence.
    invalid.pcmSHA256 = std::string(64, 'B');
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ledger_.snapshot(invalid); }), LedgerCase::invalidOccurrence);
    journal_->close();
    // With a valid occurrence the call gets as far as the closed journal, whose own error comes
    // through unchanged.
    EXPECT_EQ(errorCaseOf<JournalError>([&] { ledger_.snapshot(occurrence_); }), JournalError::Case::closed);
}


}  // namespace
}  // namespace sorvanti

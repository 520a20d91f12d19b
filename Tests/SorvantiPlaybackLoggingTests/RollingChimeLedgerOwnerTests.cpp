/*
 * Exercises the chime ledger owner from its constructor checks to the end of its output. The usual
 * path binds an output, requests a chime, lets the queued journal work run, takes the reservation,
 * then delivers rendered events and clock observations until the completion is saved and the entry
 * retired. Journal work runs on a serial queue while the tests call the owner from their own
 * thread, so a test holds the queue to look at a state in between and settles it to see the
 * result. Refusals appear as thrown errors, and later faults as texts on the entry and the owner.
 * The owner, its queue, the clock and the journal files come from the shared fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiPlaybackLoggingTests/RollingChimeOwnerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using testing::outcomeOf;
using State = RollingChimeState;

// Expected texts for outcomeOf, which turns a call into a string: "ok" when it returns, otherwise
// the error's type and case. Comparing strings lets one table mix accepted and refused calls.
const std::string ok = "ok";
const std::string notAccepting = "RollingChimeFailure.notAccepting";
const std::string invalidRequest = "RollingChimeFailure.invalidRequest";
const std::string notRetirable = "RollingChimeFailure.notRetirable";

// Wraps the two calls that report refusal by throwing, so that a test can go on after a refusal
// and compare its text.
class RollingChimeLedgerOwnerTest : public RollingChimeOwnerTest {
protected:
    std::string requestOutcome(const ChimeAdmissionRequest& request) {
        return outcomeOf([&] { owner_->request(request); });
    }
    std::string retireOutcome(const ChimeAdmissionRequest& request) {
        return outcomeOf([&] { owner_->retire(request.requestID); });
    }
};

// Each text must lead back to its own state. The states are listed by hand, so a new one has to be
// added here to be covered. The trailing space in "ready " shows that parsing wants an exact match
// and does not trim.
TEST(RollingChimeVocabulary, stateTextsAreTheCaseNames) {
    for (const auto state : {State::admitting, State::ready, State::observing, State::saving, State::saved,
                             State::unknown, State::failed}) {
        EXPECT_EQ(rollingChimeStateFromText(toText(state)), state);
    }
    EXPECT_EQ(toText(State::observing), "observing");
    EXPECT_EQ(rollingChimeStateFromText("ready "), std::nullopt);
}

// Checks both ends of the capacity range: 1 and 32 are accepted, 0 and 33 refused. An empty
// directory and a null queue are refused with the same error.
TEST_F(RollingChimeLedgerOwnerTest, constructionChecksItsArguments) {
    const auto make = [&](std::filesystem::path directory, std::int64_t capacity,
                          std::shared_ptr<SerialQueue> queue) {
        // The owner is a temporary, built and destroyed inside the lambda, so each check leaves
        // nothing behind but its outcome text.
        return outcomeOf([&] {
            RollingChimeLedgerOwner(directory, files_.identity(), chimeRunID, ChimeObservationMode::native, capacity,
                                    files_.limits(), clock(), queue);
        });
    };
    EXPECT_EQ(make(files_.directory(), 1, queue_), ok);
    EXPECT_EQ(make(files_.directory(), 32, queue_), ok);
    EXPECT_EQ(make(files_.directory(), 0, queue_), invalidRequest);
    EXPECT_EQ(make(files_.directory(), 33, queue_), invalidRequest);
    EXPECT_EQ(make({}, 4, queue_), invalidRequest);
    EXPECT_EQ(make(files_.directory(), 4, nullptr), invalidRequest);
    EXPECT_EQ(outcomeOf([&] {
                  // Leaves out the clock and the queue, which shows that both have usable
                  // defaults.
                  RollingChimeLedgerOwner(files_.directory(), files_.identity(), chimeRunID,
                                          ChimeObservationMode::native, 32, files_.limits());
              }),
              ok);
}

// Follows one chime through its whole life: admitting, ready, observing, saving, saved, retired.
// At several stages it also tries the calls that must be refused there.
TEST_F(RollingChimeLedgerOwnerTest, carriesAChimeFromAdmissionToSavedAndRetirement) {
    const auto chime = gridChime(0);
    EXPECT_EQ(requestOutcome(chime), notAccepting);  // no output yet
    owner_->evidenceBegan(sampleOutput());
    {
        // With the queue held the admission cannot run, so the admitting state stays put long
        // enough to be checked. A second request is refused meanwhile because one admission is
        // already pending, although the window has room.
        QueueHold hold(queue_);
        owner_->request(chime);
        EXPECT_EQ(stateOf(chime), State::admitting);
        EXPECT_FALSE(owner_->workersDrained());
        EXPECT_EQ(requestOutcome(gridChime(1)), "RollingChimeFailure.pendingAdmission");
        EXPECT_EQ(owner_->takeReservation(chime.requestID), std::nullopt);
    }
    // Comes after the hold's scope has closed, since the queued admission can only run once the
    // queue is free again.
    settle();
    EXPECT_EQ(*snapshotOf(chime.requestID),
              (RollingChimeSnapshot{chime.requestID, chime.occurrence.id(), State::ready, true, std::nullopt}));

    const auto record = owner_->takeReservation(chime.requestID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, ChimeLedgerState::reserved);
    EXPECT_EQ(record->requestID, chime.requestID);
    EXPECT_EQ(record->span, chime.span);
    // The record handed out equals the one stored in the journal, so the later proof is made
    // against what was really reserved.
    EXPECT_EQ(*record, *files_.snapshot(chime.occurrence).record);
    EXPECT_EQ(owner_->takeReservation(chime.requestID), std::nullopt);  // once only
    EXPECT_EQ(stateOf(chime), State::observing);
    EXPECT_EQ(retireOutcome(chime), notRetirable);

    {
        QueueHold hold(queue_);
        // Supplies both things a completion needs: the chime's rendered events and an observation
        // that has reached the end of its clip. The save is then queued but cannot run while the
        // hold lasts, which makes the saving state visible.
        deliver(700000, chimeEventsOf(*record), clipEnd(chime));
        EXPECT_EQ(stateOf(chime), State::saving);
        EXPECT_FALSE(owner_->workersDrained());
        EXPECT_EQ(retireOutcome(chime), notRetirable);
    }
    settle();
    EXPECT_EQ(*snapshotOf(chime.requestID),
              (RollingChimeSnapshot{chime.requestID, chime.occurrence.id(), State::saved, true, std::nullopt}));
    EXPECT_EQ(files_.snapshot(chime.occurrence).record->state, ChimeLedgerState::completed);
    EXPECT_EQ(owner_->failure(), std::nullopt);

    EXPECT_EQ(retireOutcome(chime), ok);
    EXPECT_TRUE(owner_->snapshots().empty());
    // The entry went with the first retirement, so retiring the same request again is refused like
    // an unknown one.
    EXPECT_EQ(retireOutcome(chime), notRetirable);
    // The slot is free for the next chime.
    EXPECT_EQ(requestOutcome(gridChime(1)), ok);
}

// Whoever owns the queue may let go of it after the owner: that last drop drains and joins the
// admission still queued, so no ledger write runs after the journal's owner has gone.
TEST_F(RollingChimeLedgerOwnerTest, theQueuesLastDropFinishesAnAdmissionTheOwnerLeftBehind) {
    // This test uses a queue and an owner of its own because it has to decide which of the two is
    // dropped first.
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    auto owner = std::make_shared<RollingChimeLedgerOwner>(files_.directory(), files_.identity(), chimeRunID,
                                                           ChimeObservationMode::offlineTest, 4, files_.limits(),
                                                           clock(), queue);
    owner->evidenceBegan(sampleOutput());
    const auto chime = gridChime(0);
    {
        QueueHold hold(queue);
        owner->request(chime);
        owner.reset();
        // The one remaining reference is the local variable. Had the queued job kept another, the
        // reset below would not be the last drop and would not wait for the admission.
        EXPECT_EQ(queue.use_count(), 1);  // the queued admission does not keep the queue
    }
    // Must follow the end of the hold, because this drop waits for the queued admission to finish.
    // The reserved record read next is the proof that it did.
    queue.reset();
    EXPECT_EQ(files_.snapshot(chime.occurrence).record->state, ChimeLedgerState::reserved);
}

// An owner that goes while its admission waits for a reader of the chime journal stops that
// wait: the queue's last drop ends (the admission failing with the busy code) while the reader
// still holds the journal, instead of waiting for it.
TEST_F(RollingChimeLedgerOwnerTest, anOwnerThatGoesStopsItsWorkersWaitForAReader) {
    files_.withLedger([](ChimeExecutionLedger&) {});  // creates the journal
    auto reader = SqliteConnection::open((files_.directory() / "events.sqlite").string(),
                                         SqliteConnection::Mode::readOnly);
    // A plain BEGIN takes no lock in SQLite until the first read. The count below is therefore
    // what makes this connection an active reader, and its transaction stays open until the
    // COMMIT.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 0);
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    auto owner = std::make_shared<RollingChimeLedgerOwner>(files_.directory(), files_.identity(), chimeRunID,
                                                           ChimeObservationMode::offlineTest, 4, files_.limits(),
                                                           clock(), queue);
    owner->evidenceBegan(sampleOutput());
    owner->request(gridChime(0));
    owner.reset();
    // The drop runs on another thread so that a drop that blocks can be timed and reported instead
    // of hanging the test.
    auto dropped = std::async(std::launch::async, [&queue] { queue.reset(); });
    // Must be read before the COMMIT. Once the reader lets go, a drop that had been waiting for it
    // could finish too, and the result would no longer tell the two apart.
    const bool ended = dropped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    reader.exec("COMMIT");
    // The lambda refers to the local queue variable, so the thread has to be done before the test
    // leaves this scope.
    dropped.wait();
    EXPECT_TRUE(ended) << "the queue's last drop waited for the reader";
    // The admission gave up without writing: the journal exists but holds no event.
    EXPECT_EQ(files_.storedEvents(), 0);
}

// Requests tried in order on an output rendered through 480000 (chime 0's fade start).
TEST_F(RollingChimeLedgerOwnerTest, requestsMustFitTheOutputTheWindowAndTheAnchor) {
    owner_->evidenceBegan(sampleOutput());
    deliver(480000);
    const auto first = gridChime(0);
    // Takes the request by value and returns the edited copy, so `first` stays intact for the rows
    // that reuse its occurrence and request ID.
    const auto change = [](ChimeAdmissionRequest request, const std::function<void(ChimeAdmissionRequest&)>& edit) {
        edit(request);
        return request;
    };
    // Starts 4 s after chime 0, so that a fade start at 672000 (the end of chime 0's resume fade)
    // puts its clip on chime 0's grid.
    const auto touching = [&](std::int64_t fadeStart, std::int64_t fadeOut) {
        // The clip starts at fade start plus fade-out. 672000 + 96000 and 671999 + 96001 both give
        // 768000, which is 4 s or 192000 frames after chime 0's clip at 576000. Both requests are
        // thus on the grid, and the second can only be refused for its one frame of overlap.
        return change(gridChime(2), [&](auto& r) {
            r.occurrence.startsAtSecond = 43204;
            r.occurrence.fadeOutFrames = fadeOut;
            r.span.fadeStartFrame = fadeStart;
        });
    };
    struct Row {
        const char* name;
        ChimeAdmissionRequest request;
        std::string outcome;
    };
    // The order matters. The rows before the anchor must leave no entry behind, the anchor row
    // fixes the grid, and the later rows are judged against that grid and the chimes accepted so
    // far. A row added or moved can change the outcome of those below it.
    const std::vector<Row> rows{
        {"fade start already rendered", change(first, [](auto& r) { r.span.fadeStartFrame = 479999; }), invalidRequest},
        {"another generation", change(first, [](auto& r) { r.span.generation = 2; }), invalidRequest},
        {"another epoch", change(first, [](auto& r) { r.span.epoch = UUID::random(); }), invalidRequest},
        {"another hotel", change(first, [](auto& r) { r.occurrence.hotelID = "hotel-2"; }),
         "ChimeLedgerError.invalidEvidence"},
        {"expected revision 32", change(first, [](auto& r) { r.expectedRevision = 32; }),
         "ChimeLedgerError.invalidEvidence"},
        {"fade start at the rendered frame: the anchor", first, ok},
        {"the same occurrence again", change(gridChime(1), [&](auto& r) { r.occurrence = first.occurrence; }),
         invalidRequest},
        {"the same request again", change(gridChime(1), [&](auto& r) { r.requestID = first.requestID; }),
         invalidRequest},
        {"a minute later, one frame off the grid", change(gridChime(1), [](auto& r) { r.span.fadeStartFrame += 1; }),
         invalidRequest},
        {"before the anchor", change(gridChime(1), [](auto& r) { r.occurrence.startsAtSecond = 43140; }),
         invalidRequest},
        {"overlapping the last chime by a frame", touching(671999, 96001), invalidRequest},
        {"starting where the last chime ends", touching(672000, 96000), ok},
        {"a minute later, exactly 2880000 frames after the anchor", gridChime(1), ok},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(requestOutcome(row.request), row.outcome) << row.name;
        // Lets an accepted admission finish before the next row. Otherwise that row would be
        // refused for the pending admission and not for the reason it names.
        settle();
    }
    // Three rows expect "ok", so three entries remain: refused requests take no slot and do not
    // fail the owner.
    EXPECT_EQ(owner_->snapshots().size(), 3u);
    EXPECT_EQ(owner_->failure(), std::nullopt);
}

// Uses a window of two slots, so that one withdrawn and one ready chime fill it and the next
// request is refused for capacity.
TEST_F(RollingChimeLedgerOwnerTest, terminalEntriesHoldTheirSlotUntilRetired) {
    owner_ = makeOwner(2);
    owner_->evidenceBegan(sampleOutput());
    const auto withdrawn = gridChime(0);
    {
        QueueHold hold(queue_);
        owner_->request(withdrawn);
        // Returns the number of entries withdrawn. The admission is still queued, so the entry is
        // already unknown with the reason "clockGap" while its reservation flag is false; the flag
        // turns true once the queue has run.
        EXPECT_EQ(owner_->withdrawReservationsForClockGap(), 1);
        EXPECT_EQ(*snapshotOf(withdrawn.requestID),
                  (RollingChimeSnapshot{withdrawn.requestID, withdrawn.occurrence.id(), State::unknown, false,
                                        "clockGap"}));
        // Its admission still runs.
        EXPECT_EQ(retireOutcome(withdrawn), notRetirable);
    }
    settle();
    // The reservation is collected but nothing is made of it.
    EXPECT_EQ(*snapshotOf(withdrawn.requestID),
              (RollingChimeSnapshot{withdrawn.requestID, withdrawn.occurrence.id(), State::unknown, true, "clockGap"}));
    const auto ready = gridChime(1);
    admit(ready);
    EXPECT_EQ(stateOf(ready), State::ready);
    EXPECT_EQ(retireOutcome(ready), notRetirable);
    EXPECT_EQ(outcomeOf([&] { owner_->retire(UUID::random()); }), notRetirable);
    EXPECT_EQ(requestOutcome(gridChime(2)), "RollingChimeFailure.capacity");
    // Retiring the withdrawn entry succeeds now that its admission has been collected, and that
    // frees the slot which lets the same request through on the next line.
    EXPECT_EQ(retireOutcome(withdrawn), ok);
    EXPECT_EQ(requestOutcome(gridChime(2)), ok);
    // A clock gap closes entries but is no fault of the owner, which goes on accepting requests.
    EXPECT_EQ(owner_->failure(), std::nullopt);
}

// Puts three chimes in different stages and withdraws twice. The first call takes the ready chime
// 0, the second only the ready chime 2, leaving the save of chime 1 to finish.
TEST_F(RollingChimeLedgerOwnerTest, clockGapWithdrawsOnlyOpenEntries) {
    owner_->evidenceBegan(sampleOutput());
    const auto gone = gridChime(0);
    admit(gone);
    EXPECT_EQ(owner_->withdrawReservationsForClockGap(), 1);
    const auto playing = gridChime(1);
    const auto record = admitAndTake(playing);
    const auto waiting = gridChime(2);
    admit(waiting);
    {
        // Keeps the save from finishing, so that the withdrawal meets an entry that is really in
        // the saving state.
        QueueHold hold(queue_);
        deliver(clipEnd(playing) + 1000, chimeEventsOf(record), clipEnd(playing));
        EXPECT_EQ(stateOf(playing), State::saving);
        // One saving, one ready and one already withdrawn: only the ready one goes.
        EXPECT_EQ(owner_->withdrawReservationsForClockGap(), 1);
        EXPECT_EQ(snapshotOf(waiting.requestID)->failure, "clockGap");
        EXPECT_EQ(stateOf(waiting), State::unknown);
    }
    settle();
    EXPECT_EQ(stateOf(gone), State::unknown);
    EXPECT_EQ(stateOf(playing), State::saved);
    EXPECT_EQ(stateOf(waiting), State::unknown);
    EXPECT_EQ(owner_->failure(), std::nullopt);
    // A withdrawn reservation is not handed out and its chime's fade passing is no fault.
    EXPECT_EQ(owner_->takeReservation(waiting.requestID), std::nullopt);
    // Renders and observes past the whole clip of the withdrawn chime. For a chime still ready
    // this would be an unclaimed reservation overtaken and would fail the owner.
    deliver(clipEnd(waiting) + 1000, {}, clipEnd(waiting));
    EXPECT_EQ(owner_->failure(), std::nullopt);
    // Withdrawal changes the owner's entry but not the journal, where the reservation stays as it
    // was written.
    EXPECT_EQ(files_.snapshot(waiting.occurrence).record->state, ChimeLedgerState::reserved);
}

// The calendar anchor may be dropped only when the window is empty and the output has been
// observed through the end of the last chime's resume fade. The three attempts fail first on the
// open entry, then on the observation, then succeed.
TEST_F(RollingChimeLedgerOwnerTest, anchorResetWaitsForAnEmptyWindowPastTheLastChime) {
    owner_->evidenceBegan(sampleOutput());
    const auto chime = gridChime(0);
    const auto record = admitAndTake(chime);
    EXPECT_EQ(outcomeOf([&] { owner_->resetCalendarAnchorAfterClockChange(); }), notAccepting);
    // Rendering has passed 672000 but observation stands at 650000, which is enough to save the
    // chime and not enough for the reset. It is the observed frame that counts, not the rendered
    // one.
    deliver(700000, chimeEventsOf(record), 650000);
    settle();
    owner_->retire(chime.requestID);
    // Observed through 650000; the chime's resume fade runs to 672000.
    EXPECT_EQ(outcomeOf([&] { owner_->resetCalendarAnchorAfterClockChange(); }), notAccepting);
    // Observation reaches 672000 exactly, which is 480000 plus the 192000 frames from fade start
    // to the end of the resume fade. The bound is inclusive.
    deliver(710000, {}, 672000);
    EXPECT_EQ(outcomeOf([&] { owner_->resetCalendarAnchorAfterClockChange(); }), ok);
    // Without an anchor a request off the old grid is admitted and anchors a new one.
    auto offGrid = gridChime(1);
    // One frame off the old grid: 3360001 instead of 480000 + 2880000 = 3360000. An earlier test
    // has the same shift refused while the anchor stands.
    offGrid.span.fadeStartFrame += 1;
    EXPECT_EQ(requestOutcome(offGrid), ok);
    settle();
    auto onNewGrid = gridChime(2);
    onNewGrid.span.fadeStartFrame += 1;
    // The new anchor lies one frame later, so the chime that fitted the old grid is now the one
    // refused, and the chime shifted by the same frame fits.
    EXPECT_EQ(requestOutcome(gridChime(2)), invalidRequest);
    EXPECT_EQ(requestOutcome(onNewGrid), ok);
}

// Every way an entry or the owner fails, each on an owner and day of its own. A row sets the
// scene for one chime (already admitted on the bound output) and names what the entry and the
// owner show afterwards.
TEST_F(RollingChimeLedgerOwnerTest, failureTexts) {
    // Calling value() throws when no reservation is handed out, so a scene that relies on a taken
    // chime stops there instead of going on without one.
    const auto take = [&](const ChimeAdmissionRequest& chime) {
        return owner_->takeReservation(chime.requestID).value();
    };
    struct Row {
        const char* name;
        bool admitFirst;  // the chime is admitted (and ready) before the scene
        std::function<void(ChimeAdmissionRequest&)> scene;
        // What is expected afterwards. An empty text means that no failure is recorded there, and
        // the two texts are independent: an entry may be unknown without a text while the owner
        // has one, and the owner may fail while the entry stays ready.
        std::optional<State> state;
        std::optional<std::string> entryText;
        std::optional<std::string> ownerText;
    };
    // 200 two-byte letters make 400 bytes, more than the owner keeps. The expected text has the
    // prefix and the first 128 letters, 256 bytes, with no letter split in the middle.
    const std::string longDetail = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "\xC3\xA9";  // é, two bytes each
        return text;
    }();
    std::string cutDetail = "commandRejected:";
    for (int i = 0; i < 128; ++i) cutDetail += "\xC3\xA9";
    const std::vector<Row> rows{
        {"admission failed", false,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             // Expects revision 1 of an occurrence that has no history in the journal, so the
             // admission is refused when it runs on the queue and not when it is requested.
             chime.expectedRevision = 1;
             owner_->request(chime);
             settle();
         },
         State::failed, "staleRevision", "staleRevision"},
        {"reservation arrived after its fade was rendered", false,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             {
                 // The hold fixes the order: the fade start is rendered before the admission can
                 // come back, so the reservation is too late when it is collected.
                 QueueHold hold(queue_);
                 owner_->request(chime);
                 deliver(chime.span.fadeStartFrame + 1);
             }
             settle();
         },
         State::unknown, "admissionOutlivedOutputOrDeadline", "admissionOutlivedOutputOrDeadline"},
        {"reservation arrived after the output ended", false,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             {
                 QueueHold hold(queue_);
                 owner_->request(chime);
                 owner_->evidenceRunEnded(AudioEvidenceRunEnd::finished);
             }
             settle();
         },
         State::unknown, "admissionOutlivedOutputOrDeadline", "admissionOutlivedOutputOrDeadline"},
        {"reservation never taken", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) { deliver(chime.span.fadeStartFrame + 1); },
         State::unknown, "unclaimedReservationOvertaken", "unclaimedReservationOvertaken"},
        {"reservation asked for after its fade start", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             // One millisecond past the fade start is too late. The next row asks at exactly the
             // fade start and still gets its reservation, so the limit is inclusive.
             now_->store(chime.occurrence.fadeStartsAt() + 0.001);
             EXPECT_EQ(owner_->takeReservation(chime.requestID), std::nullopt);
         },
         State::unknown, "reservationMissedBeforeCommand", "reservationMissedBeforeCommand"},
        {"reservation asked for at its fade start", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             now_->store(chime.occurrence.fadeStartsAt());
             take(chime);
         },
         State::observing, std::nullopt, std::nullopt},
        {"chime end observed without its events", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             take(chime);
             // Observation stops one frame short of the clip's end, where missing events are not
             // yet a failure. The next delivery reaches the end itself, and from there they are.
             deliver(clipEnd(chime) + 1000, {}, clipEnd(chime) - 1);
             EXPECT_EQ(owner_->failure(), std::nullopt);
             deliver(clipEnd(chime) + 2000, {}, clipEnd(chime));
         },
         State::unknown, "chimeBoundaryNotObserved", "chimeBoundaryNotObserved"},
        {"chime rendered a frame late", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             auto events = chimeEventsOf(take(chime));
             // Shifts the first event by a single frame, which is enough to break the match with
             // the reservation.
             events[0].frame += 1;
             deliver(clipEnd(chime) + 1000, events);
         },
         State::unknown, std::nullopt, "chimeEvidenceUnknown"},
        {"command refused", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             take(chime);
             owner_->commandRejected(chime.requestID, longDetail);
         },
         State::unknown, cutDetail, cutDetail},
        {"refusal of a chime never taken", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) { owner_->commandRejected(chime.requestID, "late"); },
         State::ready, std::nullopt, std::nullopt},
        {"refusal after the completion was saved", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             deliver(clipEnd(chime) + 1000, chimeEventsOf(take(chime)), clipEnd(chime));
             settle();
             // The saved entry keeps its state and gets no text, since its completion is already
             // in the journal. The contradiction is recorded on the owner alone.
             owner_->commandRejected(chime.requestID, "late");
         },
         State::saved, std::nullopt, "rejectionAfterCompletion"},
        {"completion save failed", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             // Declared outside the hold's scope so that the journal stays open while settle runs
             // the save. It closes when the scene returns, before the next row needs the journal.
             std::unique_ptr<EventJournal> held;
             {
                 // The save is queued behind the hold, which gives the test time to open the
                 // journal first. The save then finds it already open and fails.
                 QueueHold hold(queue_);
                 deliver(clipEnd(chime) + 1000, chimeEventsOf(take(chime)), clipEnd(chime));
                 held = files_.open();
             }
             settle();
         },
         State::failed, "alreadyOpen", "alreadyOpen"},
        {"a second output began", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) { owner_->evidenceBegan(sampleOutput(0, 2)); },
         State::unknown, std::nullopt, "unexpectedOutputBegin"},
        {"an update of another output", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             OutputScript other(sampleOutput(0, 2));
             owner_->evidenceUpdated(other.render(1000).update());
         },
         State::unknown, std::nullopt, "wrongOutput"},
        {"the end of another output", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             owner_->evidenceEnded(AudioEvidenceUpdate{.output = sampleOutput(7)}, AudioEvidenceOutputEnd::finished);
         },
         State::unknown, std::nullopt, "wrongOutputEnd"},
        {"a dropped batch", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             auto update = script_.render(1000).update();
             update.feed->snapshot.isComplete = false;
             owner_->evidenceUpdated(update);
         },
         // The bridge lost its proof too, but the owner's own finding came first.
         State::unknown, std::nullopt, "incompleteOrDiscontinuousFeed"},
        {"an observation beyond the rendered frames", true,
         [&]([[maybe_unused]] ChimeAdmissionRequest& chime) {
             auto update = script_.render(1000).update(1000);
             // The update itself is consistent at 1000 rendered frames; only its observation is
             // moved to 1001, one frame that has not been rendered.
             update.observation = script_.observationAt(1001);
             owner_->evidenceUpdated(update);
         },
         State::ready, std::nullopt, "invalidObservation"},
    };
    // The rows share one set of journal files, so each uses the next day to get an occurrence
    // without a history from the rows before.
    std::int64_t day = 20100;
    for (const auto& row : rows) {
        owner_ = makeOwner();
        script_ = OutputScript(sampleOutput());
        // Two rows move the clock to the fade start or beyond. Without this reset, the rows after
        // them would begin at that late time.
        now_->store(fade_ - 3600);
        owner_->evidenceBegan(sampleOutput());
        auto chime = gridChime(0, localDateOfDay(day++));
        if (row.admitFirst) admit(chime);
        row.scene(chime);
        // Collects results that have come back from the queue but are not yet applied, for scenes
        // that do not settle themselves.
        owner_->flush();
        const auto snapshot = snapshotOf(chime.requestID);
        ASSERT_TRUE(snapshot) << row.name;
        EXPECT_EQ(snapshot->state, row.state) << row.name;
        EXPECT_EQ(snapshot->failure, row.entryText) << row.name;
        EXPECT_EQ(owner_->failure(), row.ownerText) << row.name;
        // Finishes the work still queued for this row's owner before the next row puts another in
        // its place.
        drainQueue();
    }
}

// A failure closes the owner to new requests, hand-outs, withdrawals and anchor resets, while a
// chime already taken can still be proven, saved and retired.
TEST_F(RollingChimeLedgerOwnerTest, aFailedOwnerFinishesWhatIsUnderWayButTakesNothingNew) {
    owner_->evidenceBegan(sampleOutput());
    const auto playing = gridChime(0);
    const auto record = admitAndTake(playing);
    const auto waiting = gridChime(1);
    admit(waiting);
    // An observation beyond the rendered frames fails the owner.
    auto bad = script_.render(1000).update(1000);
    bad.observation = script_.observationAt(1001);
    owner_->evidenceUpdated(bad);
    EXPECT_EQ(owner_->failure(), "invalidObservation");

    EXPECT_EQ(owner_->takeReservation(waiting.requestID), std::nullopt);
    // The refused hand-out leaves the entry ready, unlike a reservation asked for too late, which
    // becomes unknown.
    EXPECT_EQ(stateOf(waiting), State::ready);
    EXPECT_EQ(requestOutcome(gridChime(2)), notAccepting);
    EXPECT_EQ(outcomeOf([&] { owner_->withdrawReservationsForClockGap(); }), notAccepting);
    EXPECT_EQ(outcomeOf([&] { owner_->resetCalendarAnchorAfterClockChange(); }), notAccepting);

    // The taken chime is still proven and saved; the untaken one is overtaken later on. The
    // first failure stays.
    deliver(clipEnd(waiting) + 1000, chimeEventsOf(record), clipEnd(playing));
    settle();
    EXPECT_EQ(stateOf(playing), State::saved);
    EXPECT_EQ(snapshotOf(waiting.requestID)->failure, "unclaimedReservationOvertaken");
    EXPECT_EQ(owner_->failure(), "invalidObservation");
    owner_->retire(playing.requestID);
    owner_->retire(waiting.requestID);
    EXPECT_TRUE(owner_->snapshots().empty());
}

// Compares two endings: one that comes while a chime is only being observed, which leaves it
// unknown, and one that comes after its save was queued, which lets the save finish.
TEST_F(RollingChimeLedgerOwnerTest, endingClosesEntriesButStartedSavesFinish) {
    owner_->evidenceBegan(sampleOutput());
    const auto chime = gridChime(0);
    const auto record = admitAndTake(chime);
    // Another chime's reservation arrives after the owner failed: abandoned on collection.
    const auto late = gridChime(1);
    {
        QueueHold hold(queue_);
        owner_->request(late);
        // Sent while the admission of the other chime is still held back, so its reservation comes
        // home to an owner that has already ended.
        owner_->evidenceBegan(sampleOutput(0, 2));  // ends the owner
    }
    // The end closed the taken chime's bridge before its save: unknown.
    settle();
    EXPECT_EQ(owner_->failure(), "unexpectedOutputBegin");
    EXPECT_EQ(stateOf(chime), State::unknown);
    EXPECT_EQ(snapshotOf(late.requestID)->failure, "admissionOutlivedOutputOrDeadline");
    // Abandoned entries leave no work behind, which is why both can be retired right away.
    EXPECT_TRUE(owner_->workersDrained());
    owner_->retire(chime.requestID);
    owner_->retire(late.requestID);
    (void)record;

    // A save that started before the end still finishes.
    owner_ = makeOwner();
    script_ = OutputScript(sampleOutput());
    owner_->evidenceBegan(sampleOutput());
    // The journal still holds the first half's reservations, so this chime gets a date of its own.
    const auto saving = gridChime(0, "2025-01-03");
    const auto savingRecord = admitAndTake(saving);
    {
        QueueHold hold(queue_);
        // The closing update carries both the events and the observation of the clip's end. It is
        // applied before the output is closed, so the save is queued and the entry is saving
        // rather than unknown.
        owner_->evidenceEnded(script_.render(clipEnd(saving) + 10, chimeEventsOf(savingRecord)).update(clipEnd(saving)),
                              AudioEvidenceOutputEnd::finished);
        EXPECT_EQ(stateOf(saving), State::saving);
        // The end of the run arrives while the save is still held back and must not cancel it.
        owner_->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    }
    settle();
    EXPECT_EQ(stateOf(saving), State::saved);
    EXPECT_EQ(owner_->failure(), std::nullopt);
    EXPECT_EQ(requestOutcome(gridChime(1, "2025-01-03")), notAccepting);
}

// The owner's other workers share its queue and journal parameters.
TEST_F(RollingChimeLedgerOwnerTest, dailyDecisionsRunOnTheOwnersQueue) {
    std::shared_ptr<DailyChimeDecision> decision;
    {
        QueueHold hold(queue_);
        // Needs no bound output. The decision comes back at once without an outcome, because the
        // work behind it waits on the held queue; draining the queue supplies it.
        decision = owner_->dailyDecision(occurrence_);
        EXPECT_EQ(decision->outcome(), std::nullopt);
    }
    drainQueue();
    EXPECT_EQ(decision->outcome(), DailyChimeDecision::Outcome(DailyChimeDecision::Future{0}));
    // A daily decision takes no slot in the rolling window.
    EXPECT_TRUE(owner_->snapshots().empty());
}

}  // namespace
}  // namespace sorvanti

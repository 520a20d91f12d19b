// How the bridge moves finished evidence into the journal: rows written for a scripted run,
// batches within the journal's limits, the save cycle's waits and its terminal failures.
#include <gtest/gtest.h>

#include <functional>

#include "Fixtures/HeldSleep.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiPlaybackLoggingTests/BridgeTestSupport.h"

namespace sorvanti {
namespace {

using namespace bridgetest;
using Step = testing::FakeJournalBackend::Step;
using State = PlaybackJournalSaveState;
using testing::eventually;

// The wall time of the script's origin, in milliseconds, as the rows of the journal record it.
constexpr std::int64_t baseMilliseconds = 1'700'000'000'000;

// Renders starts at consecutive frames (at most 64 per block) whose asset IDs are `assetLength`
// bytes long, and observes the output past all of them.
void renderAndHearStarts(PlaybackJournalBridge& bridge, OutputScript& script, int count, std::size_t assetLength) {
    // Each pass of the outer loop fills one block, so 100 starts become a block of 64 and a block
    // of 36. The 64 keeps a block within what the bridge accepts: 65 events in one batch are
    // refused as invalidFeed.
    for (int done = 0; done < count;) {
        std::vector<PCMTrackEvent> events;
        // Read before the block is rendered, so it is the block's first frame. The starts take the
        // frames from there on, which gives each a frame of its own and keeps them in ascending
        // order across blocks.
        const auto from = script.produced();
        for (int i = 0; i < 64 && done < count; ++i, ++done) {
            std::string asset = "song-" + std::to_string(done);
            // Pads but never cuts: with a length of 8, song-0 becomes song-0xx, and a name already
            // longer stays whole, so the names remain distinct.
            asset.resize(std::max(asset.size(), assetLength), 'x');
            events.push_back(track(PCMTrackEventKind::started, from + i, asset));
        }
        script.render(4800, std::move(events));
    }
    // A single update hands over all the blocks and a sample at their end. The starts lie before
    // that frame, so they are all ready when this returns.
    bridge.evidenceUpdated(script.update(script.produced()));
}

// A batch that does not come from the bridge, used to keep the writer busy. It carries the
// journal's own owner and has no frame or asset, since it stands for no track boundary.
JournalEvent foreignEvent() {
    return JournalEvent(numbered(1, 0xF0), owner, runID, JournalEventKind::diagnostic, JournalEvidence::systemState,
                        baseMilliseconds, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "held", std::nullopt,
                        std::nullopt);
}

// A bridge following output 1 over a journal of fake writers. Every gate is opened again before
// the journal goes, so that its destruction never waits on a shut one.
struct SaveRig {
    std::shared_ptr<testing::FakeJournalBackend> backend = testing::FakeJournalBackend::make();
    std::shared_ptr<AsyncEventJournal> journal;
    std::unique_ptr<PlaybackJournalBridge> bridge;
    OutputScript script{1, 1, 0};

    ~SaveRig() {
        // Releasing a gate that was never shut, or is already open, must do no harm here, because
        // most tests shut only one of them or none.
        for (const Step step : {Step::open, Step::append, Step::close}) backend->release(step);
        bridge.reset();
    }
    // Kept apart from construction so that a test can shut gates or script failures on the backend
    // first; the writer may start opening as soon as the journal exists. Until this is called,
    // journal and bridge are null and the other helpers must not be used.
    void start(JournalQueueLimits limits = roomyQueue(), JournalBusyWait::Sleep busySleep = nullptr) {
        journal = std::make_shared<AsyncEventJournal>(owner, limits, backend->factory(), SystemClock::shared(),
                                                      std::move(busySleep));
        bridge = std::make_unique<PlaybackJournalBridge>(owner, runID, 48000, journal, playerLimits());
        bridge->evidenceBegan(script.output());
    }
    bool accepting() const {
        // The writer opens on its own time, so its state is polled instead of being read once.
        return eventually([&] { return journal->snapshot().state == JournalWorkerState::accepting; });
    }
    // Has the journal write a batch of its own that stops at the append gate; false when the
    // journal never got there.
    bool holdWriter() {
        if (!accepting()) return false;
        // The gate must be shut before the submit, or the writer could run through the append
        // before it is held. The batch held here is append call 0, so the bridge's first batch
        // becomes call 1 in the tests that use this.
        backend->shut(Step::append);
        journal->submit({foreignEvent()});
        return backend->waitUntilReached(Step::append, 1);
    }
    void finishStarts(int count, std::size_t assetLength = 8) { renderAndHearStarts(*bridge, script, count, assetLength); }
    bool flushUntil(const std::function<bool(const PlaybackJournalBridgeSnapshot&)>& done) {
        // The qualified name is needed: inside the struct the plain one would find this member and
        // not the helper.
        return bridgetest::flushUntil(*bridge, done);
    }
    PlaybackJournalBridgeSnapshot snapshot() const { return bridge->snapshot(); }
};

// MARK: a run over a real journal

struct ExpectedRow {
    JournalEventKind kind;
    JournalLane lane;
    const char* asset;
    std::int64_t frame;
    std::optional<JournalTrackReason> reason;
    // The frame of the clock sample that proved the boundary, not the frame of the boundary
    // itself.
    std::int64_t observedThroughFrame;
    // The wall time of that same sample, so all boundaries proved by one sample share it.
    std::int64_t recordedAt;
    // The output's number, from which the test builds the expected epoch ID.
    std::uint8_t output;
};

// Two outputs as a player reports them: the first plays, pauses and resumes for a chime,
// replaces a track and is interrupted with one end still unheard; the second starts again.
void playRun(PlaybackJournalBridge& bridge) {
    using Kind = PCMTrackEventKind;
    const auto chime = PCMTrackEventReason::chime;
    OutputScript one(1, 1, 0);
    bridge.evidenceBegan(one.output());
    one.render(6000, {track(Kind::started, 0)});
    // The pause and the resume carry the chime as their reason. The chime's own two events travel
    // in the same block but lead to no rows of their own.
    one.render(6000, {track(Kind::paused, 7000, "song-1", PlaybackSource::a, chime),
                      track(Kind::resumed, 9000, "song-1", PlaybackSource::a, chime)},
               {{PCMChimeEventKind::started, "chime-1", "bell", 7000}, {PCMChimeEventKind::completed, "chime-1", "bell", 9000}});
    // Two blocks are produced up to 12000 but only 6000 is heard, so the start at 0 is proved
    // while the pause at 7000 and the resume at 9000 wait for the next sample.
    bridge.evidenceUpdated(one.update(6000));
    one.render(6000, {track(Kind::started, 12000, "song-3", PlaybackSource::b), track(Kind::ended, 15000),
                      track(Kind::started, 15000, "song-2")});
    // Proves the pause and the resume. The start at exactly 12000 is not proved yet: a sample has
    // to lie beyond a boundary, and so that row shows 24000 as its observed frame.
    bridge.evidenceUpdated(one.update(12000));
    one.render(6000, {track(Kind::interrupted, 20000, "song-2", PlaybackSource::a, PCMTrackEventReason::stop)});
    bridge.evidenceUpdated(one.update(24000));
    one.render(6000, {track(Kind::ended, 30000, "song-3", PlaybackSource::b)});
    // The update has no sample, so the end of song-3 at 30000 is never heard and is given up with
    // the output. It is the one discarded event counted below.
    bridge.evidenceEnded(one.update(), AudioEvidenceOutputEnd::interrupted);
    // The ended output's finished events are saved after its end.
    ASSERT_TRUE(flushUntil(bridge, settled));

    // Five blocks of 6000 went before, so the second output begins at frame 30000 in a new epoch
    // and generation.
    OutputScript two(2, 2, 30000);
    bridge.evidenceBegan(two.output());
    // The start at 30000 becomes ready in the same update that delivers it, since the sample at
    // 36000 lies beyond it.
    bridge.evidenceUpdated(two.render(6000, {track(Kind::started, 30000, "song-3", PlaybackSource::b)}).update(36000));
    // Finishes the bridge without ending the second output first; its start is already ready and
    // is still saved by the flushes that follow.
    bridge.evidenceRunEnded(AudioEvidenceRunEnd::finished);
    ASSERT_TRUE(flushUntil(bridge, [](const auto& s) { return s.saveState == State::finished; }));
    EXPECT_EQ(bridge.snapshot().evidence.discardedUnobservedEvents, 1u);
    EXPECT_TRUE(bridge.snapshot().issues.empty());
}

std::vector<StoredJournalEvent> storedRows(const std::filesystem::path& directory) {
    // Opens the directory for itself, so it is called only after runOnce has returned and its
    // bridge and journal are gone.
    EventJournal journal(directory, owner, JournalLimits(1000000, 1073741824, 2147483648, 0));
    return journal.read(0, 128, false);
}

TEST(PlaybackJournalBridgeRun, WritesEveryHeardBoundaryInOrderAndAReplayInsertsNothing) {
    testing::ScratchDirectory root;
    const auto directory = root / "journal";
    // Builds a new journal and bridge over the same directory each time, as a restarted player
    // would. The count is read from the snapshot before both are destroyed.
    const auto runOnce = [&] {
        auto journal = std::make_shared<AsyncEventJournal>(directory, owner, JournalLimits(1000000, 1073741824, 2147483648, 0),
                                                           roomyQueue());
        PlaybackJournalBridge bridge(owner, runID, 48000, journal, playerLimits());
        playRun(bridge);
        return bridge.snapshot().journal.savedBatches;
    };
    // A failed assertion inside playRun leaves only that function, so this check makes sure that
    // batches were in fact written before the rows are read.
    ASSERT_GT(runOnce(), 0u);
    const auto rows = storedRows(directory);

    using K = JournalEventKind;
    const auto chime = JournalTrackReason::chime;
    // The recorded time is the base plus the observed frame over 48000: frame 6000 gives 125 ms,
    // 12000 gives 250, 24000 gives 500 and 36000 gives 750. Of the nine track events the run
    // renders, eight are here; the unheard end of song-3 is absent.
    const ExpectedRow expected[] = {
        {K::trackStarted, JournalLane::a, "song-1", 0, std::nullopt, 6000, baseMilliseconds + 125, 1},
        {K::trackPaused, JournalLane::a, "song-1", 7000, chime, 12000, baseMilliseconds + 250, 1},
        {K::trackResumed, JournalLane::a, "song-1", 9000, chime, 12000, baseMilliseconds + 250, 1},
        {K::trackStarted, JournalLane::b, "song-3", 12000, std::nullopt, 24000, baseMilliseconds + 500, 1},
        {K::trackEnded, JournalLane::a, "song-1", 15000, std::nullopt, 24000, baseMilliseconds + 500, 1},
        {K::trackStarted, JournalLane::a, "song-2", 15000, std::nullopt, 24000, baseMilliseconds + 500, 1},
        {K::trackInterrupted, JournalLane::a, "song-2", 20000, JournalTrackReason::stop, 24000, baseMilliseconds + 500, 1},
        {K::trackStarted, JournalLane::b, "song-3", 30000, std::nullopt, 36000, baseMilliseconds + 750, 2},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const JournalEvent& event = rows[i].event;
        const ExpectedRow& row = expected[i];
        EXPECT_EQ(event.kind, row.kind);
        EXPECT_EQ(event.lane, row.lane);
        EXPECT_EQ(event.assetID, row.asset);
        EXPECT_EQ(event.frame, row.frame);
        EXPECT_EQ(event.trackReason, row.reason);
        EXPECT_EQ(event.observedThroughFrame, row.observedThroughFrame);
        EXPECT_EQ(event.recordedAtUnixMilliseconds, row.recordedAt);
        EXPECT_EQ(event.outputEpoch, numbered(row.output, 0xE0));
        EXPECT_EQ(event.evidence, JournalEvidence::observedOutput);
        EXPECT_EQ(event.detail, "time=output-observation; not acoustic onset");
        EXPECT_EQ(event.runID, runID);
        EXPECT_EQ(event.identity, owner);
    }

    // The same run again: the same event IDs reach the journal, which already holds them.
    ASSERT_GT(runOnce(), 0u);
    // Saved batches alone do not mean new rows: the second run was acknowledged like the first,
    // yet the table is unchanged.
    EXPECT_EQ(storedRows(directory), rows);
}

// MARK: batches

struct BatchCase {
    const char* name;
    JournalQueueLimits limits;
    int events;
    std::size_t assetLength;
};

TEST(PlaybackJournalBridgeBatches, FillEachBatchToTheJournalsLimitsAndKeepTheOrder) {
    // Each case meets a different limit first. With ten events to a batch, 25 events go out as 10,
    // 10 and 5; with the roomy queue the bridge's own 64 applies and 100 go out as 64 and 36.
    const BatchCase cases[] = {
        {"bodies adding up past the byte limit", JournalQueueLimits(256, 4096, 8192, 1.0), 40, 120},
        {"more events than the journal takes at once", JournalQueueLimits(256, 10, 16777216, 1.0), 25, 8},
        {"more events than one batch holds", roomyQueue(), 100, 8},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        rig.start(c.limits);
        ASSERT_TRUE(rig.accepting());
        rig.finishStarts(c.events, c.assetLength);
        ASSERT_TRUE(rig.flushUntil(settled));

        const auto calls = rig.backend->calls();
        // With a single batch the check on where batches are cut would never run.
        ASSERT_GT(calls.size(), 1u);
        // The smaller of the journal's limit and the bridge's own 64 events counts.
        const auto maximumEvents = std::min<std::int64_t>(c.limits.maximumEvents(), 64);
        std::vector<std::int64_t> frames;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(calls[i].bodies.has_value());
            std::int64_t bytes = 0;
            // The journal's byte limit applies to the encoded bodies, so their sizes are added up
            // here and not those of the events.
            for (const auto& body : *calls[i].bodies) bytes += static_cast<std::int64_t>(body.size());
            EXPECT_LE(static_cast<std::int64_t>(calls[i].events.size()), maximumEvents);
            EXPECT_LE(bytes, c.limits.maximumEncodedBytes());
            // A batch is cut only where the next event would break a limit.
            if (i + 1 < calls.size()) {
                // The first body of the following batch belongs to the event that was left out of
                // this one, so adding its size shows whether it would have fitted.
                const auto next = static_cast<std::int64_t>(calls[i + 1].bodies->front().size());
                EXPECT_TRUE(static_cast<std::int64_t>(calls[i].events.size()) == maximumEvents ||
                            bytes + next > c.limits.maximumEncodedBytes());
            }
            for (const auto& event : calls[i].events) frames.push_back(*event.frame);
        }
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.events));
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
        // The frames are sorted, so equal ones would be neighbours; finding none proves that no
        // event was sent twice. With the count above, none was lost either.
        EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end());
        EXPECT_EQ(rig.snapshot().evidence.acknowledgedSavedEvents, static_cast<std::uint64_t>(c.events));
    }
}

// MARK: the save cycle

TEST(PlaybackJournalBridgeSaving, WaitsForTheWriterThenWalksTheTicketThroughItsStates) {
    SaveRig rig;
    // Both gates are shut before the journal exists, so the writer stops while opening and later
    // at the append, and each state can be looked at without a race.
    rig.backend->shut(Step::open);
    rig.backend->shut(Step::append);
    rig.start();
    rig.finishStarts(3);
    rig.bridge->flush();
    auto snapshot = rig.snapshot();
    EXPECT_EQ(snapshot.saveState, State::waitingForWriter);
    // The batch is already built while the writer opens, but a ticket exists only after the
    // journal has taken the batch.
    EXPECT_EQ(snapshot.pendingSaveEvents, 3);
    EXPECT_FALSE(snapshot.hasSaveTicket);

    rig.backend->release(Step::open);
    ASSERT_TRUE(rig.accepting());
    rig.bridge->flush();
    EXPECT_TRUE(rig.snapshot().hasSaveTicket);
    ASSERT_TRUE(rig.backend->waitUntilReached(Step::append, 1));
    // The writer is inside the append now, so the state has moved on since the last flush by
    // reading the ticket alone.
    EXPECT_EQ(rig.snapshot().saveState, State::writing);
    rig.backend->release(Step::append);
    ASSERT_TRUE(eventually([&] { return rig.snapshot().saveState == State::awaitingAcknowledgement; }));
    // The write is done, but the events stay in the buffer until a flush takes the receipts.
    // Dropping them earlier would lose them if the receipts turned out to be invalid.
    EXPECT_EQ(rig.snapshot().evidence.readyEvents, 3);

    rig.bridge->flush();
    snapshot = rig.snapshot();
    EXPECT_EQ(snapshot.saveState, State::idle);
    EXPECT_TRUE(settled(snapshot));
    EXPECT_EQ(snapshot.evidence.acknowledgedSavedEvents, 3u);
    ASSERT_EQ(rig.backend->calls().size(), 1u);
    EXPECT_EQ(rig.backend->calls()[0].events.size(), 3u);
}

TEST(PlaybackJournalBridgeSaving, KeepsTheSameBatchWhileTheJournalIsFull) {
    SaveRig rig;
    // Room for one batch only, and the batch held at the append gate takes it, so the journal
    // cannot accept the bridge's batch.
    rig.start(JournalQueueLimits(1, 4096, 16777216, 1.0));
    ASSERT_TRUE(rig.holdWriter());

    rig.finishStarts(3);
    rig.bridge->flush();
    rig.finishStarts(2);  // ready meanwhile, but the waiting batch is not rebuilt
    rig.bridge->flush();
    const auto snapshot = rig.snapshot();
    EXPECT_EQ(snapshot.saveState, State::waitingForCapacity);
    EXPECT_EQ(snapshot.pendingSaveEvents, 3);
    EXPECT_FALSE(snapshot.hasSaveTicket);

    rig.backend->release(Step::append);
    ASSERT_TRUE(rig.flushUntil(settled));
    const auto calls = rig.backend->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Call 0 is the held batch. The three events that waited go out as they were, and the two that
    // became ready meanwhile form the batch after them.
    EXPECT_EQ(calls[1].events.size(), 3u);
    EXPECT_EQ(calls[2].events.size(), 2u);
}

// A reader holding the journal's database is shown as such while the journal waits for it, at
// its opening or at a batch; nothing fails, the batch stays the same, and saving goes on once
// the reader has let go.
TEST(PlaybackJournalBridgeSaving, ShowsAWaitForAReaderAndGoesOnSavingAfterIt) {
    for (const bool atOpen : {true, false}) {
        SCOPED_TRACE(atOpen ? "opening" : "writing");
        SaveRig rig;
        const auto busy = std::make_exception_ptr(JournalError::makeStorage(5));
        if (atOpen) {
            // This failure stays in place for further attempts until it is taken back below,
            // whereas the one for append applies to call 0 alone.
            rig.backend->failOpen(busy);
        } else {
            rig.backend->failAppend(0, busy);
        }
        // The journal's pause between attempts stays shut until the test releases it, which keeps
        // the busy wait in place long enough to inspect.
        const auto sleep = testing::HeldSleep::make(true);
        rig.start(roomyQueue(), sleep->function());
        if (!atOpen) {
            // Only the writing case can wait for this: a journal whose opening is refused does not
            // start accepting until the sleep is released.
            ASSERT_TRUE(rig.accepting());
        }
        rig.finishStarts(3);
        rig.bridge->flush();
        ASSERT_TRUE(sleep->waitForCalls(1));
        rig.finishStarts(2);
        rig.bridge->flush();
        auto snapshot = rig.snapshot();
        EXPECT_EQ(snapshot.saveState, State::waitingForReader);
        EXPECT_EQ(snapshot.pendingSaveEvents, 3);
        // At a refused append the journal has already taken the batch, so a ticket exists; at a
        // refused opening it has taken nothing yet.
        EXPECT_EQ(snapshot.hasSaveTicket, !atOpen);
        EXPECT_TRUE(snapshot.journal.busyWaitSeconds.has_value());
        EXPECT_EQ(snapshot.saveFailure, std::nullopt);

        // Has to come before the release, or the next attempt to open would be refused again and
        // busyRefusals would not be 1.
        if (atOpen) rig.backend->failOpen(nullptr);
        sleep->release();
        ASSERT_TRUE(rig.flushUntil(settled));
        snapshot = rig.snapshot();
        EXPECT_EQ(snapshot.saveState, State::idle);
        EXPECT_EQ(snapshot.evidence.acknowledgedSavedEvents, 5u);
        EXPECT_EQ(snapshot.journal.busyRefusals, 1u);
        EXPECT_TRUE(snapshot.issues.empty());
        std::vector<std::size_t> sizes;
        for (const auto& call : rig.backend->calls()) sizes.push_back(call.events.size());
        // The refused append is recorded as a call too. Its repeat carries the same three events,
        // which gives 3, 3 and 2; a refused opening never reached an append.
        EXPECT_EQ(sizes, atOpen ? std::vector<std::size_t>({3, 2}) : std::vector<std::size_t>({3, 3, 2}));
    }
}

struct FailureCase {
    const char* name;
    // Starts the rig itself, because some failures must be scripted before the writer opens. It
    // stops short of the failure being recorded, which the flushes of the test bring about.
    std::function<void(SaveRig&)> drive;
    PlaybackJournalSaveFailure expected;
    const char* text;
};

std::function<void(SaveRig&)> answering(std::vector<JournalReceipt> receipts) {
    return [receipts](SaveRig& rig) {
        // Answers the first append, which will hold two events, so valid receipts would be two
        // with distinct sequences above 0. Each list given in the table breaks one of these rules.
        rig.backend->answerAppend(0, receipts);
        rig.start();
        rig.finishStarts(2);
    };
}

std::function<void(SaveRig&)> finishedElsewhere(int events) {
    return [events](SaveRig& rig) {
        rig.start();
        ASSERT_TRUE(rig.accepting());
        // Finishes the journal behind the bridge's back. With no events the bridge has nothing to
        // submit and must still notice on a flush that its writer is gone.
        rig.journal->finish();
        if (events > 0) rig.finishStarts(events);
    };
}

const FailureCase failureCases[] = {
    {"a failed write",
     [](SaveRig& rig) {
         rig.backend->failAppend(0, std::make_exception_ptr(JournalError::makeStorage(10)));
         rig.start();
         rig.finishStarts(2);
     },
     PlaybackJournalSaveFailure::writer(JournalWriteFailure::storage(JournalError::makeStorage(10))),
     "writer(storage(storage(10)))"},
    {"a journal whose writer failed to open",
     [](SaveRig& rig) {
         rig.backend->failOpen(std::make_exception_ptr(JournalError(JournalError::Case::unsafePath)));
         rig.start();
         rig.finishStarts(2);
     },
     PlaybackJournalSaveFailure::writer(JournalWriteFailure::storage(JournalError(JournalError::Case::unsafePath))),
     "writer(storage(unsafePath))"},
    {"a batch the journal gave up",
     [](SaveRig& rig) {
         rig.start();
         ASSERT_TRUE(rig.holdWriter());
         rig.finishStarts(2);
         rig.bridge->flush();
         // Makes sure that the bridge's batch is in the queue before it is cancelled. It waits
         // behind the held one and so can be given up without having been written.
         ASSERT_EQ(rig.snapshot().saveState, State::queued);
         rig.journal->cancelPendingAndClose();
         // Lets the held batch finish; otherwise the writer would stay at the gate and the journal
         // could not close.
         rig.backend->release(Step::append);
     },
     PlaybackJournalSaveFailure::notWritten(JournalNotWrittenReason::cancelled), "notWritten(cancelled)"},
    {"fewer receipts than events", answering({{1, true}}), PlaybackJournalSaveFailure::invalidReceipt(), "invalidReceipt"},
    {"a receipt with sequence 0", answering({{0, true}, {1, true}}), PlaybackJournalSaveFailure::invalidReceipt(),
     "invalidReceipt"},
    {"a repeated sequence", answering({{5, true}, {5, false}}), PlaybackJournalSaveFailure::invalidReceipt(),
     "invalidReceipt"},
    {"a journal finished elsewhere, events to save", finishedElsewhere(2),
     PlaybackJournalSaveFailure::writerUnavailable(), "writerUnavailable"},
    {"a journal finished elsewhere, nothing to save", finishedElsewhere(0),
     PlaybackJournalSaveFailure::writerUnavailable(), "writerUnavailable"},
};

TEST(PlaybackJournalBridgeSaving, TheFirstSaveFailureEndsSavingAndFinishesTheJournal) {
    for (const FailureCase& c : failureCases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        c.drive(rig);
        ASSERT_TRUE(rig.flushUntil([](const auto& s) { return s.saveFailure.has_value(); }));
        auto snapshot = rig.snapshot();
        EXPECT_EQ(*snapshot.saveFailure, c.expected);
        EXPECT_EQ(snapshot.saveFailure->describe(), c.text);
        EXPECT_EQ(snapshot.saveState, State::failed);
        EXPECT_TRUE(eventually([&] {
            const auto state = rig.journal->snapshot().state;
            // A journal that could not open ends as failed, the others as closed; either way its
            // worker has stopped.
            return state == JournalWorkerState::closed || state == JournalWorkerState::failed;
        }));

        // Nothing is retried: later events stay in the buffer.
        const auto calls = rig.backend->calls().size();
        rig.finishStarts(1);
        // Two flushes, so that neither the first one after the failure nor a later one submits
        // anything.
        rig.bridge->flush();
        rig.bridge->flush();
        const auto after = rig.snapshot();
        EXPECT_EQ(rig.backend->calls().size(), calls);
        EXPECT_EQ(after.saveFailure, snapshot.saveFailure);
        EXPECT_EQ(after.pendingSaveEvents, snapshot.pendingSaveEvents);
        // The start added after the failure is ready and remains so, even in the case that had
        // nothing to save before.
        EXPECT_GT(after.evidence.readyEvents, 0);
    }
}

// A ticket the journal failed or gave up is shown failed with its failure from the moment it
// ends, before the next flush records it: no reader (the health record among them) sees a failed
// save without its failure. The bridge's batch waits behind one of the journal's own, held at
// the append gate, so that the test ends it at a moment of its choosing.
TEST(PlaybackJournalBridgeSaving, ASnapshotThatSaysFailedNamesTheFailureWithoutAFurtherFlush) {
    struct Case {
        const char* name;
        // Ends the queued ticket through the journal alone; it must not flush, since the point is
        // what a snapshot shows before that.
        std::function<void(SaveRig&)> end;
        PlaybackJournalSaveFailure expected;
    };
    const JournalError full(JournalError::Case::capacityReached);
    const Case cases[] = {
        {"a write that reached the journal's capacity",
         [&](SaveRig& rig) {
             // Call 0 is the held batch, so call 1 is the bridge's. The failure is set before the
             // gate opens, as the writer may reach the second append right after.
             rig.backend->failAppend(1, std::make_exception_ptr(full));
             rig.backend->release(Step::append);
         },
         PlaybackJournalSaveFailure::writer(JournalWriteFailure::storage(full))},
        {"a batch the journal gave up", [](SaveRig& rig) { rig.journal->cancelPendingAndClose(); },
         PlaybackJournalSaveFailure::notWritten(JournalNotWrittenReason::cancelled)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        rig.start();
        ASSERT_TRUE(rig.holdWriter());
        rig.finishStarts(2);
        rig.bridge->flush();
        ASSERT_EQ(rig.snapshot().saveState, State::queued);

        c.end(rig);
        // Waits on the journal's own counters and not on the bridge, so that nothing here can
        // flush. The sum covers both cases, one counted as failed and the other as not written.
        ASSERT_TRUE(eventually([&] {
            const auto journal = rig.journal->snapshot();
            return journal.failedBatches + journal.notWrittenBatches == 1;
        }));
        const auto snapshot = rig.snapshot();
        EXPECT_EQ(snapshot.saveState, State::failed);
        EXPECT_EQ(snapshot.saveFailure, c.expected);
        // The flush records the failure for good, and what it records must equal what the snapshot
        // had already shown.
        rig.bridge->flush();
        EXPECT_EQ(rig.snapshot().saveFailure, c.expected);
    }
}

TEST(PlaybackJournalBridgeSaving, FinishSavesWhatIsReadyAndIsFinishedOnlyOnceTheJournalClosed) {
    SaveRig rig;
    rig.start();
    ASSERT_TRUE(rig.accepting());
    rig.finishStarts(3);
    // produced() is read before the block is rendered, so the start falls on the block's first
    // frame, 4800. The update after it brings no sample, which leaves this event waiting when the
    // run ends.
    rig.script.render(4800, {track(PCMTrackEventKind::started, rig.script.produced(), "unheard")});
    rig.bridge->evidenceUpdated(rig.script.update());
    // Holds the journal between its last write and being closed, the span in which the bridge must
    // not call itself finished.
    rig.backend->shut(Step::close);

    rig.bridge->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    EXPECT_TRUE(rig.snapshot().finishing);
    ASSERT_TRUE(rig.flushUntil([](const auto& s) { return s.saveState == State::finishing; }));
    ASSERT_TRUE(rig.backend->waitUntilReached(Step::close, 1));
    // A further flush while the close is held must not move the state on.
    rig.bridge->flush();
    EXPECT_EQ(rig.snapshot().saveState, State::finishing);

    rig.backend->release(Step::close);
    ASSERT_TRUE(rig.flushUntil([](const auto& s) { return s.saveState == State::finished; }));
    const auto snapshot = rig.snapshot();
    EXPECT_EQ(snapshot.evidence.acknowledgedSavedEvents, 3u);
    // The unheard start is given up by the finish and not saved, so one batch of three events is
    // all that reaches the writer.
    EXPECT_EQ(snapshot.evidence.discardedUnobservedEvents, 1u);
    EXPECT_EQ(snapshot.journal.state, JournalWorkerState::closed);
    EXPECT_EQ(rig.backend->calls().size(), 1u);
    // A second finish records nothing.
    rig.bridge->finish();
    // Comes with a different end than the first and still changes nothing: the state stays
    // finished and no input counts as refused.
    rig.bridge->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    EXPECT_EQ(rig.snapshot().rejectedInputs, 0u);
    EXPECT_EQ(rig.snapshot().saveState, State::finished);
}

TEST(PlaybackJournalBridgeSaving, TextFormsReadBackExactly) {
    // Relies on failed being the last state and on the values running from 0 without gaps. A state
    // added after it would go untested unless this bound is moved; the same holds for closedInput
    // in the loop below.
    for (int i = 0; i <= static_cast<int>(State::failed); ++i) {
        const auto state = static_cast<State>(i);
        EXPECT_EQ(playbackJournalSaveStateFromText(toText(state)), state);
    }
    for (int i = 0; i <= static_cast<int>(PlaybackJournalIssue::closedInput); ++i) {
        const auto issue = static_cast<PlaybackJournalIssue>(i);
        EXPECT_EQ(playbackJournalIssueFromText(toText(issue)), issue);
    }
    // The round trips would still pass if a spelling changed in both directions at once, so a few
    // texts are pinned here.
    EXPECT_EQ(toText(State::awaitingAcknowledgement), "awaitingAcknowledgement");
    EXPECT_EQ(toText(State::waitingForReader), "waitingForReader");
    EXPECT_EQ(toText(PlaybackJournalIssue::evidenceCapacity), "evidenceCapacity");
    // Reading is exact: a different case or a trailing space gives no value rather than the
    // nearest match.
    EXPECT_EQ(playbackJournalSaveStateFromText("Finished"), std::nullopt);
    EXPECT_EQ(playbackJournalIssueFromText("staleFeed "), std::nullopt);
}

}  // namespace
}  // namespace sorvanti

/*
 * Tests the buffer that turns rendered track boundaries into journal events once the output is
 * known to have played them. An epoch is begun first, then batches of boundaries are staged in
 * sequence, and observations of the played frame move boundaries from waiting to ready. Ready
 * events can be read repeatedly and leave only when the caller acknowledges the leading ones as
 * saved. Space is reserved at staging, so capacity errors belong there and not to observation. A
 * refused call must leave the buffer as it was, which the tests check by comparing snapshots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "SorvantiJournal/PlaybackEvidenceBuffer.h"
#include "SorvantiJournalTests/EvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace evidencetest;
using journaltest::identity;
using journaltest::uuid;
using Case = PlaybackEvidenceError::Case;
using Kind = TrackBoundaryKind;

// The highest frame the buffer accepts, both as the origin of an epoch and as the end of a batch;
// one more is invalid input.
constexpr std::int64_t maximumFrame = PlaybackEvidenceBuffer::maximumFrame;

// Keeps the order of the events, which matters because an acknowledgement has to name them in the
// order in which they are ready.
std::vector<UUID> idsOf(const std::vector<JournalEvent>& events) {
    std::vector<UUID> ids;
    for (const auto& event : events) ids.push_back(event.id);
    return ids;
}

// A buffer at 48000 Hz with the player's limits and epoch A (generation 1) begun at frame 0.
class PlaybackEvidenceBufferTest : public ::testing::Test {
protected:
    // The limits are a parameter so that a derived fixture can run the same set-up with tighter
    // ones. The default value keeps the class default-constructible, as TEST_F requires.
    explicit PlaybackEvidenceBufferTest(PlaybackEvidenceLimits limits = playerLimits())
        : buffer_(identity(), runID, 48000, limits) {
        buffer_.beginEpoch(epochA, 1, 0);
    }
    // The default times suit tests that care only about frames. Uptime may stand still but not go
    // back, so once a test has passed a larger uptime it can no longer rely on the default of 10.
    void observe(std::int64_t frame, std::int64_t wall = 1700000000000, double uptime = 10) {
        buffer_.observe(epochA, 1, frame, wall, uptime);
    }
    // Expects `operation` to fail with `expected` and to leave the buffer as it was.
    void expectRefused(const std::function<void()>& operation, Case expected) {
        const auto before = buffer_.snapshot();
        // The ready events are compared besides the snapshot, because the snapshot shows only how
        // many there are. 64 is the largest number that can be asked for at once.
        const auto readyBefore = buffer_.ready(64);
        // The helper gives an empty optional when nothing was thrown, so an operation that wrongly
        // succeeds fails this comparison too.
        EXPECT_EQ(evidenceErrorOf(operation), expected);
        EXPECT_EQ(buffer_.snapshot(), before);
        EXPECT_EQ(buffer_.ready(64), readyBefore);
    }

    PlaybackEvidenceBuffer buffer_;
};

TEST(PlaybackEvidenceLimitsTest, ConstructionChecksIdentityThenRateAndLimits) {
    for (const std::int64_t rate : {44100, 48000}) {
        EXPECT_NO_THROW(PlaybackEvidenceBuffer(identity(), runID, rate, playerLimits()));
    }
    EXPECT_EQ(evidenceErrorOf([] { PlaybackEvidenceBuffer(identity(), runID, 44101, playerLimits()); }),
              Case::invalidInput);
    // Both the hotel ID and the rate are wrong here. Getting the JournalError for the identity,
    // and not the buffer's own error for the rate, shows that the identity is checked first.
    try {
        PlaybackEvidenceBuffer(JournalIdentity{"", "device-1"}, runID, 44101, playerLimits());
        ADD_FAILURE() << "built with an empty hotel ID";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::Case::invalidEvent);
    }

    struct Limits {
        std::int64_t events, bytes, epochs;
        bool valid;
    };
    // Bounds for events, bytes and epochs: 1 to 4096, 8192 to 16777216 and 1 to 256. Each refused
    // row has a single value just outside its range, with the other two valid.
    const std::vector<Limits> cases = {
        {4096, 8192, 256, true}, {1, 16777216, 1, true}, {0, 8192, 1, false},        {4097, 8192, 1, false},
        {1, 8191, 1, false},     {1, 16777217, 1, false}, {1, 8192, 0, false},       {1, 8192, 257, false},
    };
    for (const Limits& c : cases) {
        bool valid = true;
        try {
            PlaybackEvidenceLimits(c.events, c.bytes, c.epochs);
        } catch (const JournalError& error) {
            EXPECT_EQ(error, JournalError::Case::invalidLimits);
            valid = false;
        }
        EXPECT_EQ(valid, c.valid) << c.events << " " << c.bytes << " " << c.epochs;
    }
}

TEST(PlaybackEvidenceEpochTest, EpochsNeverBeginTwiceAndStayWithinTheirBounds) {
    // Room for three epochs in all, so the limit can be reached with a handful of calls.
    PlaybackEvidenceBuffer buffer(identity(), runID, 48000, PlaybackEvidenceLimits(16, 8192, 3));
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(epochA, 5, maximumFrame + 1); }), Case::invalidInput);
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(epochA, 5, -1); }), Case::invalidInput);
    // The same epoch and generation now succeed at the highest frame, so the two refused attempts
    // above used up neither the ID nor the generation.
    buffer.beginEpoch(epochA, 5, maximumFrame);
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(epochB, 6, 0); }), Case::epochAlreadyActive);
    buffer.endEpoch();
    // A new epoch needs a generation above the last one begun, so 5 after 5 is refused. The next
    // line shows the other half of the rule: an ID that was used before is refused even with the
    // higher generation 9. That attempt leaves no trace either, as generation 6 is accepted
    // afterwards.
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(epochB, 5, 0); }), Case::invalidGeneration);
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(epochA, 9, 0); }), Case::invalidGeneration);
    buffer.beginEpoch(epochB, 6, 0);
    buffer.endEpoch();
    const UUID third = uuid("00000010-0000-4000-8000-000000000010");
    buffer.beginEpoch(third, 7, 0);
    buffer.endEpoch();
    // The limit counts every epoch ever begun, ended or not.
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(uuid("00000011-0000-4000-8000-000000000011"), 8, 0); }),
              Case::epochLimit);
    // The epoch limit is already reached, yet the reused ID is reported as an invalid generation.
    // The check for reuse therefore comes before the count.
    EXPECT_EQ(evidenceErrorOf([&] { buffer.beginEpoch(third, 8, 0); }), Case::invalidGeneration);
}

TEST_F(PlaybackEvidenceBufferTest, BatchesFollowTheActiveEpochInSequenceFromItsOrigin) {
    // A separate buffer is needed because the fixture has already begun its epoch at frame 0,
    // while this test wants no epoch at first and then an origin of 1000.
    PlaybackEvidenceBuffer later(identity(), runID, 48000, playerLimits());
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(0, 0, 10)); }), Case::noActiveEpoch);
    later.beginEpoch(epochA, 1, 1000);
    // The first batch must have sequence number 0 and start exactly at the origin. Starting at
    // 1001 would leave frame 1000 uncovered, and number 1 would skip a batch.
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(0, 1001, 1010)); }), Case::outOfOrderBatch);
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(1, 1000, 1010)); }), Case::outOfOrderBatch);
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(0, 1000, 1010, {}, epochB)); }), Case::wrongEpoch);
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(0, 1000, 1010, {}, epochA, 2)); }), Case::wrongEpoch);
    EXPECT_TRUE(later.stage(batch(0, 1000, 1010)));
    EXPECT_TRUE(later.stage(batch(1, 1010, 1020)));
    // Only the last batch can be handed over again. Batch 0 is an exact repeat, but batch 1 has
    // followed it, so it now counts as out of order.
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(0, 1000, 1010)); }), Case::outOfOrderBatch);
    // A batch starts at the frame where the one before it ended. The end is 1020, so a start at
    // 1021 leaves a gap even though the sequence number 2 is right.
    EXPECT_EQ(evidenceErrorOf([&] { later.stage(batch(2, 1021, 1030)); }), Case::outOfOrderBatch);
    EXPECT_EQ(later.snapshot().producedThroughFrame, 1020);
}

// A producer may hand the last batch over again: the exact repeat is recognised, anything else
// under its sequence number is a conflict.
TEST_F(PlaybackEvidenceBufferTest, RepeatOfTheLastBatchChangesNothingAndAnAlteredOneConflicts) {
    // The return value separates the two accepted outcomes: true for a batch that was taken in,
    // false for a repeat that changed nothing.
    const auto first = batch(0, 0, 100, {boundary(Kind::started, 10)});
    EXPECT_TRUE(buffer_.stage(first));
    const auto staged = buffer_.snapshot();
    EXPECT_FALSE(buffer_.stage(first));
    EXPECT_EQ(buffer_.snapshot(), staged);
    auto more = first;
    more.boundaries.push_back(boundary(Kind::ended, 50));
    expectRefused([&] { buffer_.stage(more); }, Case::conflictingBatch);
    // This copy differs from the staged batch in the asset ID of its boundary; its sequence number
    // and frames are the same.
    auto otherReason = batch(0, 0, 100, {boundary(Kind::started, 10, "asset-2")});
    expectRefused([&] { buffer_.stage(otherReason); }, Case::conflictingBatch);

    // Recognition moves on with the sequence and also works for a batch without boundaries. There
    // the frames alone decide: an end at 201 instead of 200 is a conflict.
    EXPECT_TRUE(buffer_.stage(batch(1, 100, 200)));
    EXPECT_FALSE(buffer_.stage(batch(1, 100, 200)));
    expectRefused([&] { buffer_.stage(batch(1, 100, 201)); }, Case::conflictingBatch);
    EXPECT_EQ(buffer_.snapshot().producedThroughFrame, 200);
}

// Each rule of a batch and its boundaries, on a first batch covering frames 0 to 100.
TEST_F(PlaybackEvidenceBufferTest, BatchAndBoundaryRules) {
    const auto chime = JournalTrackReason::chime;
    const auto stop = JournalTrackReason::stop;
    std::vector<ProducedTrackBoundary> sixtyFour;
    std::vector<ProducedTrackBoundary> sixtyFive;
    // The boundaries have rising frames from 1 to 65 and different asset IDs, so both lists keep
    // the other rules and only the number of entries separates them.
    for (int i = 0; i < 65; ++i) {
        const auto item = boundary(Kind::ended, 1 + i, "asset-" + std::to_string(i));
        if (i < 64) sixtyFour.push_back(item);
        sixtyFive.push_back(item);
    }
    struct Rule {
        const char* name;
        ProducedBoundaryBatch batch;
        bool accepted;
    };
    // Starts and resumptions may not lie on the end frame, since their first frame would belong to
    // the next batch, and an end may not lie on the start frame. At one shared frame the ended
    // track has to be listed before the started one. Two boundaries with equal kind, frame, lane
    // and asset count as the same one even if their reasons differ. The negative start and the
    // highest sequence number are reported as invalid input, not as out of order, so these ranges
    // are checked before the sequence.
    const std::vector<Rule> rules = {
        {"started at the end frame", batch(0, 0, 100, {boundary(Kind::started, 100)}), false},
        {"resumed at the end frame", batch(0, 0, 100, {boundary(Kind::resumed, 100, "a", JournalLane::a, chime)}), false},
        {"ended at the start frame", batch(0, 0, 100, {boundary(Kind::ended, 0)}), false},
        {"interrupted at the start frame", batch(0, 0, 100, {boundary(Kind::interrupted, 0, "a", JournalLane::a, stop)}), true},
        {"paused at the start frame", batch(0, 0, 100, {boundary(Kind::paused, 0, "a", JournalLane::a, chime)}), true},
        {"ended at the end frame", batch(0, 0, 100, {boundary(Kind::ended, 100)}), true},
        {"ended then started at one frame", batch(0, 0, 100, {boundary(Kind::ended, 50), boundary(Kind::started, 50)}), true},
        {"started then ended at one frame", batch(0, 0, 100, {boundary(Kind::started, 50), boundary(Kind::ended, 50)}), false},
        {"resumed then paused at one frame",
         batch(0, 0, 100, {boundary(Kind::resumed, 50, "a", JournalLane::a, chime), boundary(Kind::paused, 50, "a", JournalLane::a, chime)}),
         false},
        {"paused without reason", batch(0, 0, 100, {boundary(Kind::paused, 5)}), false},
        {"paused for stop", batch(0, 0, 100, {boundary(Kind::paused, 5, "a", JournalLane::a, stop)}), false},
        {"started with a reason", batch(0, 0, 100, {boundary(Kind::started, 5, "a", JournalLane::a, chime)}), false},
        {"interrupted for a chime", batch(0, 0, 100, {boundary(Kind::interrupted, 5, "a", JournalLane::a, chime)}), false},
        {"frames going back", batch(0, 0, 100, {boundary(Kind::started, 20), boundary(Kind::ended, 10, "b")}), false},
        {"frame past the batch", batch(0, 0, 100, {boundary(Kind::ended, 101)}), false},
        {"one boundary twice", batch(0, 0, 100, {boundary(Kind::ended, 10), boundary(Kind::ended, 10)}), false},
        {"same boundary, other reason",
         batch(0, 0, 100, {boundary(Kind::interrupted, 10, "a", JournalLane::a, stop),
                           boundary(Kind::interrupted, 10, "a", JournalLane::a, JournalTrackReason::replacement)}),
         false},
        {"same frame, other lane", batch(0, 0, 100, {boundary(Kind::ended, 10), boundary(Kind::ended, 10, "asset-1", JournalLane::b)}), true},
        {"empty asset ID", batch(0, 0, 100, {boundary(Kind::ended, 10, "")}), false},
        {"control character in the asset ID", batch(0, 0, 100, {boundary(Kind::ended, 10, "a\nb")}), false},
        {"64 boundaries", batch(0, 0, 100, sixtyFour), true},
        {"65 boundaries", batch(0, 0, 100, sixtyFive), false},
        {"empty span", batch(0, 0, 0), false},
        {"negative start", batch(0, -10, 100), false},
        {"last sequence number", batch(std::numeric_limits<std::uint64_t>::max(), 0, 100), false},
        {"end past the frame bound", batch(0, 0, maximumFrame + 1), false},
        {"end at the frame bound", batch(0, 0, maximumFrame), true},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.name);
        // A new buffer for each rule keeps the rows independent. After an accepted batch 0, the
        // next row's batch 0 would be judged as a repeat of it instead of a first batch.
        PlaybackEvidenceBuffer buffer(identity(), runID, 48000, playerLimits());
        buffer.beginEpoch(epochA, 1, 0);
        const auto before = buffer.snapshot();
        const auto error = evidenceErrorOf([&] { EXPECT_TRUE(buffer.stage(rule.batch)); });
        EXPECT_EQ(error, rule.accepted ? std::nullopt : std::optional(Case::invalidInput));
        // A refusal must not leave part of the batch behind, such as boundaries listed before the
        // faulty one.
        if (!rule.accepted) {
            EXPECT_EQ(buffer.snapshot(), before);
        }
    }
}

// A boundary at the seam between two batches is rendered once; the next batch may not bring it
// again, while a different boundary at the same frame is fine.
TEST_F(PlaybackEvidenceBufferTest, BoundaryAtTheSeamIsNotRepeatedByTheNextBatch) {
    // An interruption may lie on the start frame as well as on the end frame of a batch, so frame
    // 100 is valid on both sides of the seam and only the repetition can be at fault.
    const auto interrupted = [](std::string asset, JournalLane lane) {
        return boundary(Kind::interrupted, 100, std::move(asset), lane, JournalTrackReason::stop);
    };
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 100, {interrupted("asset-1", JournalLane::a)})));
    expectRefused([&] { buffer_.stage(batch(1, 100, 200, {interrupted("asset-1", JournalLane::a)})); }, Case::invalidInput);
    // Changing either the asset or the lane is enough to make a different boundary. The refused
    // attempt did not use up sequence number 1, and three events wait in the end: one from the
    // first batch and two from this one.
    EXPECT_TRUE(buffer_.stage(batch(1, 100, 200, {interrupted("asset-2", JournalLane::a), interrupted("asset-1", JournalLane::b)})));
    EXPECT_EQ(buffer_.snapshot().waitingEvents, 3);
}

TEST_F(PlaybackEvidenceBufferTest, ABoundaryIsFinishedOnlyOnceTheOutputPlayedPastIt) {
    // The end and the start share frame 100 on purpose. An observation of 100 proves that the
    // ended track was played out, but the first frame of the new one is known to have been played
    // only at 101.
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 150,
                                    {boundary(Kind::interrupted, 0, "asset-0", JournalLane::a, JournalTrackReason::stop),
                                     boundary(Kind::ended, 100), boundary(Kind::started, 100, "asset-2")})));
    observe(0);  // nothing of the epoch has been played yet
    EXPECT_EQ(buffer_.snapshot().readyEvents, 0);
    observe(100, 1700000000100, 11);
    auto events = buffer_.ready(64);
    ASSERT_EQ(events.size(), 2u);  // the interruption and the end; the start needs frame 100 played
    const JournalEvent& ended = events[1];
    // The buffer assigns the ID, so the expected event borrows it and the comparison covers the
    // other fields. The event keeps the boundary's own frame, while the recorded time and the
    // observed-through frame come from the observation that finished it.
    EXPECT_EQ(ended, JournalEvent(ended.id, identity(), runID, JournalEventKind::trackEnded,
                                  JournalEvidence::observedOutput, 1700000000100, 100, epochA, JournalLane::a,
                                  "asset-1", "time=output-observation; not acoustic onset", 100, std::nullopt));
    EXPECT_EQ(events[0].trackReason, JournalTrackReason::stop);
    EXPECT_EQ(buffer_.snapshot().waitingEvents, 1);

    observe(100, 1700000000150, 11);  // the same frame again finishes nothing new
    // Reading does not take events out: the same two come back unchanged, with the time of the
    // earlier observation and not that of the repeated one.
    EXPECT_EQ(buffer_.ready(64), events);
    observe(101, 1700000000200, 12);
    events = buffer_.ready(64);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, JournalEventKind::trackStarted);
    EXPECT_EQ(events[2].observedThroughFrame, 101);
    EXPECT_EQ(events[2].recordedAtUnixMilliseconds, 1700000000200);
    EXPECT_EQ(events[1].recordedAtUnixMilliseconds, 1700000000100);  // finished events keep their time
    // What the buffer hands out must be ready for the journal without further work.
    for (const auto& event : events) EXPECT_NO_THROW(event.validate());
}

TEST_F(PlaybackEvidenceBufferTest, ObservationsStayWithinWhatWasProducedAndNeverGoBack) {
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 200)));
    // Sets the marks the refusals are measured against: 200 frames produced, 150 observed, uptime
    // 10.
    observe(150, 1700000000000, 10);
    struct Refusal {
        const char* name;
        UUID epoch;
        std::uint64_t generation;
        std::int64_t frame, wall;
        double uptime;
        Case error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row has one fault and is otherwise acceptable. For example, frame 201 is one past the
    // 200 produced, and the uptime of 9.5 comes with the unchanged frame 150, so only the clock
    // goes back. The row with NaN is needed because comparisons with NaN are false, so a plain
    // test for a smaller uptime would let it through.
    const std::vector<Refusal> refusals = {
        {"past the produced frames", epochA, 1, 201, 1700000000000, 11, Case::beyondProducedAudio},
        {"frame going back", epochA, 1, 149, 1700000000000, 11, Case::backwardsObservation},
        {"uptime going back", epochA, 1, 150, 1700000000000, 9.5, Case::backwardsObservation},
        {"wall time in 2100", epochA, 1, 160, 4102444800000, 11, Case::invalidInput},
        {"wall time before 1970", epochA, 1, 160, -1, 11, Case::invalidInput},
        {"uptime not a number", epochA, 1, 160, 1700000000000, nan, Case::invalidInput},
        {"negative uptime", epochA, 1, 160, 1700000000000, -1, Case::invalidInput},
        {"other epoch", epochB, 1, 160, 1700000000000, 11, Case::wrongEpoch},
        {"other generation", epochA, 2, 160, 1700000000000, 11, Case::wrongEpoch},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        expectRefused([&] { buffer_.observe(r.epoch, r.generation, r.frame, r.wall, r.uptime); }, r.error);
    }
    // Everything here sits on its upper bound and is accepted: the last produced frame and the
    // last millisecond before 2100. It also shows that the refusals above did not move the marks.
    buffer_.observe(epochA, 1, 200, 4102444799999, 11);
    EXPECT_EQ(buffer_.snapshot().observedThroughFrame, 200);
    EXPECT_EQ(buffer_.snapshot().observedUptime, 11);
}

TEST_F(PlaybackEvidenceBufferTest, ReadyEventsLeaveOnlyWhenTheLeadingOnesAreAcknowledged) {
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 100,
                                    {boundary(Kind::ended, 10), boundary(Kind::started, 10, "asset-2"),
                                     boundary(Kind::ended, 20, "asset-2"), boundary(Kind::started, 60, "asset-3"),
                                     boundary(Kind::ended, 90, "asset-3")})));
    // Frame 50 finishes the boundaries at 10, 10 and 20. Those at 60 and 90 stay waiting, which
    // gives three ready and two waiting events.
    observe(50);
    EXPECT_EQ(evidenceErrorOf([&] { buffer_.ready(0); }), Case::invalidInput);
    EXPECT_EQ(evidenceErrorOf([&] { buffer_.ready(65); }), Case::invalidInput);
    const auto three = buffer_.ready(64);
    ASSERT_EQ(three.size(), 3u);
    // A smaller request returns the front of the same list, so a caller can save in portions and
    // acknowledge exactly what it was given.
    EXPECT_EQ(buffer_.ready(2), std::vector(three.begin(), three.begin() + 2));
    EXPECT_EQ(buffer_.snapshot().waitingEvents, 2);

    const auto ids = idsOf(three);
    // An acknowledgement must be a non-empty run of ready IDs from the front. The lists break this
    // in turn: swapped order, one ID twice, nothing at all, the first one skipped, and a correct
    // run followed by an ID that is not ready.
    const std::vector<std::vector<UUID>> refused = {
        {ids[1], ids[0]}, {ids[0], ids[0]}, {}, {ids[1]}, {ids[0], ids[1], ids[2], uuid("00000000-0000-4000-8000-000000000001")},
    };
    for (const auto& list : refused) {
        expectRefused([&] { buffer_.acknowledgeSaved(list); }, Case::invalidAcknowledgement);
    }
    const auto reservedBefore = buffer_.snapshot().reservedBytes;
    buffer_.acknowledgeSaved(std::vector{ids[0], ids[1]});
    const auto snapshot = buffer_.snapshot();
    EXPECT_EQ(snapshot.acknowledgedSavedEvents, 2u);
    EXPECT_EQ(snapshot.readyEvents, 1);
    EXPECT_EQ(snapshot.waitingEvents, 2);
    // Acknowledging frees the reservations of the saved events, which makes room for later
    // batches.
    EXPECT_LT(snapshot.reservedBytes, reservedBefore);
    EXPECT_EQ(buffer_.ready(64), std::vector{three[2]});
}

TEST_F(PlaybackEvidenceBufferTest, LostSourceDropsWaitingEventsOnceAndKeepsFinishedOnes) {
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 100, {boundary(Kind::ended, 10), boundary(Kind::started, 40, "asset-2")})));
    observe(20);
    buffer_.markSourceIncomplete();
    // The second call must change nothing: the epoch is counted as incomplete once and the waiting
    // start at frame 40 is discarded once.
    buffer_.markSourceIncomplete();
    auto snapshot = buffer_.snapshot();
    EXPECT_EQ(snapshot.incompleteSourceEpochs, 1u);
    EXPECT_EQ(snapshot.discardedUnobservedEvents, 1u);
    EXPECT_EQ(snapshot.readyEvents, 1);
    EXPECT_EQ(snapshot.waitingEvents, 0);
    EXPECT_FALSE(snapshot.sourceComplete);
    // After the loss the epoch takes neither batches nor observations, though both calls would
    // otherwise be in order. Reading and acknowledging go on working, so the event that was
    // already finished can still be saved.
    expectRefused([&] { buffer_.stage(batch(1, 100, 200)); }, Case::sourceIncomplete);
    expectRefused([&] { observe(50); }, Case::sourceIncomplete);
    buffer_.acknowledgeSaved(idsOf(buffer_.ready(1)));
    // Zero shows that both reservations were released, that of the discarded event and that of the
    // acknowledged one. A leftover would shrink the capacity for good.
    EXPECT_EQ(buffer_.snapshot().reservedBytes, 0);
}

TEST_F(PlaybackEvidenceBufferTest, EndedEpochLeavesItsFinishedEventsToBeSaved) {
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 100, {boundary(Kind::ended, 10), boundary(Kind::started, 40, "asset-2")})));
    observe(20);
    // Ending an epoch discards the start at frame 40, which was not yet played, but this is a
    // regular end: the count of incomplete sources stays at zero, unlike after a lost source.
    buffer_.endEpoch();
    auto snapshot = buffer_.snapshot();
    EXPECT_EQ(snapshot.epoch, std::nullopt);
    EXPECT_EQ(snapshot.producedThroughFrame, std::nullopt);
    EXPECT_FALSE(snapshot.sourceComplete);
    EXPECT_EQ(snapshot.readyEvents, 1);
    EXPECT_EQ(snapshot.discardedUnobservedEvents, 1u);
    EXPECT_EQ(snapshot.incompleteSourceEpochs, 0u);
    EXPECT_EQ(evidenceErrorOf([&] { observe(30); }), Case::noActiveEpoch);
    // The next epoch may begin while an event of the former one is still unsaved. The finished
    // event stays ready, and the source counts as complete again.
    buffer_.beginEpoch(epochB, 2, 500);
    EXPECT_EQ(buffer_.ready(64).size(), 1u);
    EXPECT_TRUE(buffer_.snapshot().sourceComplete);
}

// Room is reserved at staging for the longest event a boundary can become, so observing never
// needs more; a batch that does not fit is refused whole.
class PlaybackEvidenceCapacityTest : public PlaybackEvidenceBufferTest {
protected:
    // Three events are few enough for two small batches to reach the limit, while 8192 bytes still
    // hold them.
    PlaybackEvidenceCapacityTest() : PlaybackEvidenceBufferTest(PlaybackEvidenceLimits(3, 8192, 4)) {}
};

TEST_F(PlaybackEvidenceCapacityTest, LimitsActAtStagingAndReservationsCoverTheRealEvents) {
    ASSERT_TRUE(buffer_.stage(batch(0, 0, 100, {boundary(Kind::ended, 10), boundary(Kind::started, 10, "asset-2")})));
    // Two events are held and two more would make four, over the limit of three. One of them would
    // have fitted, but the batch is not split.
    expectRefused([&] { buffer_.stage(batch(1, 100, 200, {boundary(Kind::ended, 150, "asset-2"), boundary(Kind::started, 150, "asset-3")})); },
                  Case::capacityReached);
    // The refused batch did not take sequence number 1, so a smaller batch can be staged under it
    // over the same frames.
    ASSERT_TRUE(buffer_.stage(batch(1, 100, 200, {boundary(Kind::ended, 150, "asset-2")})));
    observe(200);
    const auto events = buffer_.ready(64);
    ASSERT_EQ(events.size(), 3u);
    std::int64_t encoded = 0;
    for (const auto& event : events) encoded += event.encodedByteCount();
    // The sum of the real bodies may be smaller than the reservation but never larger, otherwise
    // the byte limit would not hold for what is actually handed out.
    EXPECT_LE(encoded, buffer_.snapshot().reservedBytes);

    // Bytes: long asset IDs fill 8192 reserved bytes before the event limit.
    PlaybackEvidenceBuffer bytes(identity(), runID, 48000, PlaybackEvidenceLimits(4096, 8192, 4));
    bytes.beginEpoch(epochA, 1, 0);
    std::uint64_t sequence = 0;
    std::optional<Case> refusal;
    // The bound of 100 ends the loop if the limit never acts; the check after it then fails
    // instead of the test running forever.
    while (!refusal && sequence < 100) {
        const auto from = static_cast<std::int64_t>(sequence) * 10;
        refusal = evidenceErrorOf([&] {
            // Each batch covers ten frames and joins the one before, with one end in the middle.
            // The ID is 121 or 122 bytes long and carries the number, so the events are large,
            // different and still within the allowed length.
            bytes.stage(batch(sequence, from, from + 10, {boundary(Kind::ended, from + 5, std::string(120, 'x') + std::to_string(sequence))}));
        });
        if (!refusal) ++sequence;
    }
    EXPECT_EQ(refusal, Case::capacityReached);
    // At least two batches must have fitted, which rules out that a single event was already too
    // large for the limit.
    EXPECT_GT(sequence, 1u);
    EXPECT_LE(bytes.snapshot().reservedBytes, 8192);
}

// At the frame bound and the last representable wall time the real event is the worst case it
// was sized for, byte for byte, whatever its kind, reason, asset ID (escapes included) and
// frame; and it is still a valid journal event.
TEST(PlaybackEvidenceFrameBoundTest, EventsAtTheFrameBoundFillTheirReservationExactly) {
    const auto stop = JournalTrackReason::stop;
    const auto chime = JournalTrackReason::chime;
    // The assets vary what affects the encoded length: 128 plain bytes, a quote and a backslash
    // that take two bytes each once escaped, and a two-byte é that is written as it is. The frames
    // lie within ten of the bound, inside the one batch staged below.
    const std::vector<ProducedTrackBoundary> boundaries = {
        boundary(Kind::ended, maximumFrame - 1, std::string(128, 'y')),
        boundary(Kind::started, maximumFrame - 9, "q\"uote\\back/slash"),
        boundary(Kind::interrupted, maximumFrame - 10, "caf\xC3\xA9", JournalLane::b, stop),
        boundary(Kind::interrupted, maximumFrame - 8, "r", JournalLane::b, JournalTrackReason::replacement),
        boundary(Kind::interrupted, maximumFrame - 7, "f", JournalLane::b, JournalTrackReason::readFailure),
        boundary(Kind::paused, maximumFrame - 6, "p", JournalLane::a, chime),
        boundary(Kind::resumed, maximumFrame - 5, "p", JournalLane::a, chime),
    };
    for (const auto& item : boundaries) {
        SCOPED_TRACE(std::string(toText(item.kind)) + " " + item.assetID);
        // One buffer for each boundary, so that the reserved bytes belong to a single event and
        // can be compared with its size directly.
        PlaybackEvidenceBuffer buffer(identity(), runID, 44100, PlaybackEvidenceLimits(16, 8192, 4));
        // A first batch has to start at the origin, so the epoch begins ten frames below the bound
        // to let a short batch end exactly on it.
        buffer.beginEpoch(epochA, 1, maximumFrame - 10);
        ASSERT_TRUE(buffer.stage(batch(0, maximumFrame - 10, maximumFrame, {item})));
        // Read before the observation, when the reservation still rests on the staged boundary
        // alone and the played frame and wall time are unknown.
        const auto reserved = buffer.snapshot().reservedBytes;
        buffer.observe(epochA, 1, maximumFrame, 4102444799999, 1e9);
        const auto events = buffer.ready(1);
        ASSERT_EQ(events.size(), 1u);
        // Equality is stricter than the capacity test: a reservation that is too small would break
        // the byte limit, and one that is too large would refuse batches that fit.
        EXPECT_EQ(events[0].encodedByteCount(), reserved);
        EXPECT_EQ(events[0].observedThroughFrame, maximumFrame);
    }
}

}  // namespace
}  // namespace sorvanti

/*
 * Tests the queue that carries render events from the PCM producer to its reader, first alone and
 * then behind a stepped producer. Each appended batch takes the next sequence number whether or
 * not it fits, so a reader can spot a loss from a gap in the numbers as well as from the counters.
 * Drains hand over what is queued and keep the loss record, while a restart begins a new
 * generation at sequence 0 and carries only the lifetime totals across.
 */
#include <gtest/gtest.h>

#include "PCMProducerTestSupport.h"

namespace sorvanti {
namespace {

using namespace testing;

// Builds a batch over the given frame range with the requested number of events, all placed at its
// first frame. `omitted` stands for events the mixer left out, which the feed counts as lost.
PCMRenderEventBatch batch(std::int64_t from, std::int64_t through, int tracks = 0, int chimes = 0, std::int64_t omitted = 0) {
    std::vector<PCMTrackEvent> events(static_cast<std::size_t>(tracks), PCMTrackEvent{PCMTrackEventKind::started, PlaybackSource::a, "t", from, {}});
    std::vector<PCMChimeEvent> chimeEvents(static_cast<std::size_t>(chimes), PCMChimeEvent{PCMChimeEventKind::started, "c", "ding", from});
    return PCMRenderEventBatch(from, through, std::move(events), std::move(chimeEvents), omitted);
}

std::vector<std::uint64_t> sequences(const PCMEventFeedDrain& drain) {
    std::vector<std::uint64_t> out;
    for (const AsyncPCMEventBatch& b : drain.batches) out.push_back(b.sequence);
    return out;
}

TEST(PCMEventFeed, AFullQueueDropsTheBatchAndLeavesAGapInTheSequence) {
    const UUID producer = UUID::random();
    PCMEventFeed feed(1, producer);
    feed.append(batch(0, 100, 1));
    feed.append(batch(100, 200, 2, 1, 1));  // dropped: 2 + 1 + 1 events lost
    PCMEventFeedSnapshot s = feed.snapshot();
    // The dropped batch still moves the produced frame to 200 and the next sequence to 2, so the
    // feed's position follows production, not what was queued.
    EXPECT_EQ(s, (PCMEventFeedSnapshot{producer, 0, 200, 2, false, 1, 1, 4, 1, 4, 0}));

    const PCMEventFeedDrain first = feed.drain();
    EXPECT_EQ(first.snapshot, s);  // taken before the queue was emptied
    EXPECT_EQ(sequences(first), std::vector<std::uint64_t>{0});
    EXPECT_EQ(first.batches[0].render, batch(0, 100, 1));
    feed.append(batch(200, 300));
    const PCMEventFeedDrain second = feed.drain();
    EXPECT_EQ(sequences(second), std::vector<std::uint64_t>{2});  // 1 is the dropped one
    // A drain resets neither the drop counters nor completeness.
    EXPECT_EQ(second.snapshot.droppedBatches, 1U);
    EXPECT_FALSE(second.snapshot.isComplete);
    EXPECT_EQ(feed.snapshot().queuedBatches, 0);
}

TEST(PCMEventFeed, WhatMakesAGenerationIncomplete) {
    struct Case {
        const char* name;
        PCMRenderEventBatch second;
        bool complete;
        std::uint64_t droppedEvents;
    };
    // The first batch ends at frame 100, so the second must start exactly there to count as
    // continuous. A gap or an overlap spoils completeness without adding to the lost events, as
    // nobody knows how many there were.
    const Case cases[] = {
        {"continuous batches", batch(100, 200, 3, 1), true, 0},
        {"events the mixer omitted", batch(100, 200, 1, 0, 3), false, 3},
        {"a frame gap", batch(150, 200, 1), false, 0},
        {"an overlap", batch(50, 200), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for eight batches keeps overflow out of this test, leaving the second batch as the
        // sole cause of incompleteness.
        PCMEventFeed feed(8, UUID::random());
        feed.append(batch(0, 100, 2));
        feed.append(c.second);
        const PCMEventFeedSnapshot s = feed.snapshot();
        EXPECT_EQ(s.isComplete, c.complete);
        EXPECT_EQ(s.droppedEvents, c.droppedEvents);
        EXPECT_EQ(s.droppedBatches, 0U);
        EXPECT_EQ(s.queuedBatches, 2);  // queued either way
        EXPECT_EQ(s.producedThroughFrame, 200);
    }
}

TEST(PCMEventFeed, ARestartKeepsTheLifeTimeTotals) {
    PCMEventFeed feed(1, UUID::random());
    feed.append(batch(0, 100, 1));
    feed.append(batch(100, 200, 1));  // dropped
    // The batch still queued here is thrown away and counted as discarded, not dropped, so its one
    // event does not raise the total of dropped events above 1.
    feed.restart(3, 4096);
    const PCMEventFeedSnapshot s = feed.snapshot();
    EXPECT_EQ(s.generation, 3U);
    EXPECT_EQ(s.producedThroughFrame, 4096);
    EXPECT_EQ(s.nextSequence, 0U);
    EXPECT_TRUE(s.isComplete);
    EXPECT_EQ(s.queuedBatches, 0);
    EXPECT_EQ(s.droppedBatches, 0U);
    EXPECT_EQ(s.droppedEvents, 0U);
    EXPECT_EQ(s.totalDroppedBatches, 1U);
    EXPECT_EQ(s.totalDroppedEvents, 1U);
    EXPECT_EQ(s.discardedBatches, 1U);
    // A batch starting at the restart frame gets sequence 0 under the new generation.
    feed.append(batch(4096, 5000));
    EXPECT_EQ(feed.drain().batches, (std::vector{AsyncPCMEventBatch{3, 0, batch(4096, 5000)}}));
}

// The producer's feed: one batch per produced block, per generation.
TEST(PCMEventFeed, TheProducerFeedsEveryBlockAndRestartsOnARewind) {
    // The chime covers frames 5000 to 5500, which lie wholly inside the second block, 4096 to
    // 8192.
    const std::vector<PCMPlaybackCommand> commands = {chimeAt("chime", 5000, 500)};
    std::unique_ptr<PCMPlaybackMixer> reference = playingMixer(commands);
    reference->render(4096);
    // Copied before the next render, after which the mixer reports the second block's events
    // instead.
    const PCMRenderEventBatch firstEvents = *reference->lastRenderEvents();
    reference->render(4096);
    const auto secondEvents = static_cast<std::uint64_t>(reference->lastRenderEvents()->events.size() +
                                                         reference->lastRenderEvents()->chimeEvents.size());
    ASSERT_GE(secondEvents, 2U);  // the chime starts and ends in the second block

    // Two blocks of audio fit but only one event batch, so the feed overflows while the producer
    // is still filling its buffer.
    SteppedProducer p(configuration(PlaybackExtent::continuous(), true, 2, 4096, 1), mixerFactory(commands));
    p.run();  // two blocks; the second block's batch finds the feed full
    const PCMEventFeedDrain first = p->drainRenderEvents(0);
    EXPECT_EQ(first.batches, (std::vector{AsyncPCMEventBatch{0, 0, firstEvents}}));
    EXPECT_EQ(first.snapshot.droppedBatches, 1U);
    EXPECT_EQ(first.snapshot.droppedEvents, secondEvents);
    EXPECT_FALSE(first.snapshot.isComplete);
    EXPECT_EQ(first.snapshot.nextSequence, 2U);
    EXPECT_EQ(first.snapshot.producedThroughFrame, 8192);

    // The first call finds the buffer full and just takes a block. That frees a place, so the
    // second call renders the third block before taking the second.
    p.next();
    p.next();  // the third block's batch is queued as number 2
    EXPECT_EQ(p->eventFeedStatistics().queuedBatches, 1);
    p->confirm(4096, 0);
    // Only the first block is confirmed, so the new generation resumes at frame 4096 and the third
    // block's undelivered batch is discarded.
    const std::uint64_t g = p->rewindToConfirmed(0, false);
    const PCMEventFeedSnapshot restarted = p->eventFeedStatistics();
    EXPECT_EQ(restarted.producerID, first.snapshot.producerID);
    EXPECT_EQ(restarted.generation, g);
    EXPECT_EQ(restarted.nextSequence, 0U);
    EXPECT_TRUE(restarted.isComplete);
    EXPECT_EQ(restarted.producedThroughFrame, 4096);
    EXPECT_EQ(restarted.totalDroppedBatches, 1U);
    EXPECT_EQ(restarted.totalDroppedEvents, secondEvents);
    EXPECT_EQ(restarted.discardedBatches, 1U);

    // Refilling the buffer renders two blocks again, and the second one's batch again finds the
    // feed full, which is why the drain below yields a single batch.
    p.run();
    EXPECT_THROW(p->drainRenderEvents(0), AsyncPCMFailure);
    EXPECT_EQ(p->eventFeedStatistics().queuedBatches, 1);  // a stale drain takes nothing
    const PCMEventFeedDrain replayed = p->drainRenderEvents(g);
    ASSERT_EQ(replayed.batches.size(), 1U);
    EXPECT_EQ(replayed.batches[0].generation, g);
    EXPECT_EQ(replayed.batches[0].sequence, 0U);
    EXPECT_EQ(replayed.batches[0].render.fromFrame, 4096);
}

}  // namespace
}  // namespace sorvanti

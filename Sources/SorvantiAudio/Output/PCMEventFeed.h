#pragma once

#include <cstdint>
#include <vector>

#include "SorvantiCore/PCMRenderEventBatch.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The render events of one produced block, numbered within the producer generation.
struct AsyncPCMEventBatch {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    PCMRenderEventBatch render;

    friend bool operator==(const AsyncPCMEventBatch&, const AsyncPCMEventBatch&) = default;
};

// The feed's state. `dropped...` count the current generation, `totalDropped...` the producer's
// life; `discardedBatches` counts queued batches thrown away by rewinds and cancellation.
struct PCMEventFeedSnapshot {
    UUID producerID;
    std::uint64_t generation = 0;
    std::int64_t producedThroughFrame = 0;
    std::uint64_t nextSequence = 0;
    bool isComplete = true;
    std::int64_t queuedBatches = 0;
    std::uint64_t droppedBatches = 0;
    std::uint64_t droppedEvents = 0;
    std::uint64_t totalDroppedBatches = 0;
    std::uint64_t totalDroppedEvents = 0;
    std::uint64_t discardedBatches = 0;

    friend bool operator==(const PCMEventFeedSnapshot&, const PCMEventFeedSnapshot&) = default;
};

struct PCMEventFeedDrain {
    PCMEventFeedSnapshot snapshot;
    std::vector<AsyncPCMEventBatch> batches;

    friend bool operator==(const PCMEventFeedDrain&, const PCMEventFeedDrain&) = default;
};

// A bounded queue of render-event batches for the evidence path. Appending never blocks or
// fails: a batch that finds the queue full is dropped and counted, and the feed reports itself
// incomplete for the rest of the generation, as it does for a frame gap between batches or
// events the mixer failed to record. A dropped batch still takes a sequence number, so a reader
// sees the gap. Counters saturate. A value owned by one producer and used under its lock.
class PCMEventFeed {
public:
    // `capacity` 1...64 is the producer's to check.
    PCMEventFeed(std::int64_t capacity, UUID producerID);

    void append(PCMRenderEventBatch batch);
    // The snapshot (taken first) and every queued batch; the queue is emptied, its storage kept.
    // Drop counters and completeness are not reset.
    PCMEventFeedDrain drain();
    // Throws the queued batches away, counting them as discarded.
    void discard();
    // A rewind: discards, then starts a complete sequence from 0 for `generation` at
    // `throughFrame`. Life-time totals and the discarded count carry over.
    void restart(std::uint64_t generation, std::int64_t throughFrame);
    PCMEventFeedSnapshot snapshot() const;

private:
    std::int64_t capacity_;
    std::vector<AsyncPCMEventBatch> batches_;
    // Everything but `queuedBatches`, which is the size of `batches_`.
    PCMEventFeedSnapshot state_;
};

}  // namespace sorvanti

#include "SorvantiAudio/Output/PCMEventFeed.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

std::uint64_t count(std::size_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace

PCMEventFeed::PCMEventFeed(std::int64_t capacity, UUID producerID) : capacity_(capacity) {
    state_.producerID = producerID;
    batches_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)));
}

void PCMEventFeed::append(PCMRenderEventBatch batch) {
    PCMEventFeedSnapshot& s = state_;
    if (batch.fromFrame != s.producedThroughFrame) s.isComplete = false;
    s.producedThroughFrame = batch.throughFrame;
    const std::uint64_t omitted = count(static_cast<std::size_t>(std::max<std::int64_t>(batch.omittedEvents, 0)));
    std::uint64_t lost = omitted;
    if (static_cast<std::int64_t>(batches_.size()) >= capacity_ ||
        s.nextSequence == std::numeric_limits<std::uint64_t>::max()) {
        s.isComplete = false;
        checked::saturatingIncrement(s.droppedBatches);
        checked::saturatingIncrement(s.totalDroppedBatches);
        lost = checked::saturatingAdd(checked::saturatingAdd(count(batch.events.size()), count(batch.chimeEvents.size())),
                                      omitted);
    } else {
        batches_.push_back(AsyncPCMEventBatch{s.generation, s.nextSequence, std::move(batch)});
    }
    if (lost > 0) {
        s.isComplete = false;
        s.droppedEvents = checked::saturatingAdd(s.droppedEvents, lost);
        s.totalDroppedEvents = checked::saturatingAdd(s.totalDroppedEvents, lost);
    }
    checked::saturatingIncrement(s.nextSequence);
}

PCMEventFeedDrain PCMEventFeed::drain() {
    PCMEventFeedDrain result{snapshot(), {}};
    result.batches.assign(std::make_move_iterator(batches_.begin()), std::make_move_iterator(batches_.end()));
    batches_.clear();
    return result;
}

void PCMEventFeed::discard() {
    state_.discardedBatches = checked::saturatingAdd(state_.discardedBatches, count(batches_.size()));
    batches_.clear();
}

void PCMEventFeed::restart(std::uint64_t generation, std::int64_t throughFrame) {
    discard();
    state_.generation = generation;
    state_.producedThroughFrame = throughFrame;
    state_.nextSequence = 0;
    state_.isComplete = true;
    state_.droppedBatches = 0;
    state_.droppedEvents = 0;
}

PCMEventFeedSnapshot PCMEventFeed::snapshot() const {
    PCMEventFeedSnapshot s = state_;
    s.queuedBatches = static_cast<std::int64_t>(batches_.size());
    return s;
}

}  // namespace sorvanti

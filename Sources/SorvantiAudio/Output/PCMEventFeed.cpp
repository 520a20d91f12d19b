#include "SorvantiAudio/Output/PCMEventFeed.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

std::uint64_t count(std::size_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace

PCMEventFeed::PCMEventFeed(std::int64_t capacity, UUID producerID) : capacity_(capacity), producerID_(producerID) {
    batches_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)));
}

void PCMEventFeed::append(PCMRenderEventBatch batch) {
    if (batch.fromFrame != through_) complete_ = false;
    through_ = batch.throughFrame;
    const std::uint64_t omitted = count(static_cast<std::size_t>(std::max<std::int64_t>(batch.omittedEvents, 0)));
    std::uint64_t lost = omitted;
    if (static_cast<std::int64_t>(batches_.size()) >= capacity_ || sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        complete_ = false;
        checked::saturatingIncrement(droppedBatches_);
        checked::saturatingIncrement(totalDroppedBatches_);
        lost = checked::saturatingAdd(checked::saturatingAdd(count(batch.events.size()), count(batch.chimeEvents.size())),
                                      omitted);
    } else {
        batches_.push_back(AsyncPCMEventBatch{generation_, sequence_, std::move(batch)});
    }
    if (lost > 0) {
        complete_ = false;
        droppedEvents_ = checked::saturatingAdd(droppedEvents_, lost);
        totalDroppedEvents_ = checked::saturatingAdd(totalDroppedEvents_, lost);
    }
    checked::saturatingIncrement(sequence_);
}

PCMEventFeedDrain PCMEventFeed::drain() {
    PCMEventFeedDrain result{snapshot(), {}};
    result.batches.assign(std::make_move_iterator(batches_.begin()), std::make_move_iterator(batches_.end()));
    batches_.clear();
    return result;
}

void PCMEventFeed::discard() {
    discarded_ = checked::saturatingAdd(discarded_, count(batches_.size()));
    batches_.clear();
}

void PCMEventFeed::restart(std::uint64_t generation, std::int64_t throughFrame) {
    discard();
    generation_ = generation;
    through_ = throughFrame;
    sequence_ = 0;
    complete_ = true;
    droppedBatches_ = 0;
    droppedEvents_ = 0;
}

PCMEventFeedSnapshot PCMEventFeed::snapshot() const {
    return PCMEventFeedSnapshot{producerID_,         generation_,          through_,
                                sequence_,           complete_,            static_cast<std::int64_t>(batches_.size()),
                                droppedBatches_,     droppedEvents_,       totalDroppedBatches_,
                                totalDroppedEvents_, discarded_};
}

}  // namespace sorvanti

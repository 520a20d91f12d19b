/*
 * Decides whether feed drains and clock observations continue an output from the position already
 * reached. The examine methods only judge, while commit and accept move the position, so a
 * rejected item leaves the cursor unchanged. An output must be bound first, because both
 * examinations read it. The produced frame is also the upper limit for observations, so a drain
 * has to be committed before observations of its frames can pass.
 */
#include "SorvantiPlaybackLogging/ChimeEvidenceCursor.h"

#include <cmath>
#include <limits>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

// 2100-01-01T00:00:00Z in milliseconds: the first wall time a journal record cannot carry.
constexpr double wallTimeLimitMilliseconds = 4102444800000.0;

bool validWallTime(WallInstant seconds) {
    // The product is tested, not the seconds, so a value that overflows when scaled is refused
    // along with NaN and infinity. Zero passes; 4102444800 seconds gives exactly the limit and
    // fails.
    const double milliseconds = seconds * 1000;
    return std::isfinite(milliseconds) && milliseconds >= 0 && milliseconds < wallTimeLimitMilliseconds;
}

bool validNativeReading(const NativeAudioEvidenceReading& reading, const PlaybackClockObservation& observation,
                        const AudioEvidenceOutput& output) {
    if (reading.programThroughFrame < 0) return false;
    // The reading counts frames from the output's origin. With an origin of 1000 and a reading
    // through frame 500, the observation must stand at 1500 and the native clock at 500 or later.
    // A sum that overflows gives no frame and is refused.
    const auto frame = checked::add(output.originFrame, reading.programThroughFrame);
    const PlaybackClockObservation& native = reading.nativeClock.observation;
    return frame && *frame == observation.frame() && native.frame() >= reading.programThroughFrame &&
           native.outputEpoch() == observation.outputEpoch() && native.wallTime() == observation.wallTime() &&
           native.uptime() == observation.uptime();
}

}  // namespace

void ChimeEvidenceCursor::bind(const AudioEvidenceOutput& output, std::int64_t produced, std::uint64_t sequence,
                               std::int64_t observed, std::optional<double> observedUptime) {
    // All five values are replaced together, so nothing from an earlier output remains. Without an
    // observed uptime, the next observation has no earlier one to be compared with.
    output_ = output;
    produced_ = produced;
    sequence_ = sequence;
    observed_ = observed;
    observedUptime_ = observedUptime;
}

std::variant<ChimeFeedFault, ChimeEvidenceCursor::FeedAdvance> ChimeEvidenceCursor::examineFeed(
    const std::optional<PCMEventFeedDrain>& feed) const {
    if (!feed) return ChimeFeedFault::missingFeed;
    const PCMEventFeedSnapshot& snapshot = feed->snapshot;
    if (snapshot.producerID != output_->producerID || snapshot.generation != output_->generation) {
        return ChimeFeedFault::invalidFeed;
    }
    // Loss is tested before the order and size rules, so a drain with lost events is reported as
    // incomplete and not as invalid.
    if (!snapshot.isComplete) return ChimeFeedFault::incompleteFeed;
    for (const AsyncPCMEventBatch& batch : feed->batches) {
        if (batch.render.omittedEvents != 0) return ChimeFeedFault::incompleteFeed;
    }
    if (feed->batches.size() > maximumBatches ||
        static_cast<std::int64_t>(feed->batches.size()) != snapshot.queuedBatches) {
        return ChimeFeedFault::invalidFeed;
    }
    // The walk advances a local copy, so a fault in a later batch leaves the cursor's own position
    // untouched.
    FeedAdvance next{produced_, sequence_};
    for (const AsyncPCMEventBatch& batch : feed->batches) {
        const PCMRenderEventBatch& render = batch.render;
        // Each batch must start where the last one ended and cover at least one frame. From
        // position 4800, batches 4800 to 9600 and 9600 to 14400 pass, but a second one starting at
        // 9599 or 9601 fails. The highest sequence number is refused because the increment below
        // would wrap to 0.
        if (batch.generation != snapshot.generation || batch.sequence != next.sequence ||
            next.sequence == std::numeric_limits<std::uint64_t>::max() || render.fromFrame != next.produced ||
            render.fromFrame >= render.throughFrame ||
            render.events.size() + render.chimeEvents.size() > maximumBatchEvents) {
            return ChimeFeedFault::invalidFeed;
        }
        next.produced = render.throughFrame;
        ++next.sequence;
    }
    // Catches a missing tail: if the batches end at 14400 but the snapshot claims 19200, the drain
    // fails. With no batches, the snapshot must stand exactly at the current position.
    if (snapshot.producedThroughFrame != next.produced || snapshot.nextSequence != next.sequence) {
        return ChimeFeedFault::invalidFeed;
    }
    return next;
}

void ChimeEvidenceCursor::commit(const FeedAdvance& advance) {
    // Nothing is checked here, so the advance must come from examineFeed at the current position;
    // an older one would move the cursor back.
    produced_ = advance.produced;
    sequence_ = advance.sequence;
}

std::optional<ChimeObservationFault> ChimeEvidenceCursor::examineObservation(const AudioEvidenceUpdate& update,
                                                                             ChimeObservationMode mode) const {
    const PlaybackClockObservation& observation = *update.observation;
    const double uptime = observation.uptime();
    // A repeated frame or uptime passes, and only a step back is refused. A frame beyond produced_
    // fails because the feed has not been checked that far.
    if (observation.outputEpoch() != output_->epoch || observation.frame() < observed_ ||
        observation.frame() > produced_ || !std::isfinite(uptime) || uptime < 0 ||
        (observedUptime_ && *observedUptime_ > uptime) || !validWallTime(observation.wallTime())) {
        return ChimeObservationFault::invalidObservation;
    }
    if (mode == ChimeObservationMode::offlineTest) {
        // A native reading is refused here even if it would agree with the observation.
        if (update.nativeReading) return ChimeObservationFault::invalidObservation;
        return std::nullopt;
    }
    if (!update.nativeReading) return ChimeObservationFault::missingNativeReading;
    if (!validNativeReading(*update.nativeReading, observation, *output_)) {
        return ChimeObservationFault::invalidObservation;
    }
    return std::nullopt;
}

void ChimeEvidenceCursor::accept(const PlaybackClockObservation& observation) {
    // These become the lower bounds for the next observation, so call this only when
    // examineObservation has found no fault.
    observed_ = observation.frame();
    observedUptime_ = observation.uptime();
}

}  // namespace sorvanti

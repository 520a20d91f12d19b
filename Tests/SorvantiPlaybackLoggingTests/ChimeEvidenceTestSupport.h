#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiPlaybackLogging/ChimePlaybackEvidenceBridge.h"
#include "SorvantiPlaybackLoggingTests/ChimeWorkerTestSupport.h"

// Scripted outputs and reservations shared by the chime evidence tests.
namespace sorvanti::chimetest {

inline const UUID scriptProducer = *UUID::parse("0A0A0A0A-0000-4000-8000-000000000001");

// The output the sample span lies on (producer scriptProducer, sampleSpan()'s epoch).
inline AudioEvidenceOutput sampleOutput(std::int64_t originFrame = 0, std::uint64_t generation = 1) {
    return AudioEvidenceOutput{scriptProducer, sampleSpan().epoch, generation, originFrame};
}

// A chime event of the command `requestID` (its id is the upper-case text) for the asset.
inline PCMChimeEvent chimeEvent(PCMChimeEventKind kind, const UUID& requestID, const std::string& assetID,
                                std::int64_t frame) {
    return PCMChimeEvent{kind, requestID.uppercaseString(), assetID, frame};
}

// The two events a reservation's chime shows when rendered where it belongs.
inline std::vector<PCMChimeEvent> chimeEventsOf(const ChimeLedgerRecord& reservation) {
    const ChimeOccurrence& occurrence = reservation.occurrence;
    const std::int64_t first = reservation.span->fadeStartFrame + occurrence.fadeOutFrames;
    return {chimeEvent(PCMChimeEventKind::started, reservation.requestID, occurrence.pcmSHA256, first),
            chimeEvent(PCMChimeEventKind::completed, reservation.requestID, occurrence.pcmSHA256,
                       first + occurrence.clipFrames)};
}

// What one output shows, as the evidence path would deliver it: render-event batches queued by
// the producer since the last drain, and clock observations whose wall time and uptime follow the
// output's frames at 48000 per second.
class OutputScript {
public:
    explicit OutputScript(AudioEvidenceOutput output, WallInstant wallAtOrigin = 1735700000)
        : output_(output), wallAtOrigin_(wallAtOrigin), produced_(output.originFrame) {}

    const AudioEvidenceOutput& output() const { return output_; }
    std::int64_t produced() const { return produced_; }

    // One batch from the produced frame through `through`, with the chime events given.
    OutputScript& render(std::int64_t through, std::vector<PCMChimeEvent> chimes = {}) {
        pending_.push_back({output_.generation, sequence_++, PCMRenderEventBatch(produced_, through, {}, std::move(chimes))});
        produced_ = through;
        return *this;
    }

    // The batches rendered since the last drain, with a matching snapshot.
    PCMEventFeedDrain drain() {
        PCMEventFeedSnapshot snapshot{.producerID = output_.producerID,
                                      .generation = output_.generation,
                                      .producedThroughFrame = produced_,
                                      .nextSequence = sequence_,
                                      .queuedBatches = static_cast<std::int64_t>(pending_.size())};
        return PCMEventFeedDrain{snapshot, std::exchange(pending_, {})};
    }

    PlaybackClockObservation observationAt(std::int64_t frame) const {
        const double seconds = static_cast<double>(frame - output_.originFrame) / 48000;
        return PlaybackClockObservation(wallAtOrigin_ + seconds, 100 + seconds, frame, output_.epoch);
    }

    NativeAudioEvidenceReading nativeReadingAt(std::int64_t frame) const {
        const PlaybackClockObservation observation = observationAt(frame);
        return NativeAudioEvidenceReading{
            NativeAudioClockReading{observation, observation.wallTime(), 1000, 0.001, 0.01, std::nullopt},
            frame - output_.originFrame};
    }

    // An update with the pending drain; observed at `observedFrame` when one is given, with a
    // native reading when asked.
    AudioEvidenceUpdate update(std::optional<std::int64_t> observedFrame = std::nullopt, bool native = false) {
        AudioEvidenceUpdate update{.output = output_, .feed = drain()};
        if (observedFrame) {
            update.observation = observationAt(*observedFrame);
            if (native) update.nativeReading = nativeReadingAt(*observedFrame);
            update.clockStatus = AudioEvidenceClockStatus::observed;
        }
        return update;
    }

private:
    AudioEvidenceOutput output_;
    WallInstant wallAtOrigin_;
    std::int64_t produced_;
    std::uint64_t sequence_ = 0;
    std::vector<AsyncPCMEventBatch> pending_;
};

// Holds an existing serial queue from now on: a task queued now waits until release(), so work
// queued later stays pending. Released on destruction at the latest.
class QueueHold {
public:
    explicit QueueHold(const std::shared_ptr<SerialQueue>& queue) {
        queue->async([released = released_.get_future().share()] { released.wait(); });
    }
    ~QueueHold() { release(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;
    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

// The chime worker fixture with a reserved sample occurrence: registered and reserved by
// firstRequestID on sampleSpan() (fade start 480000, clip 576000 ..< 624000, generation 1).
class ChimeEvidenceTest : public ChimeWorkerTest {
protected:
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");

    ChimeLedgerRecord reserved(const ChimeOccurrence& occurrence) const {
        reach(ChimeLedgerState::reserved, occurrence);
        return *files_.snapshot(occurrence).record;
    }
    ChimeLedgerRecord reserved() const { return reserved(occurrence_); }

    std::unique_ptr<ChimePlaybackEvidenceBridge> bridgeFor(const ChimeLedgerRecord& record,
                                                           ChimeObservationMode mode = ChimeObservationMode::offlineTest) {
        return std::make_unique<ChimePlaybackEvidenceBridge>(record, mode, files_.directory(), files_.identity(),
                                                             chimeRunID, files_.limits(), queue_);
    }
    void drainQueue() { queue_->sync([] {}); }
};

}  // namespace sorvanti::chimetest

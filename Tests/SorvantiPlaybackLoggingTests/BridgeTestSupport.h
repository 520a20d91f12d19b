#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures/FakeJournalWriter.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"

// Builders shared by the playback journal bridge tests.
namespace sorvanti::bridgetest {

inline const JournalIdentity owner{"hotel-1", "device-1"};
inline const UUID runID = *UUID::parse("11111111-2222-4333-8444-555555555555");
// The wall time of output frame 0 in every script, seconds since 1970.
constexpr double baseWallTime = 1'700'000'000.0;

inline UUID numbered(std::uint8_t n, std::uint8_t kind) {
    return UUID(UUID::Bytes{kind, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n});
}

inline PCMTrackEvent track(PCMTrackEventKind kind, std::int64_t frame, std::string asset = "song-1",
                           PlaybackSource source = PlaybackSource::a,
                           std::optional<PCMTrackEventReason> reason = std::nullopt) {
    return PCMTrackEvent{kind, source, std::move(asset), frame, reason};
}

inline JournalQueueLimits roomyQueue() { return JournalQueueLimits(256, 4096, 16777216, 1.0); }
inline PlaybackEvidenceLimits playerLimits() { return PlaybackEvidenceLimits(1024, 2097152, 256); }

// One output as the audio player reports it: its render batches abut from the origin and are
// numbered from 0; drains hand out what was rendered since the previous drain; clock samples
// put frame f at baseWallTime + f / 48000 s and uptime 100 + f / 48000 s.
class OutputScript {
public:
    OutputScript(std::uint8_t number, std::uint64_t generation, std::int64_t origin)
        : output_{numbered(number, 0xB0), numbered(number, 0xE0), generation, origin}, produced_(origin) {}

    const AudioEvidenceOutput& output() const { return output_; }
    std::int64_t produced() const { return produced_; }

    // Renders the next block of `frames` frames with these track events.
    OutputScript& render(std::int64_t frames, std::vector<PCMTrackEvent> events = {},
                         std::vector<PCMChimeEvent> chimes = {}) {
        pending_.push_back({output_.generation, sequence_++, PCMRenderEventBatch(produced_, produced_ + frames, std::move(events), std::move(chimes))});
        produced_ += frames;
        return *this;
    }

    // Every batch rendered since the last drain, with the feed's matching snapshot.
    PCMEventFeedDrain drain() {
        PCMEventFeedDrain result;
        result.snapshot.producerID = output_.producerID;
        result.snapshot.generation = output_.generation;
        result.snapshot.producedThroughFrame = produced_;
        result.snapshot.nextSequence = sequence_;
        result.snapshot.queuedBatches = static_cast<std::int64_t>(pending_.size());
        result.batches = std::move(pending_);
        pending_.clear();
        return result;
    }

    PlaybackClockObservation clock(std::int64_t frame, double wallOffset = 0) const {
        const double seconds = static_cast<double>(frame) / 48000.0;
        return PlaybackClockObservation(baseWallTime + seconds + wallOffset, 100.0 + seconds, frame, output_.epoch);
    }

    // An update carrying the drain and, when given, a clock sample at `observedFrame`.
    AudioEvidenceUpdate update(std::optional<std::int64_t> observedFrame = std::nullopt) {
        AudioEvidenceUpdate result{.output = output_, .feed = drain()};
        if (observedFrame) {
            result.observation = clock(*observedFrame);
            result.clockStatus = AudioEvidenceClockStatus::observed;
        }
        result.correlation = {.captureID = ++capture_, .notificationSequence = capture_,
                              .capturesSinceLastNotification = 1};
        return result;
    }

    // The journal form of a clock sample at `frame`.
    PlaybackJournalObservation observation(std::int64_t frame, double uptime) const {
        return {output_.epoch, output_.generation, frame, 1'700'000'000'000, uptime};
    }

private:
    AudioEvidenceOutput output_;
    std::int64_t produced_;
    std::uint64_t sequence_ = 0;
    std::uint64_t capture_ = 0;
    std::vector<AsyncPCMEventBatch> pending_;
};

// Flushes until `done` holds; false after the safety limit (a broken test, not a slow machine).
template <typename Done>
bool flushUntil(PlaybackJournalBridge& bridge, Done done) {
    return testing::eventually([&] {
        bridge.flush();
        return done(bridge.snapshot());
    });
}

inline bool settled(const PlaybackJournalBridgeSnapshot& snapshot) {
    return snapshot.evidence.readyEvents == 0 && !snapshot.hasSaveTicket && snapshot.pendingSaveEvents == 0;
}

}  // namespace sorvanti::bridgetest

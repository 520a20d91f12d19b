// One evidence update of the playback journal bridge as the player's loop delivers it: a drain of
// 64 render batches and a clock sample past all of them.
// - no track boundaries (the common pass): goal < 50 us per update;
// - 16 boundaries per batch, 1024 in all, every one finished by the clock sample: goal < 5 ms
//   (one player loop pass).
// Times are the calling thread's CPU time of evidenceUpdated alone; between timed updates the
// bridge saves and acknowledges everything through the asynchronous journal over an in-memory
// writer, so each update starts from an empty buffer as in a steady run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchmarkSupport.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"

namespace sorvanti {
namespace {

const JournalIdentity owner{"hotel-bench", "device-bench"};
const UUID runID(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
constexpr std::int64_t blockFrames = 4096;
constexpr int drainBatches = 64;

std::optional<double> emptyMicroseconds;
std::optional<double> boundaryMicroseconds;

// Stores nothing and answers consecutive sequences.
class MemoryWriter final : public EncodedJournalWriter {
public:
    std::vector<JournalReceipt> append(std::span<const JournalEvent> events) override { return receipts(events.size()); }
    std::vector<JournalReceipt> appendEncoded(std::span<const JournalEvent> events,
                                              std::span<const std::vector<std::uint8_t>>) override {
        return receipts(events.size());
    }
    void close() noexcept override {}

private:
    std::vector<JournalReceipt> receipts(std::size_t count) {
        std::vector<JournalReceipt> result;
        for (std::size_t i = 0; i < count; ++i) result.push_back({next_++, true});
        return result;
    }
    std::int64_t next_ = 1;
};

// One output followed by a bridge; every update renders the next 64 blocks.
class Run {
public:
    explicit Run(PlaybackEvidenceLimits limits)
        : journal_(std::make_shared<AsyncEventJournal>(owner, JournalQueueLimits(256, 4096, 16777216, 1.0),
                                                       [] { return std::make_unique<MemoryWriter>(); })),
          bridge_(owner, runID, 48000, journal_, limits) {
        bridge_.evidenceBegan(output_);
    }

    // The next `count` updates with `perBatch` boundaries in each batch: an end and a start on
    // lane a alternating, as a playlist of short tracks renders them.
    std::vector<AudioEvidenceUpdate> prepare(int count, int perBatch) {
        std::vector<AudioEvidenceUpdate> updates;
        for (int u = 0; u < count; ++u) {
            PCMEventFeedDrain drain;
            for (int b = 0; b < drainBatches; ++b) {
                std::vector<PCMTrackEvent> events;
                for (int i = 0; i < perBatch; ++i) {
                    const auto at = produced_ + 1 + (i / 2) * 2;
                    const auto kind = i % 2 == 0 ? PCMTrackEventKind::ended : PCMTrackEventKind::started;
                    events.push_back({kind, PlaybackSource::a, "asset-" + std::to_string(at % 1000), at, std::nullopt});
                }
                drain.batches.push_back({1, sequence_++, PCMRenderEventBatch(produced_, produced_ + blockFrames, std::move(events))});
                produced_ += blockFrames;
            }
            drain.snapshot = {.producerID = output_.producerID, .generation = 1, .producedThroughFrame = produced_,
                              .nextSequence = sequence_, .queuedBatches = drainBatches};
            const double seconds = static_cast<double>(produced_) / 48000.0;
            updates.push_back({.output = output_,
                               .feed = std::move(drain),
                               .observation = PlaybackClockObservation(1.7e9 + seconds, seconds, produced_, output_.epoch),
                               .clockStatus = AudioEvidenceClockStatus::observed});
        }
        return updates;
    }

    // Delivers the updates; returns the thread's CPU seconds for the calls.
    double deliver(const std::vector<AudioEvidenceUpdate>& updates) {
        const double start = bench::threadCPUSeconds();
        for (const auto& update : updates) bridge_.evidenceUpdated(update);
        return bench::threadCPUSeconds() - start;
    }

    // Saves everything ready, as the loop's flushes would; aborts on a refused input or a
    // save failure, which would make the numbers meaningless.
    void save() {
        for (;;) {
            bridge_.flush();
            const auto snapshot = bridge_.snapshot();
            if (!snapshot.issues.empty() || snapshot.saveFailure) std::abort();
            if (snapshot.evidence.readyEvents == 0 && !snapshot.hasSaveTicket && snapshot.pendingSaveEvents == 0) return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

private:
    const AudioEvidenceOutput output_{UUID(UUID::Bytes{0xB0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1}),
                                      UUID(UUID::Bytes{0xE0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1}), 1, 0};
    std::shared_ptr<AsyncEventJournal> journal_;
    PlaybackJournalBridge bridge_;
    std::int64_t produced_ = 0;
    std::uint64_t sequence_ = 0;
};

// Times `perIteration` updates per iteration and returns the mean CPU microseconds of one. One
// empty update is short against the thread clock's resolution, so that case times 100 (the table
// shows the time of 100, the closing line the time of one).
double measure(benchmark::State& state, PlaybackEvidenceLimits limits, int perIteration, int perBatch) {
    Run run(limits);
    double total = 0;
    for (auto _ : state) {
        const auto updates = run.prepare(perIteration, perBatch);
        const double seconds = run.deliver(updates);
        state.SetIterationTime(seconds);
        total += seconds / perIteration;
        run.save();
    }
    return total / static_cast<double>(state.iterations()) * 1e6;
}

void BM_BridgeUpdateEmptyDrain(benchmark::State& state) {
    emptyMicroseconds = measure(state, PlaybackEvidenceLimits(1024, 2097152, 256), 100, 0);
}

void BM_BridgeUpdateThousandBoundaries(benchmark::State& state) {
    boundaryMicroseconds = measure(state, PlaybackEvidenceLimits(4096, 16777216, 256), 1, 16);
}

BENCHMARK(BM_BridgeUpdateEmptyDrain)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeUpdateThousandBoundaries)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    if (!sorvanti::bench::runBenchmarks(argc, argv)) return 1;
    if (sorvanti::emptyMicroseconds) {
        std::printf("evidenceUpdated, 64 batches without boundaries: %.1f us of CPU per call (goal < 50 us)\n",
                    *sorvanti::emptyMicroseconds);
    }
    if (sorvanti::boundaryMicroseconds) {
        std::printf("evidenceUpdated, 64 batches with 1024 boundaries: %.1f us of CPU per call (goal < 5000 us)\n",
                    *sorvanti::boundaryMicroseconds);
    }
    return 0;
}

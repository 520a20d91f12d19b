// The playback evidence buffer's share of one evidence update of the journal bridge: staging a
// feed drain of 64 render batches and observing the output clock.
// - 64 batches without boundaries (the common pass): goal for the whole update < 50 us;
// - 16 batches of 64 boundaries, 1024 in all, every one finished by the observation: goal for
//   the whole update < 5 ms (one player loop pass).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "SorvantiJournal/PlaybackEvidenceBuffer.h"

namespace sorvanti {
namespace {

const JournalIdentity owner{"hotel-bench", "device-bench"};
const UUID runID(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
const UUID epochID(UUID::Bytes{9, 9, 9, 9, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
constexpr std::int64_t blockFrames = 4096;

std::optional<double> emptyMicroseconds;
std::optional<double> boundaryMicroseconds;

// One output epoch fed as the bridge feeds it: per update, a drain of abutting render batches
// followed by an observation of everything produced.
class Feed {
public:
    explicit Feed(PlaybackEvidenceLimits limits) : buffer_(owner, runID, 48000, limits) { buffer_.beginEpoch(epochID, 1, 0); }

    // The next `updates` drains of `count` batches, each with `perBatch` boundaries (an end and
    // a start of one lane alternating, as a playlist of short tracks renders them).
    void prepare(int updates, int count, int perBatch) {
        drains_.clear();
        for (int u = 0; u < updates; ++u) {
            Drain drain;
            for (int b = 0; b < count; ++b) {
                ProducedBoundaryBatch batch{epochID, 1, sequence_++, frame_, frame_ + blockFrames, {}};
                for (int i = 0; i < perBatch; ++i) {
                    const auto at = frame_ + 1 + (i / 2) * 2;
                    const auto kind = i % 2 == 0 ? TrackBoundaryKind::ended : TrackBoundaryKind::started;
                    batch.boundaries.push_back({kind, at, JournalLane::a, "asset-" + std::to_string(at % 1000), std::nullopt});
                }
                frame_ += blockFrames;
                drain.batches.push_back(std::move(batch));
            }
            drain.throughFrame = frame_;
            drains_.push_back(std::move(drain));
        }
    }

    // Stages and observes the prepared drains; returns the thread's CPU seconds for them.
    double run() {
        const double start = bench::threadCPUSeconds();
        for (const Drain& drain : drains_) {
            for (const auto& batch : drain.batches) benchmark::DoNotOptimize(buffer_.stage(batch));
            buffer_.observe(epochID, 1, drain.throughFrame, 1700000000000, static_cast<double>(drain.throughFrame));
        }
        return bench::threadCPUSeconds() - start;
    }

    // What the bridge's later flushes do: hand the events to the journal and acknowledge them.
    void acknowledgeAll() {
        for (auto ready = buffer_.ready(64); !ready.empty(); ready = buffer_.ready(64)) {
            std::vector<UUID> ids;
            for (const auto& event : ready) ids.push_back(event.id);
            buffer_.acknowledgeSaved(ids);
        }
    }

private:
    struct Drain {
        std::vector<ProducedBoundaryBatch> batches;
        std::int64_t throughFrame = 0;
    };
    PlaybackEvidenceBuffer buffer_;
    std::vector<Drain> drains_;
    std::uint64_t sequence_ = 0;
    std::int64_t frame_ = 0;
};

// Runs `perIteration` updates per timed iteration and returns the mean CPU microseconds of one.
// One empty update is too short for the thread clock's resolution, so that case times 100 (the
// table shows the time of 100, the closing line the time of one).
double measure(benchmark::State& state, PlaybackEvidenceLimits limits, int perIteration, int count, int perBatch) {
    Feed feed(limits);
    double total = 0;
    for (auto _ : state) {
        feed.prepare(perIteration, count, perBatch);
        const double seconds = feed.run();
        state.SetIterationTime(seconds);
        total += seconds / perIteration;
        feed.acknowledgeAll();
    }
    return total / static_cast<double>(state.iterations()) * 1e6;
}

void BM_EvidenceEmptyDrain(benchmark::State& state) {
    emptyMicroseconds = measure(state, PlaybackEvidenceLimits(1024, 2097152, 256), 100, 64, 0);
}

void BM_EvidenceThousandBoundaries(benchmark::State& state) {
    boundaryMicroseconds = measure(state, PlaybackEvidenceLimits(4096, 16777216, 256), 1, 16, 64);
}

BENCHMARK(BM_EvidenceEmptyDrain)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvidenceThousandBoundaries)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sorvanti::emptyMicroseconds) {
        std::printf("64 empty batches staged and observed: %.1f us of CPU per update (goal for the bridge update < 50 us)\n",
                    *sorvanti::emptyMicroseconds);
    }
    if (sorvanti::boundaryMicroseconds) {
        std::printf("1024 boundaries staged and observed: %.1f us of CPU per update (goal for the bridge update < 5000 us)\n",
                    *sorvanti::boundaryMicroseconds);
    }
    return 0;
}

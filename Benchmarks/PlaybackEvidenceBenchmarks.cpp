// The playback evidence buffer's share of one evidence update of the journal bridge: staging a
// feed drain of 64 render batches and observing the output clock.
// - 64 batches without boundaries (the common pass): goal for the whole update < 50 us;
// - 16 batches of 64 boundaries, 1024 in all, every one finished by the observation: goal for
//   the whole update < 5 ms (one player loop pass).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiJournal/PlaybackEvidenceBuffer.h"

namespace sorvanti {
namespace {

const JournalIdentity owner{"hotel-bench", "device-bench"};
const UUID run(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
const UUID epoch(UUID::Bytes{9, 9, 9, 9, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
constexpr std::int64_t blockFrames = 4096;

std::optional<double> emptyMicroseconds;
std::optional<double> boundaryMicroseconds;

// The next `count` abutting batches of the epoch, each with `perBatch` boundaries (an end and a
// start of one lane alternating, as a playlist of short tracks renders them).
std::vector<ProducedBoundaryBatch> nextBatches(std::uint64_t& sequence, std::int64_t& frame, int count, int perBatch) {
    std::vector<ProducedBoundaryBatch> batches;
    for (int b = 0; b < count; ++b) {
        ProducedBoundaryBatch batch{epoch, 1, sequence++, frame, frame + blockFrames, {}};
        for (int i = 0; i < perBatch; ++i) {
            const auto at = frame + 1 + (i / 2) * 2;
            const auto kind = i % 2 == 0 ? TrackBoundaryKind::ended : TrackBoundaryKind::started;
            batch.boundaries.push_back({kind, at, JournalLane::a, "asset-" + std::to_string(at % 1000), std::nullopt});
        }
        frame += blockFrames;
        batches.push_back(std::move(batch));
    }
    return batches;
}

// The calling thread's CPU time: on a machine shared with other work it measures the call
// itself, not the time it waited for a core.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double stageAndObserve(PlaybackEvidenceBuffer& buffer, const std::vector<ProducedBoundaryBatch>& batches,
                       std::int64_t throughFrame, double uptime) {
    const double start = threadSeconds();
    for (const auto& batch : batches) benchmark::DoNotOptimize(buffer.stage(batch));
    buffer.observe(epoch, 1, throughFrame, 1700000000000, uptime);
    return threadSeconds() - start;
}

// One update is too short for the thread clock's resolution: each iteration times 100 (the
// table shows the time of 100, the closing line the time of one).
void BM_EvidenceEmptyDrain(benchmark::State& state) {
    constexpr int updates = 100;
    PlaybackEvidenceBuffer buffer(owner, run, 48000, PlaybackEvidenceLimits(1024, 2097152, 256));
    buffer.beginEpoch(epoch, 1, 0);
    std::uint64_t sequence = 0;
    std::int64_t frame = 0;
    double total = 0;
    for (auto _ : state) {
        std::vector<std::vector<ProducedBoundaryBatch>> drains;
        std::vector<std::int64_t> ends;
        for (int u = 0; u < updates; ++u) {
            drains.push_back(nextBatches(sequence, frame, 64, 0));
            ends.push_back(frame);
        }
        const double start = threadSeconds();
        for (int u = 0; u < updates; ++u) {
            for (const auto& batch : drains[u]) benchmark::DoNotOptimize(buffer.stage(batch));
            buffer.observe(epoch, 1, ends[u], 1700000000000, static_cast<double>(ends[u]));
        }
        const double seconds = threadSeconds() - start;
        state.SetIterationTime(seconds);
        total += seconds / updates;
    }
    emptyMicroseconds = total / static_cast<double>(state.iterations()) * 1e6;
}

void BM_EvidenceThousandBoundaries(benchmark::State& state) {
    PlaybackEvidenceBuffer buffer(owner, run, 48000, PlaybackEvidenceLimits(4096, 16777216, 256));
    buffer.beginEpoch(epoch, 1, 0);
    std::uint64_t sequence = 0;
    std::int64_t frame = 0;
    double total = 0;
    for (auto _ : state) {
        const auto batches = nextBatches(sequence, frame, 16, 64);
        const double seconds = stageAndObserve(buffer, batches, frame, static_cast<double>(sequence));
        state.SetIterationTime(seconds);
        total += seconds;
        // What the bridge's later flushes do: hand the events to the journal and acknowledge them.
        for (;;) {
            const auto ready = buffer.ready(64);
            if (ready.empty()) break;
            std::vector<UUID> ids;
            for (const auto& event : ready) ids.push_back(event.id);
            buffer.acknowledgeSaved(ids);
        }
    }
    boundaryMicroseconds = total / static_cast<double>(state.iterations()) * 1e6;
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

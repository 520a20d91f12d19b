// The playback mixer against real time: two shuffled playlist lanes under the "mix" route with a
// chime every three seconds, rendered in 4096-frame blocks with a checkpoint after each block,
// as the PCM producer drives it. Prints the real-time factor (seconds of 48 kHz audio per second,
// goal >= 1000 on one core) and the checkpoint cost for 10 and 10000 tracks (goal: ratio <= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkProgramme.h"

namespace sorvanti {
namespace {

using bench::programmeMixer;

constexpr std::int64_t rate = bench::programmeRate;
constexpr std::int64_t block = 4096;

// Renders `blocks` blocks with a checkpoint after each, keeping the last four as the producer does.
void renderBlocks(PCMPlaybackMixer& mixer, std::deque<PCMPlaybackCheckpoint>& kept, std::int64_t blocks) {
    for (std::int64_t i = 0; i < blocks; ++i) {
        benchmark::DoNotOptimize(mixer.render(block).data());
        kept.push_back(mixer.checkpoint());
        if (kept.size() > 4) kept.pop_front();
    }
}

void BM_MixerRealTime(benchmark::State& state) {
    const auto owned = programmeMixer(static_cast<int>(state.range(0)));
    PCMPlaybackMixer& mixer = *owned;
    std::deque<PCMPlaybackCheckpoint> kept;
    for (auto _ : state) renderBlocks(mixer, kept, 1);
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(block) / rate,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MixerRealTime)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MixerCheckpoint(benchmark::State& state) {
    const auto owned = programmeMixer(static_cast<int>(state.range(0)));
    PCMPlaybackMixer& mixer = *owned;
    std::deque<PCMPlaybackCheckpoint> kept;
    renderBlocks(mixer, kept, 200);
    for (auto _ : state) benchmark::DoNotOptimize(mixer.checkpoint());
}
BENCHMARK(BM_MixerCheckpoint)->Arg(10)->Arg(10000);

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of audio per second of rendering, over ten minutes of audio.
double realTimeFactor(int tracks) {
    const auto owned = programmeMixer(tracks);
    PCMPlaybackMixer& mixer = *owned;
    std::deque<PCMPlaybackCheckpoint> kept;
    const std::int64_t blocks = 10 * 60 * rate / block;
    const auto start = std::chrono::steady_clock::now();
    renderBlocks(mixer, kept, blocks);
    return static_cast<double>(blocks * block) / rate / secondsSince(start);
}

// Nanoseconds per checkpoint, best of five runs.
double checkpointNanoseconds(int tracks) {
    const auto owned = programmeMixer(tracks);
    PCMPlaybackMixer& mixer = *owned;
    std::deque<PCMPlaybackCheckpoint> kept;
    renderBlocks(mixer, kept, 200);
    double best = 1e300;
    constexpr int count = 100000;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(mixer.checkpoint());
        best = std::min(best, secondsSince(start) * 1e9 / count);
    }
    return best;
}

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int tracks : {10, 10000}) {
        std::printf("mixer real-time factor, %d tracks per lane: %.0fx (goal >= 1000x)\n", tracks,
                    sorvanti::realTimeFactor(tracks));
    }
    const double small = sorvanti::checkpointNanoseconds(10);
    const double large = sorvanti::checkpointNanoseconds(10000);
    std::printf("checkpoint cost: %.0f ns with 10 tracks, %.0f ns with 10000 tracks, ratio %.2f (goal <= 1.5)\n",
                small, large, large / small);
    return 0;
}

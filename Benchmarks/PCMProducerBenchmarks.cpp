// The PCM producer on the continuous two-lane programme (BenchmarkProgramme.h) with recovery on,
// 4096-frame blocks, 16 ready blocks and a 32-batch event feed, the way the recovering player
// builds it. The consumer takes every block as soon as it is ready, confirms the output four
// blocks behind and drains the render events.
//   - On its own queue: frames per second of wall-clock time as a multiple of real time
//     (goal >= 500x).
//   - Stepped on the consumer's thread: the producer's whole work in thread CPU time (so the
//     shared machine does not blur it) against the bare mixer rendering the same programme in
//     the same run; recovery (checkpoints, pruning, compaction) should cost <= 10% over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BenchmarkProgramme.h"
#include "Fixtures/ManualExecutor.h"
#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"

namespace sorvanti {
namespace {

constexpr std::int64_t rate = bench::programmeRate;
constexpr std::int64_t block = 4096;
constexpr std::int64_t tracks = 100;
constexpr std::int64_t programmeBlocks = 10 * 60 * rate / block;  // ten minutes
constexpr double programmeSeconds = static_cast<double>(programmeBlocks * block) / rate;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AsyncPCMBufferSource::Configuration configuration(bool recovery) {
    return {.sampleRate = rate,
            .extent = PlaybackExtent::continuous(),
            .blockFrames = block,
            .capacity = 16,
            .recoveryEnabled = recovery,
            .eventBatchCapacity = 32};
}

// Takes `blocks` more blocks, calling `idle` whenever none is ready; `delivered` carries the
// consumer's position from one call to the next.
void consume(AsyncPCMBufferSource& producer, std::int64_t blocks, const std::function<void()>& idle,
             std::int64_t& delivered) {
    const std::int64_t end = delivered + blocks * block;
    while (delivered < end) {
        std::optional<std::vector<StereoFrame>> taken = producer.take(block, 0);
        if (!taken) {
            idle();
            continue;
        }
        benchmark::DoNotOptimize(taken->data());
        delivered += block;
        if (producer.recoveryEnabled() && delivered >= 4 * block) producer.confirm(delivered - 4 * block, 0);
        if (delivered % (8 * block) == 0) benchmark::DoNotOptimize(producer.drainRenderEvents(0).batches.size());
    }
}

// Seconds of the calling thread's CPU time to produce and consume the programme, stepping the
// worker on this thread.
double steppedProducerSeconds(bool recovery) {
    auto executor = std::make_shared<fixtures::ManualExecutor>();
    const double start = threadSeconds();
    AsyncPCMBufferSource producer(configuration(recovery), [] { return bench::programmeMixer(tracks); }, executor);
    std::int64_t delivered = 0;
    consume(producer, programmeBlocks, [&executor] { executor->runNext(); }, delivered);
    return threadSeconds() - start;
}

double bareMixerSeconds() {
    const double start = threadSeconds();
    const auto mixer = bench::programmeMixer(tracks);
    for (std::int64_t i = 0; i < programmeBlocks; ++i) benchmark::DoNotOptimize(mixer->render(block).data());
    return threadSeconds() - start;
}

// Wall-clock seconds with the worker on its own queue.
double queuedProducerSeconds() {
    const double start = wallSeconds();
    AsyncPCMBufferSource producer(configuration(true), [] { return bench::programmeMixer(tracks); });
    std::int64_t delivered = 0;
    consume(producer, programmeBlocks, [] { std::this_thread::yield(); }, delivered);
    return wallSeconds() - start;
}

// The shortest of several runs of each, interleaved so that a change in the machine's load
// touches all of them alike.
std::vector<double> bestInterleaved(const std::vector<std::function<double()>>& runs, int rounds = 5) {
    std::vector<double> best(runs.size(), 1e300);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], runs[i]());
    }
    return best;
}

void BM_ProducerBlock(benchmark::State& state) {
    auto executor = std::make_shared<fixtures::ManualExecutor>();
    AsyncPCMBufferSource producer(configuration(true), [] { return bench::programmeMixer(tracks); }, executor);
    std::int64_t delivered = 0;
    for (auto _ : state) consume(producer, 1, [&executor] { executor->runNext(); }, delivered);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(block) / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProducerBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    using namespace sorvanti;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::vector<double> cpu = bestInterleaved(
        {bareMixerSeconds, [] { return steppedProducerSeconds(true); }, [] { return steppedProducerSeconds(false); }});
    const double bare = cpu[0];
    const double withRecovery = cpu[1];
    const double withoutRecovery = cpu[2];
    const double queued = bestInterleaved({queuedProducerSeconds}, 3)[0];
    std::printf("producer on its own queue, recovery on: %.0fx real time, wall clock (goal >= 500x)\n",
                programmeSeconds / queued);
    std::printf("bare mixer: %.0fx real time (CPU)\n", programmeSeconds / bare);
    std::printf("producer work, recovery on: %.0fx real time (CPU), %+.1f%% over the bare mixer (goal <= +10%%)\n",
                programmeSeconds / withRecovery, (withRecovery / bare - 1) * 100);
    std::printf("producer work, recovery off: %.0fx real time (CPU), %+.1f%% over the bare mixer\n",
                programmeSeconds / withoutRecovery, (withoutRecovery / bare - 1) * 100);
    return 0;
}

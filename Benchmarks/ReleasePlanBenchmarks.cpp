// The release plan controller over a real PCM producer, configured as the recovering player
// builds it (4096-frame blocks, 16 ready blocks, recovery on, a 32-batch event feed), planning a
// two-lane release whose lane a switches playlists every five minutes.
//   - A controller tick that submits nothing (scheduled, coverage current), in microseconds
//     (goal < 20 us).
//   - One one-hour plan built and applied on the producer's queue, as a fraction of the audio
//     the ready blocks hold (16 x 4096 frames = 1.37 s): goal well below 1, so that the producer
//     never starves while it plans.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkRelease.h"
#include "BenchmarkSupport.h"
#include "Fixtures/ManualExecutor.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t rate = 48000;
constexpr std::int64_t block = 4096;
constexpr std::int64_t readyCapacity = 16;
constexpr int assetCount = 20;
constexpr std::int64_t oneHour = 3600 * rate;
// 2023-11-14T00:00:00Z.
constexpr WallInstant start = 1699920000.0;

fs::path workDirectory;
std::optional<SelectedHotelRelease> release;

void prepareRelease() { release = bench::prepareSwitchingRelease(workDirectory, assetCount, 2 * rate); }

// A producer stepped by hand and a controller over it, with the ready blocks filled.
struct PlannedRun {
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    std::shared_ptr<AsyncPCMBufferSource> producer;
    std::unique_ptr<HotelReleasePlanController> controller;
    UUID epoch = UUID::random();

    explicit PlannedRun(std::int64_t horizonFrames) {
        const LocalHotelProgram program = release->release.program();
        producer = std::make_shared<AsyncPCMBufferSource>(
            AsyncPCMBufferSource::Configuration{.sampleRate = rate,
                                                .extent = PlaybackExtent::continuous(),
                                                .blockFrames = block,
                                                .capacity = readyCapacity,
                                                .recoveryEnabled = true,
                                                .eventBatchCapacity = 32},
            [program] { return program.makeMixer(start); }, executor);
        controller = std::make_unique<HotelReleasePlanController>(
            *release, producer,
            HotelReleasePlanController::Settings{
                .limits = HotelReleasePlanLimits({.maximumReleases = 8, .maximumMetadataBytes = 16777216}),
                .rollingPlan =
                    HotelReleaseRollingPlan({.horizonFrames = horizonFrames, .refreshLeadFrames = horizonFrames / 12}),
                .wallTolerance = 0.05,
                .audioTolerance = 0.05});
        executor->runUntilIdle();
    }
    PlaybackClockObservation reading() const { return PlaybackClockObservation(start, 100, 0, epoch); }
    // Submits the first plan and returns the seconds the producer's queue spends on it.
    double planOnce() {
        controller->tick(reading(), 0);
        if (controller->state() != HotelReleasePlanState::updating) throw std::runtime_error("no plan submitted");
        const double seconds = bench::secondsOf([&] { executor->runUntilIdle(); });
        controller->tick(reading(), 0);
        if (controller->state() != HotelReleasePlanState::scheduled) {
            throw std::runtime_error("plan not applied: " + controller->failure().value_or("no failure"));
        }
        // Lane a switches every five minutes: an hour holds at least 11 switch commands.
        if (producer->statistics().retainedCommands < 11) throw std::runtime_error("the plan holds too few switches");
        return seconds;
    }
};

void BM_ControllerTickWithoutSubmission(benchmark::State& state) {
    try {
        PlannedRun run(oneHour);
        run.planOnce();
        const PlaybackClockObservation reading = run.reading();
        for (auto _ : state) run.controller->tick(reading, 0);
        if (run.controller->state() != HotelReleasePlanState::scheduled) throw std::runtime_error("a tick submitted");
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ControllerTickWithoutSubmission)->Unit(benchmark::kMicrosecond);

void BM_OneHourPlanOnTheProducersQueue(benchmark::State& state) {
    try {
        const double budget = static_cast<double>(readyCapacity * block) / rate;
        for (auto _ : state) {
            state.PauseTiming();
            PlannedRun run(oneHour);
            state.ResumeTiming();
            const double seconds = run.planOnce();
            state.SetIterationTime(seconds);
            state.counters["plan_ms"] = seconds * 1e3;
            state.counters["fraction_of_ready_audio"] = seconds / budget;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_OneHourPlanOnTheProducersQueue)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int result = 0;
    try {
        sorvanti::workDirectory = sorvanti::bench::makeWorkDirectory("release-plan-bench");
        sorvanti::prepareRelease();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        result = 1;
    }
    benchmark::Shutdown();
    sorvanti::release.reset();
    std::error_code ignored;
    std::filesystem::remove_all(sorvanti::workDirectory, ignored);
    return result;
}

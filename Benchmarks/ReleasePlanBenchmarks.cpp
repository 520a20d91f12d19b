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

LocalHotelProgramDefinition definition(const std::vector<ImportedAsset>& assets) {
    std::vector<std::string> day;
    std::vector<std::string> night;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        (i % 2 == 0 ? day : night).push_back(assets[i].manifest.sourceSHA256);
        all.push_back(assets[i].manifest.sourceSHA256);
    }
    std::vector<ScheduleEntry> entries;
    for (int minute = 0; minute < 24 * 60; minute += 5) {
        char text[6];
        std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
        entries.emplace_back(TimeOfDay(text), (minute / 5) % 2 == 0 ? "day" : "night");
    }
    return LocalHotelProgramDefinition{
        .schemaVersion = 1,
        .deploymentStatus = "developmentOnly",
        .hotelID = "hotel-bench",
        .revision = "bench",
        .route = PlaybackRoute::mix,
        .a = DailySchedule("UTC", entries),
        .b = DailySchedule("UTC", {ScheduleEntry(TimeOfDay("00:00"), "lobby")}),
        .gainA = 0.8,
        .gainB = 0.6,
        .masterGain = 0.5,
        .startupFadeFrames = 2400,
        .changeFadeOutFrames = 2400,
        .changeFadeInFrames = 2400,
        .playlists = {{.id = "day", .sourceHashes = day, .order = PlaylistOrder::shuffle, .seed = 3},
                      {.id = "night", .sourceHashes = night, .order = PlaylistOrder::shuffle, .seed = 5},
                      {.id = "lobby", .sourceHashes = all, .order = PlaylistOrder::shuffle, .seed = 7}}};
}

void prepareRelease() {
    const fs::path assetStore = workDirectory / "assets";
    fs::create_directory(assetStore);
    fs::permissions(assetStore, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<ImportedAsset> assets;
    for (int i = 0; i < assetCount; ++i) {
        const fs::path source = workDirectory / ("source-" + std::to_string(i) + ".wav");
        bench::writeToneWAV(source, 2 * rate + i, 48000);
        assets.push_back(AssetImporter::ingest(
            source, assetStore,
            AssetImportLimits(AssetImportLimits::largestSourceBytes, AssetImportLimits::largestOutputFrames, 0)));
        fs::remove(source);
    }
    HotelReleaseStore store(workDirectory / "store", "hotel-bench", HotelReleaseLimits::standard());
    const std::string id = store.registerRelease(definition(assets), assetStore).releaseID;
    release = SelectedHotelRelease{
        HotelReleaseSelection{.schemaVersion = 1, .hotelID = "hotel-bench", .generation = 1, .currentReleaseID = id},
        store.load(id)};
}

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

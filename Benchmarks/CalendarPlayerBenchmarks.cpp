// The calendar player in release mode rendering one hour offline, the way the classic runtime
// drives it but on an offline session: passes of 8192 frames, each rendering the output, running
// the producer (stepped on this thread) and ticking the player with a clock that follows the
// frames. The release is the switching one of BenchmarkRelease.h (two lanes, lane a switching
// playlists every five minutes).
//   - The whole hour in thread CPU time against the bare mixer rendering the same programme (the
//     same schedule commands installed up front) in the same run, as a throughput ratio:
//     goal >= 0.9, so that planning, the producer and the output cost at most 10% over mixing.
//   - One pass of the calendar player, in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkRelease.h"
#include "BenchmarkSupport.h"
#include "Fixtures/ManualExecutor.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Calendar/HotelCalendarPlayer.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiCore/PlaybackPlannedStart.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t rate = 48000;
constexpr std::int64_t passFrames = 8192;
constexpr std::int64_t oneHour = 3600 * rate;
constexpr int assetCount = 10;
// 2023-11-14T00:00:00Z.
constexpr WallInstant start = 1699920000.0;

fs::path workDirectory;
std::optional<SelectedHotelRelease> release;

void prepareRelease() { release = bench::prepareSwitchingRelease(workDirectory, assetCount, 20 * rate); }

PlaybackClockObservation observationAt(std::int64_t frame, const UUID& epoch) {
    const double seconds = static_cast<double>(frame) / rate;
    return PlaybackClockObservation(start + seconds, 100 + seconds, frame, epoch);
}

// A release-mode calendar player over one hour on an offline session, stepped on this thread.
struct OfflineRun {
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    std::unique_ptr<HotelCalendarPlayer> player;
    std::optional<AudioPCMBuffer> buffer;
    double now = 0;

    OfflineRun() {
        player = std::make_unique<HotelCalendarPlayer>(
            *release, start, oneHour,
            HotelCalendarPlayer::Output{.clock = HotelCalendarClock::offlineTest(observationAt),
                                        .wallTolerance = 0.05,
                                        .audioTolerance = 0.05,
                                        .evidenceSink = nullptr,
                                        .evidenceClock = AudioPlaybackEvidenceClock::native(),
                                        .seams = {.producerExecutor = executor, .hostClock = nullptr}},
            HotelReleasePlanLimits({.maximumReleases = 8, .maximumMetadataBytes = 16777216}),
            [](std::int64_t frames, BufferedAudioSession::AvailableProducer producer) {
                return BufferedAudioSession::makeFinite(rate, frames, BufferedAudioSession::Mode::offline,
                                                        std::nullopt, std::move(producer));
            });
        player->start(0);
    }

    // Renders up to `frames` of the output, runs the producer and ticks; false once finished.
    bool pass(std::int64_t frames) {
        AsyncRecoveringAudioPlayer& audio = player->audio();
        BufferedAudioSession* session = audio.session();
        if (audio.state() == AsyncRecoveryState::playing && session != nullptr &&
            session->state() == BufferedAudioSessionState::running) {
            if (!buffer) buffer.emplace(session->format(), BufferedAudioSession::offlineMaximumFrameCount);
            const std::int64_t left = oneHour - audio.lastObservedFrame();
            for (std::int64_t done = 0; done < std::min(frames, left);) {
                const auto step = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(std::min(frames, left) - done, BufferedAudioSession::offlineMaximumFrameCount));
                session->engine().renderOffline(step, *buffer);
                done += step;
            }
        }
        executor->runUntilIdle();
        now += static_cast<double>(frames) / rate;
        player->tick(now);
        if (player->state() == HotelCalendarState::needsAttention) throw std::runtime_error("the run needs attention");
        return player->state() != HotelCalendarState::finished;
    }
};

double calendarHourSeconds() {
    OfflineRun run;
    const double begin = bench::threadCPUSeconds();
    while (run.pass(passFrames)) {
    }
    const double seconds = bench::threadCPUSeconds() - begin;
    if (run.player->audio().lastObservedFrame() != oneHour || run.player->appliedPlans() < 1) {
        throw std::runtime_error("the hour was not played as planned");
    }
    return seconds;
}

double bareMixerHourSeconds() {
    const LocalHotelProgram& program = release->release.program();
    const double begin = bench::threadCPUSeconds();
    std::unique_ptr<PCMPlaybackMixer> mixer = program.makeMixer(start);
    // After the startup fade, the schedule's commands for the rest of the hour.
    mixer->render(2400);
    mixer->commitCommandUpdate(mixer->prepareCommandUpdate(
        2400,
        program.reconcile(mixer->planningState(),
                          PlaybackPlannedStart(start + 2400.0 / rate, 2400, rate, PlaybackExtent::finite(oneHour)),
                          oneHour),
        std::nullopt));
    std::int64_t rendered = 2400;
    while (rendered < oneHour) {
        const std::int64_t frames = std::min<std::int64_t>(4096, oneHour - rendered);
        benchmark::DoNotOptimize(mixer->render(frames));
        rendered += frames;
    }
    const double seconds = bench::threadCPUSeconds() - begin;
    if (mixer->commandDiagnostics().rejectedCommands != 0) throw std::runtime_error("the bare mixer rejected commands");
    return seconds;
}

void BM_CalendarPass(benchmark::State& state) {
    try {
        OfflineRun run;
        for (auto _ : state) {
            if (!run.pass(passFrames)) {
                state.PauseTiming();
                run = OfflineRun();
                state.ResumeTiming();
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_CalendarPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    using namespace sorvanti;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int result = 0;
    try {
        workDirectory = bench::makeWorkDirectory("calendar-player-bench");
        prepareRelease();
        benchmark::RunSpecifiedBenchmarks();
        double bare = 1e300;
        double calendar = 1e300;
        for (int round = 0; round < 3; ++round) {
            bare = std::min(bare, bareMixerHourSeconds());
            calendar = std::min(calendar, calendarHourSeconds());
        }
        std::printf("bare mixer, one hour: %.2f s CPU (%.0fx real time)\n", bare, 3600 / bare);
        std::printf("calendar player, one hour offline: %.2f s CPU (%.0fx real time)\n", calendar, 3600 / calendar);
        std::printf("calendar player throughput as a ratio to the bare mixer: %.3f (goal >= 0.9)\n", bare / calendar);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        result = 1;
    }
    benchmark::Shutdown();
    release.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workDirectory, ignored);
    return result;
}

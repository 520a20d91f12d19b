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

#include "SorvantiCore/PCMClip.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {
namespace {

constexpr std::int64_t rate = 48000;
constexpr std::int64_t block = 4096;
constexpr std::int64_t chimeEvery = 3 * rate;

// A track reading a buffer shared by every track, so that 10000 tracks cost no memory.
class SharedBufferTrack final : public PCMFrameSource {
public:
    SharedBufferTrack(std::string id, std::shared_ptr<const std::vector<StereoFrame>> frames)
        : id_(std::move(id)), frames_(std::move(frames)) {}
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return rate; }
    std::int64_t frameCount() const override { return static_cast<std::int64_t>(frames_->size()); }
    StereoFrame frame(std::int64_t at) const override { return (*frames_)[static_cast<std::size_t>(at)]; }

private:
    std::string id_;
    std::shared_ptr<const std::vector<StereoFrame>> frames_;
};

std::vector<StereoFrame> noise(std::int64_t frames, float amplitude, std::uint32_t seed) {
    std::vector<StereoFrame> out;
    out.reserve(static_cast<std::size_t>(frames));
    std::uint32_t state = seed;
    const auto next = [&state, amplitude] {
        state = state * 1664525u + 1013904223u;
        return amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    };
    for (std::int64_t i = 0; i < frames; ++i) out.emplace_back(next(), next());
    return out;
}

PCMPlaylist playlist(const std::string& id, int tracks, std::uint64_t seed) {
    // Ten-second tracks of slightly different lengths.
    std::vector<std::shared_ptr<const std::vector<StereoFrame>>> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_shared<const std::vector<StereoFrame>>(noise(10 * rate + 997 * i, 0.5f, seed + i)));
    }
    std::vector<PlaylistTrack> list;
    list.reserve(static_cast<std::size_t>(tracks));
    for (int i = 0; i < tracks; ++i) {
        std::string trackID = id + "-" + std::to_string(i);
        auto buffer = buffers[static_cast<std::size_t>(i) % buffers.size()];
        list.emplace_back(trackID, "rev-" + trackID,
                          [trackID, buffer] { return std::make_shared<SharedBufferTrack>(trackID, buffer); });
    }
    return PCMPlaylist(id, rate, std::move(list), PlaylistOrder::shuffle, seed, rate / 100);
}

PCMPlaybackMixer makeMixer(int tracks) {
    PCMPlaybackMixer mixer(playlist("a", tracks, 1), playlist("b", tracks, 2), PlaybackRoute::mix, 0.8, 0.7, 0.5);
    auto chime = PCMClip::make("chime", rate, noise(rate * 3 / 2, 0.9f, 99));
    std::vector<PCMPlaybackCommand> commands;
    for (int i = 1; i <= 1000; ++i) {
        commands.emplace_back("chime-" + std::to_string(i), i * chimeEvery,
                              PCMPlaybackCommand::Chime{chime, rate / 10, rate / 10});
    }
    mixer.installCommands(std::move(commands));
    mixer.start(rate / 10);
    return mixer;
}

// Renders `blocks` blocks with a checkpoint after each, keeping the last four as the producer does.
void renderBlocks(PCMPlaybackMixer& mixer, std::deque<PCMPlaybackCheckpoint>& kept, std::int64_t blocks) {
    for (std::int64_t i = 0; i < blocks; ++i) {
        benchmark::DoNotOptimize(mixer.render(block).data());
        kept.push_back(mixer.checkpoint());
        if (kept.size() > 4) kept.pop_front();
    }
}

void BM_MixerRealTime(benchmark::State& state) {
    PCMPlaybackMixer mixer = makeMixer(static_cast<int>(state.range(0)));
    std::deque<PCMPlaybackCheckpoint> kept;
    for (auto _ : state) renderBlocks(mixer, kept, 1);
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(block) / rate,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MixerRealTime)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MixerCheckpoint(benchmark::State& state) {
    PCMPlaybackMixer mixer = makeMixer(static_cast<int>(state.range(0)));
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
    PCMPlaybackMixer mixer = makeMixer(tracks);
    std::deque<PCMPlaybackCheckpoint> kept;
    const std::int64_t blocks = 10 * 60 * rate / block;
    const auto start = std::chrono::steady_clock::now();
    renderBlocks(mixer, kept, blocks);
    return static_cast<double>(blocks * block) / rate / secondsSince(start);
}

// Nanoseconds per checkpoint, best of five runs.
double checkpointNanoseconds(int tracks) {
    PCMPlaybackMixer mixer = makeMixer(tracks);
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

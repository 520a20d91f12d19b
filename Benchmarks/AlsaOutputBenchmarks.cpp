// The ALSA hardware playing the engines' 48 kHz stereo in real time on a paced sink (a private
// PulseAudio null sink reached through alsa-lib's pulse plugin, a built-in card with a headphone
// jack): the CPU share of one core its device thread takes (goal: well under 1%), the whole
// process's share beside it (the device thread, the sound server client's thread, the hardware's
// event thread; the main thread only sleeps), and the render-to-DAC latency the output reports.
// One row per rate the device plays: 48 kHz, and 44.1 kHz (the sink at that rate, through a PCM
// that takes only that), where the device thread also converts.
//
// Options: --seconds=N, the seconds played and measured (default 10).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BenchmarkSupport.h"
#include "Fixtures/FakeAlsaSystem.h"
#include "Fixtures/PacedAlsaSink.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiPlatform/AlsaAudioHardware.h"
#include "SorvantiPlatform/AudioEngine.h"

namespace sorvanti {
namespace {

std::int64_t playedSeconds = 10;

// CPU nanoseconds of each thread of this process (from the scheduler's statistics).
std::map<std::string, double> threadCPUSeconds() {
    std::map<std::string, double> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(entry.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) threads[entry.path().filename().string()] = nanoseconds * 1e-9;
    }
    return threads;
}

// The card facts of the benchmark, and which thread renders: the device thread is the one that
// asks before each period.
class WatchedAlsaSystem : public fixtures::FakeAlsaSystem {
public:
    using FakeAlsaSystem::FakeAlsaSystem;
    void willRender(const std::string& pcm) override {
        deviceThread = ::gettid();
        FakeAlsaSystem::willRender(pcm);
    }
    static inline std::atomic<pid_t> deviceThread{0};
};

// One second of a quiet two-tone signal.
AudioPCMBuffer toneSecond(double rate) {
    AudioPCMBuffer buffer(AudioFormat::standard(rate, 2), static_cast<std::uint32_t>(rate));
    for (std::uint32_t frame = 0; frame < buffer.frameCapacity(); ++frame) {
        const double t = frame / rate;
        buffer.channelData(0)[frame] = static_cast<float>(0.1 * std::sin(2 * M_PI * 440 * t));
        buffer.channelData(1)[frame] = static_cast<float>(0.1 * std::sin(2 * M_PI * 660 * t));
    }
    buffer.setFrameLength(buffer.frameCapacity());
    return buffer;
}

// Whether a row could not play, so that the program ends with a failure.
bool failedRows = false;

// Why the benchmark's card does not play, when it does not: the engine is then not started.
std::optional<std::string> unplayable(const AlsaAudioHardware& hardware, AudioEngine& engine) {
    const std::string uid = "BuiltInHeadphoneOutputDevice";
    try {
        OutputDeviceInfo::bind(engine, uid);
        engine.start();
        return std::nullopt;
    } catch (const Error& error) {
        const std::optional<OutputDeviceInfo> device = OutputDeviceInfo::find(uid, hardware);
        const std::optional<std::string> reason = device ? hardware.unavailableReason(device->id) : std::nullopt;
        return "the benchmark's card " + uid + " does not play (" + error.describe() + (reason ? ": " + *reason : "") +
               "); its PCM needs the sound server and, at 44.1 kHz, the test ALSA module (the target "
               "asound_module_pcm_sorvanti_fixed_rate)";
    }
}

void BM_AlsaPacedSinkPlayback(benchmark::State& state) {
    constexpr double rate = 48000;
    const auto deviceRate = static_cast<std::uint32_t>(state.range(0));
    fixtures::PacedAlsaSink sink(static_cast<int>(deviceRate));
    const auto configuration = sink.applyToThisProcess();
    auto alsa = std::make_shared<fixtures::FakeAlsaSystem::State>();
    // The sound server takes any rate: another rate is played through the PCM that takes only it.
    const std::string pcm = deviceRate == rate ? fixtures::PacedAlsaSink::pacedPCM
                                               : fixtures::PacedAlsaSink::fixedRatePCM;
    alsa->cards = {fixtures::alsaCard("Bench", "HDA-Intel", {pcm}, std::optional<bool>(true))};

    for (auto _ : state) {
        const std::shared_ptr<AlsaAudioHardware> hardware =
            AlsaAudioHardware::make(std::make_unique<WatchedAlsaSystem>(alsa), SystemClock::sharedPointer());
        const std::shared_ptr<AudioEngine> engine = AudioEngine::make(hardware);
        auto node = std::make_shared<AudioPlayerNode>();
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(rate, 2));
        // A device that does not play ends the row with its reason, and the sink's sound server
        // with it: thrown out of here, it would end the program and leave the server running.
        if (const std::optional<std::string> missing = unplayable(*hardware, *engine)) {
            failedRows = true;
            state.SkipWithError(missing->c_str());
            break;
        }
        for (std::int64_t second = 0; second < playedSeconds + 3; ++second) node->scheduleBuffer(toneSecond(rate));
        node->play();
        // The first second settles the stream; the measured ones follow.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::map<std::string, double> before = threadCPUSeconds();
        const double processBefore = bench::processCPUSeconds();
        const double wall = bench::secondsOf([] { std::this_thread::sleep_for(std::chrono::seconds(playedSeconds)); });
        const double process = bench::processCPUSeconds() - processBefore;
        const std::map<std::string, double> after = threadCPUSeconds();
        const double latency = node->outputPresentationLatency();
        const std::optional<AudioTime> rendered = node->lastRenderTime();
        const std::optional<AudioObjectID> device = engine->runningDevice();
        engine->stop();

        const std::string renderer = std::to_string(WatchedAlsaSystem::deviceThread.load());
        const double deviceThread =
            after.contains(renderer) && before.contains(renderer) ? after.at(renderer) - before.at(renderer) : -1;
        state.SetIterationTime(wall);
        state.counters["device_thread_cpu_percent"] = 100 * deviceThread / wall;
        state.counters["process_cpu_percent"] = 100 * process / wall;
        state.counters["latency_ms"] = 1000 * latency;
        state.counters["underruns"] = device ? static_cast<double>(hardware->underruns(*device)) : -1;
        state.counters["rendered_seconds"] = rendered ? static_cast<double>(rendered->sampleTime) / rate : 0;
    }
}
BENCHMARK(BM_AlsaPacedSinkPlayback)
    ->ArgName("device_rate")
    ->Arg(48000)
    ->Arg(44100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::playedSeconds = sorvanti::bench::takeNumberOption(arguments, "--seconds=", 10);
    int count = static_cast<int>(arguments.size());
    return sorvanti::bench::runBenchmarks(count, arguments.data()) && !sorvanti::failedRows ? 0 : 1;
}

#include "SorvantiPlatform/AudioHardware.h"

#include <cstdlib>
#include <mutex>

#include "SorvantiPlatform/AlsaAudioHardware.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/SimulatedAudioHardware.h"

namespace sorvanti {

namespace {
std::mutex sharedMutex;
std::shared_ptr<AudioHardware> sharedHardware;
}  // namespace

AudioHardware::AudioHardware(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

AudioHardware::~AudioHardware() = default;

std::shared_ptr<AudioHardware> AudioHardware::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedHardware) {
        const char* file = std::getenv("SORVANTI_SIMULATED_AUDIO");
        if (file == nullptr) {
            sharedHardware = AlsaAudioHardware::machine();
        } else {
            sharedHardware = SimulatedAudioHardware::fromEnvironment(file);
        }
    }
    return sharedHardware;
}

std::shared_ptr<AudioHardware> AudioHardware::replaceShared(std::shared_ptr<AudioHardware> hardware) {
    std::lock_guard lock(sharedMutex);
    std::swap(sharedHardware, hardware);
    return hardware;
}

std::optional<std::int64_t> AudioHardware::renderEngine(AudioEngine& engine, std::int64_t frames,
                                                        std::uint64_t endHostTime, double deviceRate, float* output) {
    return engine.renderCycle(frames, endHostTime, deviceRate, output);
}

void AudioHardware::notifyEngines(const std::vector<std::shared_ptr<AudioEngine>>& engines) {
    for (const auto& engine : engines) {
        engine->stopForHardwareChange();
        engine->postConfigurationChange();
    }
}

}  // namespace sorvanti

/*
 * Chooses and holds the process-wide audio hardware, and gives hardware implementations their way
 * into the engines. The hardware is built on first use, simulated or ALSA depending on one
 * environment variable, and one mutex guards it together with a simulation read ahead of time. The
 * engine calls are plain forwards: AudioEngine befriends only the base class, and friendship is
 * not inherited, so subclasses have to go through these static methods.
 */
#include "SorvantiPlatform/AudioHardware.h"

#include <cstdlib>
#include <mutex>

#include "SorvantiPlatform/AlsaAudioHardware.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/SimulatedAudioHardware.h"

namespace sorvanti {

namespace {
// Held while the hardware is built and the simulation file is read; it is not recursive, so that
// code must not call back into shared().
std::mutex sharedMutex;
std::shared_ptr<AudioHardware> sharedHardware;
// The simulation read by sharedSetupFailureReason() before the hardware is built, so that the
// hardware is the one that was judged.
std::optional<SimulatedAudioHardware::Simulation> readSimulation;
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
            if (!readSimulation) readSimulation = SimulatedAudioHardware::readSimulation(file);
            // Consumes the cached reading, whether it was made just now or by an earlier
            // sharedSetupFailureReason().
            sharedHardware = SimulatedAudioHardware::fromSimulation(std::move(*readSimulation));
            readSimulation.reset();
        }
    }
    return sharedHardware;
}

std::optional<std::string> AudioHardware::sharedSetupFailureReason() {
    std::lock_guard lock(sharedMutex);
    if (sharedHardware) return sharedHardware->setupFailureReason();
    const char* file = std::getenv("SORVANTI_SIMULATED_AUDIO");
    if (file == nullptr) return std::nullopt;
    if (!readSimulation) readSimulation = SimulatedAudioHardware::readSimulation(file);
    // The reading stays cached in both outcomes, so a later shared() does not read the file again.
    if (readSimulation->topology) return std::nullopt;
    return readSimulation->failure;
}

std::shared_ptr<AudioHardware> AudioHardware::replaceShared(std::shared_ptr<AudioHardware> hardware) {
    std::lock_guard lock(sharedMutex);
    std::swap(sharedHardware, hardware);
    // Drops a pending reading, so that after a null replacement the next shared() starts afresh.
    readSimulation.reset();
    return hardware;
}

std::optional<std::int64_t> AudioHardware::renderEngine(AudioEngine& engine, std::int64_t frames,
                                                        std::uint64_t endHostTime, double deviceRate, float* output) {
    return engine.renderCycle(frames, endHostTime, deviceRate, output);
}

void AudioHardware::skipEngineCycle(AudioEngine& engine, std::int64_t frames) { engine.skipCycle(frames); }

bool AudioHardware::engineRunsShortOf(const AudioEngine& engine, std::int64_t frames) {
    return engine.playerRunsShortOf(frames);
}

void AudioHardware::stopEngines(const std::vector<std::shared_ptr<AudioEngine>>& engines, EngineStop why) {
    for (const auto& engine : engines) engine->stopForHardwareChange(why == EngineStop::deviceWentAway);
}

void AudioHardware::postEngineChanges(const std::vector<std::shared_ptr<AudioEngine>>& engines) {
    for (const auto& engine : engines) engine->postConfigurationChange();
}

void AudioHardware::notifyEngines(const std::vector<std::shared_ptr<AudioEngine>>& engines, EngineStop why) {
    // Every engine is told to stop before the first observer is notified.
    stopEngines(engines, why);
    postEngineChanges(engines);
}

}  // namespace sorvanti

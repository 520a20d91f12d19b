#include "Fixtures/SimulatedAudio.h"

#include "SorvantiPlatform/AudioHostTime.h"

namespace sorvanti::fixtures {

SimulatedAudio::SimulatedAudio(AudioTopology topology)
    : clock_(std::make_shared<ManualClock>()),
      hardware_(SimulatedAudioHardware::make(std::move(topology), clock_)),
      previous_(AudioHardware::replaceShared(hardware_)) {}

SimulatedAudio::~SimulatedAudio() { AudioHardware::replaceShared(previous_); }

void SimulatedAudio::play(const std::string& uid, std::int64_t frames, double sampleRate) {
    const auto ticks = AudioHostTime::hostTimeForSeconds(static_cast<double>(frames) / sampleRate);
    clock_->setHostTicks(clock_->hostTicks() + ticks);
    hardware_->advance(uid, frames);
}

}  // namespace sorvanti::fixtures

#pragma once

#include <memory>

#include "SorvantiPlatform/SimulatedAudioHardware.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti::fixtures {

// A stepped simulated hardware on a manual clock, installed as the process-wide hardware for
// the lifetime of the object (components that look devices up find this one).
class SimulatedAudio {
public:
    explicit SimulatedAudio(AudioTopology topology = AudioTopology::defaultTopology());
    ~SimulatedAudio();
    SimulatedAudio(const SimulatedAudio&) = delete;
    SimulatedAudio& operator=(const SimulatedAudio&) = delete;

    SimulatedAudioHardware& hardware() { return *hardware_; }
    const std::shared_ptr<SimulatedAudioHardware>& shared() const { return hardware_; }
    ManualClock& clock() { return *clock_; }
    // The same clock for components that hold theirs by shared_ptr.
    const std::shared_ptr<ManualClock>& sharedClock() const { return clock_; }

    // Moves the clock by the duration of `frames` at `sampleRate` and renders them on the device.
    void play(const std::string& uid, std::int64_t frames, double sampleRate = 48000);

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<SimulatedAudioHardware> hardware_;
    std::shared_ptr<AudioHardware> previous_;
};

}  // namespace sorvanti::fixtures

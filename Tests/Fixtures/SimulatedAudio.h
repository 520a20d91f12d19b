#pragma once

#include <memory>
#include <string>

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
    // Renders `frames` on the device at the clock's time, as hardware().advance does; the way to
    // render on a thread that has a delayed clock reading armed.
    void render(const std::string& uid, std::int64_t frames);

    // Where a reading of the output clock is held up: after the render time was read, before the
    // capture's first host-clock read; or between that read and the capture's wall-clock read.
    enum class CaptureGap { beforeCapture, insideCapture };
    // The next reading of the output clock on the calling thread comes `seconds` late at `gap`,
    // as a thread that a loaded machine holds back there: the clock moves on and `uid` renders
    // what it passed meanwhile, in 5 ms cycles. One reading only. Until it came, that thread
    // renders through play() and render() only, and calls no other hardware operation that
    // reads the clock (setRenderStalled, setRenderHeld): the hardware reads the same clock.
    void delayNextClockReading(const std::string& uid, double seconds, CaptureGap gap);

private:
    class ReadingClock;

    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<ReadingClock> readingClock_;
    std::shared_ptr<SimulatedAudioHardware> hardware_;
    std::shared_ptr<AudioHardware> previous_;
};

}  // namespace sorvanti::fixtures

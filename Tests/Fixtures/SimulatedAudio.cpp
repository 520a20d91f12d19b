/*
 * Drives simulated audio hardware from a manual clock and can make one clock reading come late.
 * The hardware reads time through a wrapper around the manual clock, while play moves the manual
 * clock directly and so never uses up an armed delay. When the delayed reading comes, the wrapper
 * steps the clock and renders on the same thread before it returns the time. A thread-local flag
 * keeps the hardware's own readings during those renders from counting as the delayed one.
 */
#include "Fixtures/SimulatedAudio.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "SorvantiPlatform/AudioHostTime.h"

namespace sorvanti::fixtures {

namespace {

// Set while this thread renders through the fixture: the hardware then reads its own clock.
thread_local bool rendering = false;

void renderOn(SimulatedAudioHardware& hardware, const std::string& uid, std::int64_t frames) {
    struct Rendering {
        // Tied to scope so that the flag is cleared even if advance throws.
        Rendering() { rendering = true; }
        ~Rendering() { rendering = false; }
    } marked;
    hardware.advance(uid, frames);
}

}  // namespace

// The hardware's clock: the manual clock, which holds up the one reading a test delays.
class SimulatedAudio::ReadingClock final : public Clock {
public:
    explicit ReadingClock(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    double uptime() const override { return clock_->uptime(); }
    // A capture reads host, wall, host: a gap before the capture holds the first host read.
    std::uint64_t hostTicks() const override {
        hold(CaptureGap::beforeCapture);
        return clock_->hostTicks();
    }
    WallInstant wallNow() const override {
        hold(CaptureGap::insideCapture);
        return clock_->wallNow();
    }

    void arm(std::weak_ptr<SimulatedAudioHardware> hardware, std::string uid, double seconds, CaptureGap gap) {
        std::lock_guard lock(mutex_);
        // Binds the delay to the calling thread; arming again replaces a delay not yet used.
        delay_ = Delay{std::move(hardware), std::move(uid), seconds, gap, std::this_thread::get_id()};
    }

private:
    struct Delay {
        // Weak because the hardware is built with this clock; a strong reference back could keep
        // both alive.
        std::weak_ptr<SimulatedAudioHardware> hardware;
        std::string uid;
        double seconds = 0;
        CaptureGap gap = CaptureGap::beforeCapture;
        std::thread::id reader;
    };

    void hold(CaptureGap at) const {
        if (rendering) return;
        Delay delay;
        {
            std::lock_guard lock(mutex_);
            if (!delay_ || delay_->gap != at || delay_->reader != std::this_thread::get_id()) return;
            // Cleared before any stepping, so the delay applies once. The lock ends here too,
            // leaving other threads free to read the clock during the renders.
            delay = *std::exchange(delay_, std::nullopt);
        }
        const std::shared_ptr<SimulatedAudioHardware> hardware = delay.hardware.lock();
        // Rounds to whole 5 ms cycles of 240 frames, which is 48 kHz: 0.02 s gives 4 cycles, 0.012
        // s gives 2, and anything under 2.5 ms gives none.
        for (auto cycles = std::llround(delay.seconds / 0.005); cycles > 0; --cycles) {
            clock_->advance(0.005);
            if (hardware) renderOn(*hardware, delay.uid, 240);
        }
    }

    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    mutable std::optional<Delay> delay_;
};

SimulatedAudio::SimulatedAudio(AudioTopology topology)
    : clock_(std::make_shared<ManualClock>()),
      readingClock_(std::make_shared<ReadingClock>(clock_)),
      hardware_(SimulatedAudioHardware::make(std::move(topology), readingClock_)),
      previous_(AudioHardware::replaceShared(hardware_)) {}

SimulatedAudio::~SimulatedAudio() { AudioHardware::replaceShared(previous_); }

void SimulatedAudio::play(const std::string& uid, std::int64_t frames, double sampleRate) {
    // The clock moves first, so the render sees the time after these frames: 480 frames at 48000
    // move it by 10 ms.
    const auto ticks = AudioHostTime::hostTimeForSeconds(static_cast<double>(frames) / sampleRate);
    clock_->setHostTicks(clock_->hostTicks() + ticks);
    render(uid, frames);
}

void SimulatedAudio::render(const std::string& uid, std::int64_t frames) { renderOn(*hardware_, uid, frames); }

void SimulatedAudio::delayNextClockReading(const std::string& uid, double seconds, CaptureGap gap) {
    readingClock_->arm(hardware_, uid, seconds, gap);
}

}  // namespace sorvanti::fixtures

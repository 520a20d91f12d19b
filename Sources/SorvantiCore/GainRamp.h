#pragma once

#include <cstdint>

namespace sorvanti {

// A linear per-frame fade. Aiming starts from the current value, so a fade reversed midway
// continues from the gain reached; the last step lands exactly on the target.
struct GainRamp {
    double value = 0;
    double target = 0;
    double increment = 0;
    std::int64_t remaining = 0;

    bool atRest() const { return remaining == 0; }

    void aim(double newTarget, std::int64_t frames) {
        target = newTarget;
        remaining = frames;
        if (frames > 0) {
            increment = (newTarget - value) / static_cast<double>(frames);
        } else {
            value = newTarget;
            increment = 0;
        }
    }

    // The gain of the next frame.
    double step() {
        if (remaining < 1) return value;
        --remaining;
        value = (remaining == 0) ? target : value + increment;
        return value;
    }

    static GainRamp resting(double gain) { return GainRamp{gain, gain, 0, 0}; }

    friend bool operator==(const GainRamp&, const GainRamp&) = default;
};

}  // namespace sorvanti

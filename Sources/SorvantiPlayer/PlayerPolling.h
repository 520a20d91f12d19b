#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// How a runtime's loop on the main thread reads time and sleeps. The program uses the system
// clock and a real sleep; tests move a manual clock from `sleep`. Both may be called from the
// loop thread only (the clock itself is thread-safe).
struct PlayerPolling {
    // Step of every bounded wait for a background worker.
    static constexpr double waitStep = 0.01;

    std::shared_ptr<const Clock> clock;
    std::function<void(double seconds)> sleep;

    // The system clock (CLOCK_MONOTONIC uptime) and nanosleep.
    static PlayerPolling system();

    double uptime() const { return clock->uptime(); }
    WallInstant wallNow() const { return clock->wallNow(); }

    // Polls `condition` first and then the deadline `seconds` after the call, every 0.01 s.
    // Returns once the condition holds; throws PlayerFailure `code` once the deadline passed
    // without it. What the condition throws passes through.
    void waitUntil(double seconds, const std::function<bool()>& condition, const std::string& code) const;
};

}  // namespace sorvanti

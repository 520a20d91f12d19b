#pragma once

#include <cstdint>
#include <optional>

namespace sorvanti {

// The retry budget of the recovering audio player: how many retries were begun since the last
// renewal, and what a renewal needs. After a retry the budget is renewed once an output has
// played both `seconds` of uptime and `frames` of program frames since its start; without a
// reset period it is never renewed. A value; one thread.
struct RecoveryRetryWindow {
    struct Anchor {
        double time = 0;
        std::int64_t frame = 0;
        friend bool operator==(const Anchor&, const Anchor&) = default;
    };

    std::int64_t usedRetries = 0;
    std::optional<double> seconds;
    // ceil(sampleRate * seconds); 0 without a reset period.
    std::int64_t frames = 0;
    // Uptime and program frame of the latest successful output start.
    std::optional<Anchor> anchor;

    // Throws RecoveryPlayerFailure invalidConfiguration unless the sample rate is 44100 or 48000
    // and a reset period, when given, is finite and within 1...3600 seconds.
    RecoveryRetryWindow(std::int64_t sampleRate, std::optional<double> resetSeconds);

    // An output started at `now` at program frame `frame`.
    void begin(double now, std::int64_t frame);
    // Renews the budget (usedRetries 0, no anchor) and returns true only when a retry was used,
    // a reset period and an anchor exist, and `now` and `frame` have moved on from the anchor by
    // at least `seconds` and `frames`. Otherwise changes nothing and returns false.
    bool observe(double now, std::int64_t frame);
};

}  // namespace sorvanti

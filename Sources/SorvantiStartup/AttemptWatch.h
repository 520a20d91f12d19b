#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvanti {

struct AttemptLimits {
    double startupGrace = 0;  // longest wait for the first valid health document
    double stallLimit = 0;    // longest time without a health change or, while playing, output progress
    double stableAfter = 0;   // run time after which a healthy attempt counts as stable
};

// What the supervisor knows of one attempt's health, and the stall reason it comes to. Pure
// logic over the times (seconds of uptime) and health bytes it is given; single-threaded.
class AttemptWatch {
public:
    // `start` is the uptime right after the spawn, `firstProgress` the uptime read just before
    // it (the first time of output progress).
    AttemptWatch(AttemptLimits limits, std::int32_t childPID, double start, double firstProgress);

    // One health check at `now` with the bytes of "health.json", or nullopt when it could not be
    // read. A document that is not a non-empty object with this child's "pid" and string "phase"
    // and "audioState" counts as unreadable.
    void check(double now, const std::optional<std::string>& health);

    // After a check: true exactly once, when the attempt has had valid health, no pending reason
    // and at least `stableAfter` seconds since `start`.
    bool becomesStable(double now);

    // "startupStalled", "healthStalled" or "outputStalled" once a limit was passed.
    const std::optional<std::string>& pending() const { return pending_; }

private:
    AttemptLimits limits_;
    std::int32_t childPID_;
    double start_;
    double lastHealthChange_ = 0;
    std::optional<std::string> healthDigest_;
    bool healthSeen_ = false;
    bool baselineSet_ = false;
    std::int64_t baselineFrame_ = 0;
    std::optional<std::string> baselineRun_;
    double lastOutputProgress_;
    bool stable_ = false;
    std::optional<std::string> pending_;
};

// The bytes of "health.json" in the runtime root when it is a private file of at most 64 KiB;
// nullopt otherwise. Never throws a Failure.
std::optional<std::string> readHealth(const std::string& root);

}  // namespace sorvanti

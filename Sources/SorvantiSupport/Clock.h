#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace sorvanti {

// Wall-clock time as Unix seconds.
using WallInstant = double;

// The clocks every component is given instead of reading one itself.
// uptime: CLOCK_MONOTONIC seconds; hostTicks: CLOCK_MONOTONIC nanoseconds (one tick is one
// nanosecond); wallNow: Unix seconds. All methods may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;
    virtual std::uint64_t hostTicks() const = 0;
    virtual WallInstant wallNow() const = 0;
};

class SystemClock final : public Clock {
public:
    double uptime() const override;
    std::uint64_t hostTicks() const override;
    WallInstant wallNow() const override;
    // The process-wide instance.
    static const SystemClock& shared();
    // The same instance for owners that hold their clock by shared_ptr; it owns nothing.
    static std::shared_ptr<const Clock> sharedPointer();
};

// A clock that moves only when a test moves it. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000.0, std::uint64_t hostTicks = 1'000'000'000'000ULL,
                         WallInstant wall = 1'700'000'000.0);
    double uptime() const override;
    std::uint64_t hostTicks() const override;
    WallInstant wallNow() const override;

    void setUptime(double value);
    void setHostTicks(std::uint64_t value);
    void setWall(WallInstant value);
    // Moves all three clocks forward by the same number of seconds.
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    double uptime_;
    std::uint64_t hostTicks_;
    WallInstant wall_;
};

}  // namespace sorvanti

/*
 * Reads the kernel's monotonic and realtime clocks behind one interface, and offers a hand-driven
 * replacement whose three readings share one mutex. Each system reading is a fresh clock_gettime
 * call with no state kept between calls.
 */
#include "SorvantiSupport/Clock.h"

#include <cmath>
#include <ctime>

namespace sorvanti {

namespace {
timespec readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts;
}
}  // namespace

double SystemClock::uptime() const {
    timespec ts = readClock(CLOCK_MONOTONIC);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t SystemClock::hostTicks() const {
    timespec ts = readClock(CLOCK_MONOTONIC);
    // Integer arithmetic keeps every nanosecond, which a double would start to lose above 2^53: 2
    // s and 5 ns give 2,000,000,005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

WallInstant SystemClock::wallNow() const {
    timespec ts = readClock(CLOCK_REALTIME);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const SystemClock& SystemClock::shared() {
    // Never destroyed: threads of other static objects (the shared audio hardware's render
    // loops) may still read the clock while the process exits.
    static const SystemClock* const clock = new SystemClock();
    return *clock;
}

std::shared_ptr<const Clock> SystemClock::sharedPointer() {
    // The aliasing constructor pairs an empty owner with a real address, so the pointer is
    // non-null but has no reference count and never deletes the instance.
    return std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &shared());
}

ManualClock::ManualClock(double uptime, std::uint64_t hostTicks, WallInstant wall)
    : uptime_(uptime), hostTicks_(hostTicks), wall_(wall) {}

double ManualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

std::uint64_t ManualClock::hostTicks() const {
    std::lock_guard lock(mutex_);
    return hostTicks_;
}

WallInstant ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::setUptime(double value) {
    std::lock_guard lock(mutex_);
    uptime_ = value;
}

void ManualClock::setHostTicks(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    hostTicks_ = value;
}

void ManualClock::setWall(WallInstant value) {
    std::lock_guard lock(mutex_);
    wall_ = value;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    uptime_ += seconds;
    wall_ += seconds;
    // Rounding keeps a product just under a whole tick from losing one; advance(0.5) adds
    // 500,000,000. Negative seconds wrap in the unsigned sum and so move the ticks back.
    hostTicks_ += static_cast<std::uint64_t>(std::llround(seconds * 1e9));
}

}  // namespace sorvanti

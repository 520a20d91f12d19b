#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/SerialExecutor.h"

namespace sorvanti {

// What the monitor says at one moment. `decision` is "stopped", "invalidClock", "pending",
// "stale" or the held inspection's decision; the UID only comes with a fresh "ready", the age
// only with a held sample.
struct HeadphoneMonitorSnapshot {
    std::string decision{};
    std::optional<std::string> selectedUID{};
    std::optional<double> sampleAgeSeconds{};
    bool workerActive = false;
    std::uint64_t observations = 0;
    std::uint64_t discardedObservations = 0;
    // Why the headphone output cannot play (HeadphoneOutputInspection::headphoneUnavailableReason),
    // from the sample behind the decision.
    std::optional<std::string> unavailableReason{};

    // {"decision", "discardedObservations", "observations", "sampleAgeSeconds" when present,
    // "selectedUID" when present, "unavailableReason" when present, "workerActive"}.
    JsonValue toJson() const;
    // Requires decision, workerActive, observations and discardedObservations; takes the
    // others when present; ignores other keys. Throws JsonError.
    static HeadphoneMonitorSnapshot fromJson(const JsonObjectReader& object);

    friend bool operator==(const HeadphoneMonitorSnapshot&, const HeadphoneMonitorSnapshot&) = default;
};

// Runs the headphone inspection, which may block, on its own serial queue
// ("sorvanti.headphone-inspection") at a bounded rate, and answers the owner's questions at once
// from the latest result. A tick starts an inspection when none is running and `interval` has
// passed since the previous one ended; a sample's age counts from the tick that started it, and
// only while the owner ticks: a gap between two ticks longer than `interval` counts as `interval`
// (the owner, not the inspection, was held up: its process stopped, say).
// Results of an inspection that overlapped an invalidation or a stop are thrown away (counted).
//
// Two end states are never left: stopped (stop(), or the generation counter at its maximum) and
// invalid clock (a tick at a time that is not finite, negative or before the previous tick, or
// a clock read after an inspection earlier than the tick that started it). Clock faults never
// throw; they show as "invalidClock" in every later snapshot.
//
// Threads: every public operation may be called from the owner's thread and returns at once;
// state is guarded by the monitor's lock, which is never held while the inspection or the clock
// runs. At most one inspection is queued or running. A queued inspection keeps the monitor's
// state alive; destroying the monitor does not wait for it (stop() and wait for isIdle() first
// when the closures refer to things that end with the owner).
class HeadphoneRouteMonitor final {
public:
    using Inspect = std::function<HeadphoneOutputInspection()>;
    // Monotonic uptime in seconds.
    using UptimeClock = std::function<double()>;

    static constexpr std::string_view queueLabel = "sorvanti.headphone-inspection";

    // Throws OutputDeviceFailure unavailable unless `interval` is finite within 0.05...5 s and
    // `maximumAge` finite within 2 * interval...30 s. The inspection defaults to a fresh capture
    // of the process-wide hardware, the clock to the system's uptime. Closures run on the queue;
    // one that throws counts as an unavailable inspection or a faulty clock.
    HeadphoneRouteMonitor(double interval, double maximumAge, Inspect inspect = nullptr, UptimeClock clock = nullptr);
    ~HeadphoneRouteMonitor();
    HeadphoneRouteMonitor(const HeadphoneRouteMonitor&) = delete;
    HeadphoneRouteMonitor& operator=(const HeadphoneRouteMonitor&) = delete;

    // The owner's clock step at uptime `now`; may queue one inspection.
    void tick(double now);
    // The monitor's answer at `now`; changes nothing.
    HeadphoneMonitorSnapshot snapshot(double now) const;
    // Drops the held sample and makes the next tick inspect afresh; a running inspection's
    // result will be thrown away.
    void invalidate();
    // Stops for good and drops the held sample.
    void stop();
    // No inspection queued or running.
    bool isIdle() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<SerialExecutor> queue_;
};

// Decides for the recovering player whether the headphone output may be used now and which
// device to bind, and keeps the UID it handed out so that playback never moves to another device
// on its own: a different selection is refused until the player reports it lost its output.
// Owner's thread only; it reaches the monitor only through the monitor's locked operations.
class HeadphoneOutputAdmission final {
public:
    // The monitor must not be null.
    explicit HeadphoneOutputAdmission(std::shared_ptr<HeadphoneRouteMonitor> monitor);

    const std::shared_ptr<HeadphoneRouteMonitor>& monitor() const { return monitor_; }
    const std::optional<std::string>& boundUID() const { return boundUID_; }

    // Frees the reservation when the player waits for its output, then ticks the monitor. When
    // the player has just lost an output (it waits for it after any state but idle), the held
    // sample is dropped first, as by invalidate(): only a look after the loss may send it back.
    void tick(double now, AsyncRecoveryState audioState);
    // A fresh selection exists and is the reserved device (or nothing is reserved yet). It and
    // reserveUID judge the sample as of the last tick when `now` is later.
    bool isAvailable(double now) const;
    // Reserves and returns the selected UID. Throws OutputDeviceFailure unavailable without a
    // fresh selection or when another device is reserved (the reservation stays).
    std::string reserveUID(double now);
    // Binding the reserved device failed: the monitor inspects afresh; the reservation stays.
    void bindingFailed();

private:
    double judgedAt(double now) const;

    std::shared_ptr<HeadphoneRouteMonitor> monitor_;
    std::optional<std::string> boundUID_;
    AsyncRecoveryState lastAudioState_ = AsyncRecoveryState::idle;
    std::optional<double> lastTick_;
};

}  // namespace sorvanti

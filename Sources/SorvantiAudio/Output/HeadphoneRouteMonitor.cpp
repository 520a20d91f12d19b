/*
 * Keeps the latest result of a headphone inspection so that the owner can ask about the route
 * without waiting for one. A tick claims the single worker slot under the lock and queues the
 * work; the worker inspects unlocked, then stores its result if the generation it started with is
 * still current. snapshot turns the stored sample, its age and the end flags into one decision.
 * HeadphoneOutputAdmission sits on top: its tick passes on the time and reacts to the player's
 * state, and its questions are judged as of that tick, so the tick belongs first in a pass.
 */
#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

JsonValue HeadphoneMonitorSnapshot::toJson() const {
    JsonValue object = JsonValue::object();
    object["decision"] = decision;
    setIfPresent(object, "selectedUID", selectedUID);
    setIfPresent(object, "sampleAgeSeconds", sampleAgeSeconds);
    object["workerActive"] = workerActive;
    object["observations"] = observations;
    object["discardedObservations"] = discardedObservations;
    setIfPresent(object, "unavailableReason", unavailableReason);
    return object;
}

HeadphoneMonitorSnapshot HeadphoneMonitorSnapshot::fromJson(const JsonObjectReader& object) {
    return HeadphoneMonitorSnapshot{.decision = object.string("decision"),
                                    .selectedUID = object.optionalString("selectedUID"),
                                    .sampleAgeSeconds = object.optionalNumber("sampleAgeSeconds"),
                                    .workerActive = object.boolean("workerActive"),
                                    .observations = object.uint64("observations"),
                                    .discardedObservations = object.uint64("discardedObservations"),
                                    .unavailableReason = object.optionalString("unavailableReason")};
}

// Shared by the monitor and the queued closure. The const members are read without the lock; the
// fields after the mutex need it.
struct HeadphoneRouteMonitor::State {
    State(double interval, double maximumAge, Inspect inspect, UptimeClock clock)
        : inspect(std::move(inspect)), clock(std::move(clock)), interval(interval), maximumAge(maximumAge) {}

    const Inspect inspect;
    const UptimeClock clock;
    const double interval;
    const double maximumAge;

    mutable std::mutex lock;
    // True from the tick that claims the worker slot until the worker finishes or the queue
    // refuses the work.
    bool active = false;
    bool stopped = false;
    bool invalidClock = false;
    // Raised by invalidate(); a worker whose starting value no longer matches knows that its
    // result is outdated.
    std::uint64_t generation = 0;
    std::uint64_t observations = 0;
    std::uint64_t discarded = 0;
    std::optional<double> lastTick;
    // Time between ticks beyond `interval`, summed: the owner did not run (its process was
    // stopped, say), and the monitor cannot look more often than it is ticked.
    double unticked = 0;
    // Earliest uptime for the next inspection. 0 lets the next valid tick through, since valid
    // times are never negative.
    double nextPoll = 0;
    std::optional<double> sampleAt;
    std::optional<HeadphoneOutputInspection> inspection;

    // Caller holds the lock.
    void dropSampleLocked() {
        sampleAt.reset();
        inspection.reset();
    }

    // The queued work: inspects and reads the clock without the lock, then keeps or discards.
    void inspectStartedAt(std::uint64_t startedGeneration, double tickTime, double untickedAtStart) {
        std::optional<HeadphoneOutputInspection> result;
        try {
            result = inspect();
        } catch (...) {
            result = HeadphoneOutputInspection::unavailable();
        }
        double finishedAt = std::numeric_limits<double>::quiet_NaN();
        try {
            finishedAt = clock();
        } catch (...) {
            // Stays NaN: a faulty clock.
        }
        std::lock_guard guard(lock);
        // Cleared ahead of the checks so that a discarded or faulty run frees the slot too;
        // otherwise no later tick could inspect.
        active = false;
        if (stopped || invalidClock || generation != startedGeneration) {
            checked::saturatingIncrement(discarded);
            return;
        }
        if (!std::isfinite(finishedAt) || finishedAt < tickTime) {
            invalidClock = true;
            dropSampleLocked();
            return;
        }
        inspection = std::move(result);
        // Adds the gaps ticks recorded during the inspection, which could not shift a sample not
        // yet stored. With interval 1, a start at 10 and the next tick at 15 add 4, so the sample
        // counts from 14.
        sampleAt = tickTime + (unticked - untickedAtStart);
        checked::saturatingIncrement(observations);
        // Counted from the end, not the start, so even an inspection longer than the interval is
        // followed by a full pause.
        nextPoll = finishedAt + interval;
    }
};

HeadphoneRouteMonitor::HeadphoneRouteMonitor(double interval, double maximumAge, Inspect inspect, UptimeClock clock) {
    const bool intervalValid = std::isfinite(interval) && interval >= 0.05 && interval <= 5;
    // The next inspection may start one interval after the last ended, so a smaller maximumAge
    // could make samples stale before their renewal. An interval of 0.5 allows 1 to 30.
    if (!intervalValid || !std::isfinite(maximumAge) || maximumAge < 2 * interval || maximumAge > 30) {
        throw OutputDeviceFailure(OutputDeviceFailure::Case::unavailable);
    }
    if (!inspect) inspect = [] { return HeadphoneOutputInspection::capture(); };
    if (!clock) clock = [] { return SystemClock::shared().uptime(); };
    state_ = std::make_shared<State>(interval, maximumAge, std::move(inspect), std::move(clock));
    queue_ = makeSerialQueueExecutor(std::string(queueLabel));
}

HeadphoneRouteMonitor::~HeadphoneRouteMonitor() = default;

void HeadphoneRouteMonitor::tick(double now) {
    std::uint64_t startedGeneration = 0;
    double unticked = 0;
    {
        std::lock_guard guard(state_->lock);
        State& s = *state_;
        if (s.stopped || s.invalidClock) return;
        if (!std::isfinite(now) || now < 0 || (s.lastTick && *s.lastTick > now)) {
            s.invalidClock = true;
            s.dropSampleLocked();
            return;
        }
        // A sample ages only while the owner ticks: a gap longer than the interval counts as the
        // interval, so a sample is not stale only because the owner did not run to renew it.
        if (s.lastTick && now - *s.lastTick > s.interval) {
            // With interval 1, a sample from 10 and ticks at 10 and 15 give a gap of 4: the sample
            // moves to 14 and its age at 15 is 1, not 5.
            const double gap = now - *s.lastTick - s.interval;
            s.unticked += gap;
            if (s.sampleAt) *s.sampleAt += gap;
        }
        // Recorded before the early return, so that ticks which start nothing still count for the
        // order check and the gaps.
        s.lastTick = now;
        if (s.active || now < s.nextPoll) return;
        s.active = true;
        startedGeneration = s.generation;
        unticked = s.unticked;
    }
    // Submitted after the lock is released. The closure holds its own reference to the state and
    // never touches the monitor itself.
    const bool queued = queue_->submit([state = state_, startedGeneration, now, unticked] {
        state->inspectStartedAt(startedGeneration, now, unticked);
    });
    // The queue refused the work, so no worker will clear the flag. nextPoll is unchanged, and the
    // next tick tries again.
    if (!queued) {
        std::lock_guard guard(state_->lock);
        state_->active = false;
    }
}

HeadphoneMonitorSnapshot HeadphoneRouteMonitor::snapshot(double now) const {
    std::lock_guard guard(state_->lock);
    const State& s = *state_;
    HeadphoneMonitorSnapshot snapshot{
        .workerActive = s.active, .observations = s.observations, .discardedObservations = s.discarded};
    if (s.stopped) {
        snapshot.decision = "stopped";
    } else if (s.invalidClock || !std::isfinite(now) || now < 0 || (s.lastTick && *s.lastTick > now)) {
        snapshot.decision = "invalidClock";
    } else if (!s.sampleAt || !s.inspection) {
        snapshot.decision = "pending";
    } else if (*s.sampleAt > now) {
        snapshot.decision = "stale";
    } else {
        const double age = now - *s.sampleAt;
        snapshot.sampleAgeSeconds = age;
        // An age equal to maximumAge still passes. A sample that is too old keeps its age in the
        // answer but gives no UID.
        if (age > s.maximumAge) {
            snapshot.decision = "stale";
        } else {
            snapshot.decision = std::string(HeadphoneOutputInspection::rawValue(s.inspection->decision));
            if (s.inspection->decision == HeadphoneOutputInspection::Decision::ready) {
                snapshot.selectedUID = s.inspection->selectedUID;
            }
            snapshot.unavailableReason = s.inspection->headphoneUnavailableReason();
        }
    }
    return snapshot;
}

void HeadphoneRouteMonitor::invalidate() {
    std::lock_guard guard(state_->lock);
    State& s = *state_;
    // Wrapping round to 0 could make an old worker's generation look current again, so the monitor
    // ends instead.
    if (s.generation == std::numeric_limits<std::uint64_t>::max()) {
        s.stopped = true;
    } else {
        ++s.generation;
    }
    s.dropSampleLocked();
    // lastTick stays, so time still may not go back. If a worker is running, the fresh inspection
    // waits for a tick after it ends.
    s.nextPoll = 0;
}

void HeadphoneRouteMonitor::stop() {
    std::lock_guard guard(state_->lock);
    // `active` is left to the running worker, so isIdle() turns true only once that worker has
    // finished.
    state_->stopped = true;
    state_->dropSampleLocked();
}

bool HeadphoneRouteMonitor::isIdle() const {
    std::lock_guard guard(state_->lock);
    return !state_->active;
}

HeadphoneOutputAdmission::HeadphoneOutputAdmission(std::shared_ptr<HeadphoneRouteMonitor> monitor)
    : monitor_(std::move(monitor)) {}

void HeadphoneOutputAdmission::tick(double now, AsyncRecoveryState audioState) {
    if (audioState == AsyncRecoveryState::waitingForOutput) {
        // The output can be lost before a look shows it (the hardware stopped it): a sample taken
        // before that must not send the player back to a device that is gone.
        if (lastAudioState_ != AsyncRecoveryState::idle && lastAudioState_ != AsyncRecoveryState::waitingForOutput) {
            // Comes before the monitor's tick below, so that the same tick can already queue the
            // fresh inspection.
            monitor_->invalidate();
        }
        boundUID_.reset();
    }
    // Stored after the comparison, so one loss invalidates once. Repeating it on every waiting
    // tick would keep discarding the inspection meant to find the output.
    lastAudioState_ = audioState;
    lastTick_ = now;
    monitor_->tick(now);
}

// After a tick at 20, a question at 26 is judged at 20. One at 19 passes unchanged, and the
// monitor yields no UID for it.
double HeadphoneOutputAdmission::judgedAt(double now) const {
    // The owner asks in the pass it ticked in: time since that tick (its pass, or its process
    // stopped inside it) is the owner's, and says nothing about the route.
    return lastTick_ && now > *lastTick_ ? *lastTick_ : now;
}

bool HeadphoneOutputAdmission::isAvailable(double now) const {
    const HeadphoneMonitorSnapshot snapshot = monitor_->snapshot(judgedAt(now));
    return snapshot.selectedUID && (!boundUID_ || *boundUID_ == *snapshot.selectedUID);
}

// Checks again rather than relying on isAvailable, because the worker may replace the sample
// between the two calls. Reserving the same UID twice is allowed.
std::string HeadphoneOutputAdmission::reserveUID(double now) {
    const HeadphoneMonitorSnapshot snapshot = monitor_->snapshot(judgedAt(now));
    if (!snapshot.selectedUID || (boundUID_ && *boundUID_ != *snapshot.selectedUID)) {
        throw OutputDeviceFailure(OutputDeviceFailure::Case::unavailable);
    }
    boundUID_ = snapshot.selectedUID;
    return *boundUID_;
}

void HeadphoneOutputAdmission::bindingFailed() { monitor_->invalidate(); }

}  // namespace sorvanti

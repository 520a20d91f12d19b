#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/Eventually.h"
#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"

// The headphone route monitor runs its inspections on its own queue. Here every inspection waits
// until the test lets it finish, and the clock read after it is the test's, so what the monitor
// holds at any moment is fixed by the test, not by the machine's speed.
namespace sorvanti {

void PrintTo(const HeadphoneMonitorSnapshot& snapshot, std::ostream* out) { *out << writeJson(snapshot.toJson()); }

namespace {

using namespace testing;

HeadphoneOutputInspection readyOn(const std::string& uid, std::uint32_t id = 42) {
    return HeadphoneOutputInspection({HeadphoneDeviceInspection({id, uid, audio::transportBuiltIn}, true, true,
                                                                std::vector<std::uint32_t>{audio::terminalHeadphones},
                                                                2u, true)});
}

HeadphoneOutputInspection nothingPlugged() { return HeadphoneOutputInspection(std::vector<HeadphoneDeviceInspection>{}); }

// Inspections that block until the test hands each its result.
class HeldInspections {
public:
    HeadphoneRouteMonitor::Inspect inspect() const {
        return [shared = shared_] {
            std::unique_lock lock(shared->mutex);
            ++shared->started;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return !shared->results.empty(); });
            HeadphoneOutputInspection result = shared->results.front();
            shared->results.pop_front();
            return result;
        };
    }
    void finish(HeadphoneOutputInspection result) {
        std::lock_guard lock(shared_->mutex);
        shared_->results.push_back(std::move(result));
        shared_->changed.notify_all();
    }
    int started() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->started;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<HeadphoneOutputInspection> results;
        int started = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct MonitorRig {
    HeldInspections held;
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(0);
    std::shared_ptr<HeadphoneRouteMonitor> monitor;

    explicit MonitorRig(double interval = 0.25, double maximumAge = 1)
        : monitor(std::make_shared<HeadphoneRouteMonitor>(interval, maximumAge, held.inspect(),
                                                          [clock = clock] { return clock->load(); })) {}
    ~MonitorRig() {
        monitor->stop();
        if (!monitor->isIdle()) held.finish(nothingPlugged());
        EXPECT_TRUE(eventually([&] { return monitor->isIdle(); }));
    }

    // The running inspection returns `result`; the clock reads `finishedAt` after it.
    void complete(HeadphoneOutputInspection result, double finishedAt) {
        clock->store(finishedAt);
        held.finish(std::move(result));
        ASSERT_TRUE(eventually([&] { return monitor->isIdle(); }));
    }
    void waitStarted(int count) {
        ASSERT_TRUE(eventually([&] { return held.started() >= count; }));
    }
    // The admission's first tick at `now` starts the first inspection, which returns `result` at once.
    void firstLook(HeadphoneOutputAdmission& admission, double now, HeadphoneOutputInspection result) {
        admission.tick(now, AsyncRecoveryState::preparing);
        waitStarted(1);
        complete(std::move(result), now);
    }
};

TEST(HeadphoneRouteMonitorTest, RefusesIntervalsAndAgesOutOfRange) {
    struct Row {
        double interval;
        double maximumAge;
        bool accepted;
    };
    for (const auto& row : {Row{0.05, 0.1, true}, Row{0.05, 0.09, false}, Row{0.049, 1, false}, Row{5, 10, true},
                            Row{5.01, 30, false}, Row{5, 9.99, false}, Row{0.25, 30, true}, Row{0.25, 30.01, false},
                            Row{NAN, 1, false}, Row{0.25, INFINITY, false}}) {
        SCOPED_TRACE(std::to_string(row.interval) + " " + std::to_string(row.maximumAge));
        EXPECT_EQ(outcomeOf([&] { HeadphoneRouteMonitor(row.interval, row.maximumAge, nothingPlugged); }),
                  row.accepted ? "ok" : "OutputDeviceFailure.unavailable");
    }
}

TEST(HeadphoneRouteMonitorTest, InspectsOneAtATimeAtMostEveryInterval) {
    MonitorRig rig;
    EXPECT_EQ(rig.monitor->snapshot(0), (HeadphoneMonitorSnapshot{.decision = "pending"}));
    rig.monitor->tick(10);
    rig.waitStarted(1);
    EXPECT_EQ(rig.monitor->snapshot(10), (HeadphoneMonitorSnapshot{.decision = "pending", .workerActive = true}));
    rig.monitor->tick(10.1);  // one is running: nothing more starts
    rig.monitor->tick(10.2);
    rig.complete(readyOn("Phones"), 10.3);
    EXPECT_EQ(rig.held.started(), 1);
    // The age counts from the tick that started the inspection.
    EXPECT_EQ(rig.monitor->snapshot(10.5), (HeadphoneMonitorSnapshot{.decision = "ready",
                                                                      .selectedUID = "Phones",
                                                                      .sampleAgeSeconds = 0.5,
                                                                      .observations = 1}));

    rig.monitor->tick(10.54);  // the next may start 0.25 s after the previous one ended
    EXPECT_TRUE(rig.monitor->isIdle());
    rig.monitor->tick(10.55);
    rig.waitStarted(2);
    rig.complete(nothingPlugged(), 10.6);
    const auto snapshot = rig.monitor->snapshot(10.6);
    EXPECT_EQ(snapshot.decision, "waitingForJack");
    EXPECT_FALSE(snapshot.selectedUID);
    EXPECT_EQ(snapshot.observations, 2u);
}

TEST(HeadphoneRouteMonitorTest, ASampleOlderThanTheMaximumAgeIsStale) {
    MonitorRig rig(0.25, 1);
    rig.monitor->tick(10);
    rig.waitStarted(1);
    rig.complete(readyOn("Phones"), 10);
    const auto atLimit = rig.monitor->snapshot(11);
    EXPECT_EQ(atLimit.decision, "ready");
    EXPECT_EQ(atLimit.sampleAgeSeconds, 1.0);
    const auto beyond = rig.monitor->snapshot(11.0001);
    EXPECT_EQ(beyond.decision, "stale");
    EXPECT_FALSE(beyond.selectedUID);
    EXPECT_NEAR(*beyond.sampleAgeSeconds, 1.0001, 1e-9);
    // A snapshot before the last tick is refused without harm to later ones.
    EXPECT_EQ(rig.monitor->snapshot(9.9), (HeadphoneMonitorSnapshot{.decision = "invalidClock", .observations = 1}));
    EXPECT_EQ(rig.monitor->snapshot(10.5).decision, "ready");
}

// The owner stopped for 3 s (its whole process, say) between two ticks, and the monitor could not
// look meanwhile: its samples, the one held and the one being taken, age by no more than the
// interval across the gap. An inspection that hangs while the owner ticks still goes stale.
TEST(HeadphoneRouteMonitorTest, ASampleAgesOnlyWhileTheOwnerTicks) {
    MonitorRig rig(0.25, 1);
    rig.monitor->tick(10);
    rig.waitStarted(1);
    rig.complete(readyOn("Phones"), 10);
    rig.monitor->tick(10.1);
    rig.monitor->tick(13.1);  // 2.75 s beyond the interval; the next inspection starts
    rig.waitStarted(2);
    const auto resumed = rig.monitor->snapshot(13.1);
    EXPECT_EQ(resumed.decision, "ready");
    EXPECT_NEAR(*resumed.sampleAgeSeconds, 0.35, 1e-9);
    // Not a snapshot: the owner may ask what it likes when it likes.
    EXPECT_EQ(rig.monitor->snapshot(16.1).decision, "stale");
    for (double now = 13.2; now < 14.05; now += 0.1) rig.monitor->tick(now);
    const auto hung = rig.monitor->snapshot(14.0);
    EXPECT_EQ(hung.decision, "stale");
    EXPECT_NEAR(*hung.sampleAgeSeconds, 1.25, 1e-9);

    // The owner stops while an inspection runs: it lands aged as little.
    rig.complete(nothingPlugged(), 14.0);
    rig.monitor->tick(14.3);
    rig.waitStarted(3);
    rig.monitor->tick(14.4);
    rig.monitor->tick(17.4);
    rig.complete(readyOn("Phones"), 17.41);
    const auto landed = rig.monitor->snapshot(17.45);
    EXPECT_EQ(landed.decision, "ready");
    EXPECT_NEAR(*landed.sampleAgeSeconds, 0.4, 1e-9);
}

TEST(HeadphoneRouteMonitorTest, AClockFaultIsFinal) {
    struct Row {
        std::string name;
        std::function<void(MonitorRig&)> fault;
    };
    const std::vector<Row> rows = {
        {"a tick going back", [](MonitorRig& rig) { rig.monitor->tick(9.999); }},
        {"a tick at NaN", [](MonitorRig& rig) { rig.monitor->tick(NAN); }},
        {"a negative tick", [](MonitorRig& rig) { rig.monitor->tick(-1); }},
        {"a clock before the tick after an inspection",
         [](MonitorRig& rig) {
             rig.monitor->tick(10.5);
             rig.waitStarted(2);
             rig.complete(readyOn("Phones"), 10.4);
         }},
        {"a clock that is not finite after an inspection",
         [](MonitorRig& rig) {
             rig.monitor->tick(10.5);
             rig.waitStarted(2);
             rig.complete(readyOn("Phones"), INFINITY);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorRig rig;
        rig.monitor->tick(10);
        rig.waitStarted(1);
        rig.complete(readyOn("Phones"), 10.1);
        row.fault(rig);
        const int started = rig.held.started();
        for (const double now : {20.0, 30.0}) {
            rig.monitor->tick(now);
            const auto snapshot = rig.monitor->snapshot(now);
            EXPECT_EQ(snapshot.decision, "invalidClock");
            EXPECT_FALSE(snapshot.selectedUID);
            EXPECT_FALSE(snapshot.sampleAgeSeconds);
        }
        EXPECT_TRUE(rig.monitor->isIdle());
        EXPECT_EQ(rig.held.started(), started);
    }
}

TEST(HeadphoneRouteMonitorTest, ResultsThatOverlapAnInvalidationOrAStopAreDiscarded) {
    MonitorRig rig;
    rig.monitor->tick(10);
    rig.waitStarted(1);
    rig.monitor->invalidate();
    EXPECT_TRUE(rig.monitor->snapshot(10).workerActive);
    rig.complete(readyOn("Phones"), 10.1);
    EXPECT_EQ(rig.monitor->snapshot(10.1),
              (HeadphoneMonitorSnapshot{.decision = "pending", .discardedObservations = 1}));
    rig.monitor->tick(10.1);  // the invalidation allows a fresh inspection at once
    rig.waitStarted(2);
    rig.complete(readyOn("Phones"), 10.2);
    EXPECT_EQ(rig.monitor->snapshot(10.2).decision, "ready");

    rig.monitor->tick(10.5);
    rig.waitStarted(3);
    rig.monitor->stop();
    EXPECT_EQ(rig.monitor->snapshot(10.5), (HeadphoneMonitorSnapshot{.decision = "stopped",
                                                                      .workerActive = true,
                                                                      .observations = 1,
                                                                      .discardedObservations = 1}));
    EXPECT_FALSE(rig.monitor->isIdle());
    rig.complete(readyOn("Phones"), 10.6);
    EXPECT_EQ(rig.monitor->snapshot(11), (HeadphoneMonitorSnapshot{.decision = "stopped",
                                                                    .observations = 1,
                                                                    .discardedObservations = 2}));
    rig.monitor->tick(12);
    EXPECT_TRUE(rig.monitor->isIdle());
    EXPECT_EQ(rig.held.started(), 3);
}

TEST(HeadphoneRouteMonitorTest, SnapshotDocumentLeavesAbsentValuesOut) {
    const HeadphoneMonitorSnapshot pending{.decision = "pending", .workerActive = true, .observations = 3};
    EXPECT_EQ(writeJson(pending.toJson()),
              R"({"decision":"pending","discardedObservations":0,"observations":3,"workerActive":true})");
    const HeadphoneMonitorSnapshot ready{
        .decision = "ready", .selectedUID = "Phones", .sampleAgeSeconds = 0.5, .observations = 1};
    EXPECT_EQ(writeJson(ready.toJson()),
              R"({"decision":"ready","discardedObservations":0,"observations":1,"sampleAgeSeconds":0.5,)"
              R"("selectedUID":"Phones","workerActive":false})");
    for (const auto& snapshot : {pending, ready}) {
        EXPECT_EQ(HeadphoneMonitorSnapshot::fromJson(JsonObjectReader::parse(writeJson(snapshot.toJson()))), snapshot);
    }
    EXPECT_EQ(outcomeOf([] { HeadphoneMonitorSnapshot::fromJson(JsonObjectReader::parse(R"({"decision":"ready"})")); }),
              "JsonError.missingKey");
}

TEST(HeadphoneOutputAdmissionTest, AReservationHoldsUntilThePlayerLosesItsOutput) {
    MonitorRig rig;
    HeadphoneOutputAdmission admission(rig.monitor);
    EXPECT_FALSE(admission.isAvailable(10));
    EXPECT_EQ(outcomeOf([&] { admission.reserveUID(10); }), "OutputDeviceFailure.unavailable");

    rig.firstLook(admission, 10, readyOn("A"));
    EXPECT_TRUE(admission.isAvailable(10.1));
    EXPECT_EQ(admission.reserveUID(10.1), "A");
    EXPECT_EQ(admission.reserveUID(10.2), "A");

    // Another device is selected now: refused while the player still holds the first.
    admission.tick(10.3, AsyncRecoveryState::playing);
    rig.waitStarted(2);
    rig.complete(readyOn("B", 43), 10.3);
    EXPECT_FALSE(admission.isAvailable(10.4));
    EXPECT_EQ(outcomeOf([&] { admission.reserveUID(10.4); }), "OutputDeviceFailure.unavailable");
    EXPECT_EQ(admission.boundUID(), "A");

    admission.tick(10.6, AsyncRecoveryState::waitingForOutput);
    EXPECT_FALSE(admission.boundUID());
    rig.waitStarted(3);
    rig.complete(readyOn("B", 43), 10.6);
    EXPECT_TRUE(admission.isAvailable(10.7));
    EXPECT_EQ(admission.reserveUID(10.7), "B");
}

// The player can lose its output before the route's next look shows it (the hardware stopped the
// session: its jack was pulled): the sample it held until then must not send it straight back.
TEST(HeadphoneOutputAdmissionTest, ALostOutputWaitsForALookTakenAfterTheLoss) {
    MonitorRig rig;
    HeadphoneOutputAdmission admission(rig.monitor);
    // Waiting for the output from the start drops nothing: the first look is the one running.
    admission.tick(10, AsyncRecoveryState::idle);
    admission.tick(10.01, AsyncRecoveryState::waitingForOutput);
    rig.waitStarted(1);
    rig.complete(readyOn("A"), 10.02);
    EXPECT_TRUE(admission.isAvailable(10.03));
    EXPECT_EQ(rig.monitor->snapshot(10.03).discardedObservations, 0u);
    EXPECT_EQ(admission.reserveUID(10.03), "A");

    admission.tick(10.05, AsyncRecoveryState::playing);
    EXPECT_TRUE(admission.isAvailable(10.1));
    admission.tick(10.1, AsyncRecoveryState::waitingForOutput);
    EXPECT_FALSE(admission.isAvailable(10.1));
    EXPECT_EQ(rig.monitor->snapshot(10.1).decision, "pending");
    rig.waitStarted(2);  // at once, not after the interval
    rig.complete(nothingPlugged(), 10.15);
    admission.tick(10.2, AsyncRecoveryState::waitingForOutput);  // still waiting: the look holds
    EXPECT_EQ(rig.monitor->snapshot(10.2).decision, "waitingForJack");
    EXPECT_FALSE(admission.isAvailable(10.2));
}

// The owner asks in the pass it ticked in: stopped inside that pass (its process, between the
// tick and the player's question), it finds the route as the tick left it, not stale.
TEST(HeadphoneOutputAdmissionTest, TheRouteIsJudgedAsOfTheOwnersLastTick) {
    MonitorRig rig;
    HeadphoneOutputAdmission admission(rig.monitor);
    rig.firstLook(admission, 10, readyOn("A"));
    admission.tick(10.2, AsyncRecoveryState::preparing);
    EXPECT_EQ(rig.monitor->snapshot(13.5).decision, "stale");
    EXPECT_TRUE(admission.isAvailable(13.5));
    EXPECT_EQ(admission.reserveUID(13.5), "A");
    // Ticked again after the stop, it sees the gap and asks afresh.
    admission.tick(13.6, AsyncRecoveryState::playing);
    rig.waitStarted(2);
    EXPECT_TRUE(admission.isAvailable(13.6));
    rig.complete(nothingPlugged(), 13.65);
    EXPECT_FALSE(admission.isAvailable(13.7));
}

TEST(HeadphoneOutputAdmissionTest, AFailedBindingAsksForAFreshInspectionOfTheSameDevice) {
    MonitorRig rig;
    HeadphoneOutputAdmission admission(rig.monitor);
    rig.firstLook(admission, 10, readyOn("A"));
    EXPECT_EQ(admission.reserveUID(10), "A");

    admission.bindingFailed();
    EXPECT_EQ(admission.boundUID(), "A");
    EXPECT_FALSE(admission.isAvailable(10.05));
    EXPECT_EQ(rig.monitor->snapshot(10.05).decision, "pending");
    admission.tick(10.05, AsyncRecoveryState::preparing);  // at once, not after the interval
    rig.waitStarted(2);
    rig.complete(readyOn("A"), 10.1);
    EXPECT_TRUE(admission.isAvailable(10.1));

    // A clock fault makes the output unavailable for good.
    admission.tick(9, AsyncRecoveryState::playing);
    EXPECT_FALSE(admission.isAvailable(20));
    EXPECT_EQ(outcomeOf([&] { admission.reserveUID(20); }), "OutputDeviceFailure.unavailable");
}

}  // namespace
}  // namespace sorvanti

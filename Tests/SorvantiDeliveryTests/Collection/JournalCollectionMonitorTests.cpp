/*
 * Drives a JournalCollectionMonitor through begin, succeeded, failed, waiting and stopped calls
 * and checks the snapshot, its attention value and its JSON. The fixture's helpers run a whole
 * pass at a given uptime, and the tests then read the lane back from the snapshot. Two time scales
 * run side by side: wall times end up in the Unix fields, while uptimes feed the backlog age and
 * the sample dates. A lane's history builds up from pass to pass, so the order of calls inside a
 * test matters.
 */
#include "SorvantiDelivery/Collection/JournalCollectionMonitor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SorvantiDelivery/Transport/PrivateDocuments.h"

namespace sorvanti {
namespace {

using Reason = JournalCollectionReason::Case;
using Warnings = std::vector<std::string>;

// The comparison is made on the exact encoded text, so key order, number format and omitted keys
// are all part of what the tests fix.
std::string encodedText(const JsonValue& document) {
    const auto bytes = delivery::encoded(document);
    return std::string(bytes.begin(), bytes.end());
}

// A pending count of zero makes the state "caughtUp", and a positive one makes it "received". The
// remaining fields keep their defaults.
JournalCollectionResult result(const std::string& lane, std::int64_t pending, bool capacityWarning = false) {
    return JournalCollectionResult{.state = pending > 0 ? "received" : "caughtUp",
                                   .lane = lane,
                                   .pendingEvents = pending,
                                   .capacityWarning = capacityWarning};
}

// Drives whole passes the way the worker does: begin, then success or failure.
struct MonitorFixture : ::testing::Test {
    JournalCollectionMonitor monitor;
    // Moves on by 60 after each helper pass, so passes have distinct wall times. The golden JSON
    // below depends on this: the first pass begins at 1765432100 and the second at 1765432160.
    double wall = 1'765'432'100;

    // A lane without an entry makes at() throw, so a test that asks too early fails instead of
    // reading default values.
    const JournalCollectionLaneDiagnostics& lane(const std::string& name) {
        return monitor.snapshot().lanes.at(name);
    }
    // The success comes one wall second after the start, which keeps lastAttemptAtUnix and
    // lastSuccessAtUnix apart. Start and end share one uptime, so the age of a backlog is simply
    // the difference between the uptimes passed in.
    void succeed(const std::string& name, std::int64_t pending, double uptime, bool capacityWarning = false) {
        monitor.begin(name, wall, uptime);
        monitor.succeeded(result(name, pending, capacityWarning), wall + 1, uptime);
        wall += 60;
    }
    // failed() takes no time, so the attempt keeps the wall time that begin() recorded.
    void fail(const std::string& name, Reason reason, double uptime) {
        monitor.begin(name, wall, uptime);
        monitor.failed(name, reason);
        wall += 60;
    }
};

TEST_F(MonitorFixture, aFreshSnapshotIsWaitingWithoutLanesOrAttention) {
    // nextAttemptAtUnix has no value before the first waiting() call, and the JSON leaves the key
    // out instead of writing null.
    EXPECT_EQ(encodedText(monitor.snapshot().json()),
              R"({"lanes":{},"retryDelaySeconds":10,"schemaVersion":1,"workerState":"waiting"})");
    EXPECT_FALSE(monitor.snapshot().attention().has_value());
}

// Each count is compared with that of the lane's previous success, so the first one has no trend.
// Growth samples count consecutive rises, stop at 3 and fall back to 0 on an equal or smaller
// count. With 10, 20, 30, 40 the samples are 0, 1, 2, 3, and the warning appears with the third
// rise.
TEST_F(MonitorFixture, trendAndGrowthSamplesFollowThePendingCounts) {
    struct Step {
        std::int64_t pending;
        const char* trend;
        std::int64_t growth;
        bool growingWarning;
    };
    const Step steps[] = {
        {10, "unknown", 0, false},  {20, "growing", 1, false},   {30, "growing", 2, false},
        {40, "growing", 3, true},   {50, "growing", 3, true},    {50, "unchanged", 0, false},
        {60, "growing", 1, false},  {40, "shrinking", 0, false},
    };
    double uptime = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pending);
        // Eight steps of 10 seconds span 70 seconds, far below the 900 at which a backlog counts
        // as persistent, so that warning cannot mix into the expected lists.
        succeed("song", step.pending, uptime += 10);
        EXPECT_EQ(lane("song").pendingTrend, step.trend);
        EXPECT_EQ(lane("song").consecutiveGrowthSamples, step.growth);
        EXPECT_EQ(lane("song").warnings, step.growingWarning ? Warnings{"backlogGrowing"} : Warnings{});
    }
    // Lanes keep their own history.
    succeed("chime", 5, uptime += 10);
    EXPECT_EQ(lane("chime").pendingTrend, "unknown");
}

TEST_F(MonitorFixture, warningsComeFromCapacityAndBacklogSize) {
    struct Row {
        std::int64_t pending;
        bool capacityWarning;
        Warnings warnings;
    };
    // The size limit is inclusive: 4095 is quiet and 4096 warns. The capacity warning is taken
    // from the result and does not need a backlog, and it comes first when both apply.
    const Row rows[] = {
        {4095, false, {}},
        {4096, false, {"backlogLarge"}},
        {0, true, {"sourceCapacity"}},
        {5000, true, {"sourceCapacity", "backlogLarge"}},
    };
    for (const Row& row : rows) {
        // A new monitor for each row means there is no earlier count, so no growth warning can
        // join in. The success also arrives without a begin() and still sets the warnings.
        JournalCollectionMonitor fresh;
        fresh.succeeded(result("chime", row.pending, row.capacityWarning), wall, 50);
        EXPECT_EQ(fresh.snapshot().lanes.at("chime").warnings, row.warnings) << row.pending;
    }
}

TEST_F(MonitorFixture, aBacklogPersistsFromTheFirstSuccessThatSawItAcrossFailures) {
    succeed("song", 5, 1000);
    EXPECT_EQ(lane("song").backlogObservedSeconds, 0);
    fail("song", Reason::transport, 1500);
    // The age runs from the success at 1000, not from the failure at 1500: 1899.5 - 1000 = 899.5,
    // just under the limit. At 1900 it is exactly 900, which already warns.
    succeed("song", 7, 1899.5);
    EXPECT_EQ(lane("song").backlogObservedSeconds, 899.5);
    EXPECT_EQ(lane("song").warnings, Warnings{});
    succeed("song", 7, 1900);
    EXPECT_EQ(lane("song").backlogObservedSeconds, 900);
    EXPECT_EQ(lane("song").warnings, Warnings{"backlogPersistent"});

    // An empty backlog ends the age; the next backlog starts a new one.
    succeed("song", 0, 1950);
    EXPECT_EQ(lane("song").backlogObservedSeconds, 0);
    EXPECT_FALSE(monitor.backlogSince().contains("song"));
    succeed("song", 3, 2000);
    // The new backlog dates from 2000, so its age here is 2899 - 2000 = 899. Had the old start at
    // 1000 survived, it would be 1899 and would warn.
    succeed("song", 3, 2899);
    EXPECT_EQ(lane("song").backlogObservedSeconds, 899);
    EXPECT_EQ(lane("song").warnings, Warnings{});

    // An uptime before the backlog was first seen gives no negative age.
    succeed("song", 3, 1990);
    // The backlog was first seen at 2000, so 1990 would give -10, which is held at 0.
    EXPECT_EQ(lane("song").backlogObservedSeconds, 0);
}

TEST_F(MonitorFixture, failuresCountUntilASuccessAndCancellationIsNoFailure) {
    succeed("song", 12, 10);
    // Copied now, because a later lane() call reads the monitor as it is after the failures.
    const auto lastSuccess = lane("song").lastSuccessAtUnix;
    for (int attempt = 0; attempt < 4; ++attempt) fail("song", Reason::rateLimited, 20 + attempt);
    EXPECT_EQ(lane("song").consecutiveFailures, 4);
    EXPECT_EQ(lane("song").lastAttemptOutcome, "deferred");
    EXPECT_EQ(lane("song").failureReason, Reason::rateLimited);
    // A failure keeps what the last success found.
    EXPECT_EQ(lane("song").lastSuccessAtUnix, lastSuccess);
    // There has been a single success, so there was never a second count to compare with.
    EXPECT_EQ(lane("song").pendingTrend, "unknown");
    EXPECT_EQ(monitor.snapshot().attention(), "journalCollectionDeferred");

    // Cancellation replaces the outcome and nothing else checked here: the count stays at 4 and
    // the reason stays that of the last real failure.
    fail("song", Reason::cancelled, 30);
    EXPECT_EQ(lane("song").lastAttemptOutcome, "cancelled");
    EXPECT_EQ(lane("song").consecutiveFailures, 4);
    EXPECT_EQ(lane("song").failureReason, Reason::rateLimited);

    // With a second lane failing, the recovery of "song" is not enough to clear the attention. It
    // goes away once "chime" has succeeded too.
    fail("chime", Reason::databaseBusy, 31);
    succeed("song", 12, 40);
    EXPECT_EQ(lane("song").consecutiveFailures, 0);
    EXPECT_FALSE(lane("song").failureReason.has_value());
    EXPECT_EQ(monitor.snapshot().attention(), "journalCollectionDeferred");
    succeed("chime", 0, 41);
    EXPECT_FALSE(monitor.snapshot().attention().has_value());

    // Cancelling a lane that never failed raises no attention.
    JournalCollectionMonitor fresh;
    fresh.begin("chime", wall, 1);
    fresh.failed("chime", Reason::cancelled);
    fresh.stopped();
    EXPECT_FALSE(fresh.snapshot().attention().has_value());
    EXPECT_EQ(fresh.snapshot().lanes.at("chime").consecutiveFailures, 0);
}

TEST_F(MonitorFixture, workerStateFollowsWaitingPassesAndStop) {
    // The next attempt is the given time plus the delay: 1000.25 + 120 = 1120.25, with the
    // fraction kept.
    monitor.waiting(120, 1000.25);
    EXPECT_EQ(monitor.snapshot().workerState, "waiting");
    EXPECT_EQ(monitor.snapshot().retryDelaySeconds, 120);
    EXPECT_EQ(monitor.snapshot().nextAttemptAtUnix, 1120.25);

    monitor.begin("song", 1121, 500);
    EXPECT_EQ(monitor.snapshot().workerState, "collecting");
    EXPECT_FALSE(monitor.snapshot().nextAttemptAtUnix.has_value());
    EXPECT_EQ(lane("song").lastAttemptAtUnix, 1121);
    EXPECT_EQ(lane("song").lastAttemptOutcome, "inProgress");
    // Success and failure leave the worker state to the worker.
    monitor.succeeded(result("song", 1), 1122, 501);
    // This failure has no begin() of its own, so the attempt time stays at 1121 from the pass
    // above.
    monitor.failed("song", Reason::transport);
    EXPECT_EQ(monitor.snapshot().workerState, "collecting");
    EXPECT_EQ(lane("song").lastAttemptAtUnix, 1121);

    // Stopping changes the worker state but keeps the last delay and the lane history for whoever
    // reads the snapshot afterwards.
    monitor.stopped();
    EXPECT_EQ(monitor.snapshot().workerState, "cancelled");
    EXPECT_EQ(monitor.snapshot().retryDelaySeconds, 120);
    EXPECT_EQ(monitor.snapshot().lanes.size(), 1u);
}

TEST_F(MonitorFixture, samplesAreDatedFromTheStartOfTheSuccessfulPass) {
    monitor.begin("song", wall, 50);
    monitor.succeeded(result("song", 3), wall, 60);
    // The sample takes uptime 50 from begin(), not 60 from the success.
    EXPECT_EQ(monitor.snapshot().sampleUptimes.at("song"), 50);
    EXPECT_EQ(monitor.snapshot().results.at("song"), result("song", 3));

    // A start later than the end it is paired with gives no sample.
    monitor.begin("song", wall, 90);
    // The start at 90 lies after the end at 80. The sample from the pass before is dropped as
    // well, not left standing beside the newer result.
    monitor.succeeded(result("song", 3), wall, 80);
    EXPECT_FALSE(monitor.snapshot().sampleUptimes.contains("song"));
    // Nor does a success whose start was never seen.
    monitor.succeeded(result("chime", 3), wall, 80);
    EXPECT_FALSE(monitor.snapshot().sampleUptimes.contains("chime"));
}

TEST_F(MonitorFixture, otherLaneNamesChangeNothing) {
    monitor.waiting(60, wall);
    succeed("song", 4, 10);
    fail("chime", Reason::transport, 11);
    // Returns the worker to "waiting" with a next attempt set. A begin() that accepted a foreign
    // name would switch it to "collecting" and clear that time, which the comparison below would
    // then show.
    monitor.waiting(60, wall);
    const JournalCollectionMonitor before = monitor;
    // Names match exactly: a different case, an empty name and a longer name with the same
    // beginning are each ignored.
    for (const char* name : {"Song", "", "songs", "journal"}) {
        monitor.begin(name, wall, 20);
        monitor.succeeded(result(name, 9), wall, 21);
        monitor.failed(name, Reason::unknown);
    }
    EXPECT_EQ(monitor.snapshot(), before.snapshot());
    EXPECT_EQ(monitor.backlogSince(), before.backlogSince());
    EXPECT_EQ(monitor.attemptUptimes(), before.attemptUptimes());
}

TEST_F(MonitorFixture, diagnosticsJsonHasTheStatedKeysAndReadsBack) {
    monitor.waiting(240, 1000);
    succeed("song", 4100, 10, true);
    fail("chime", Reason::serverCapacity, 12);
    // The passes in between cleared the next attempt, so it is set again here: 1000.5 + 240 =
    // 1240.5.
    monitor.waiting(240, 1000.5);
    const JournalCollectionDiagnostics& diagnostics = monitor.snapshot();
    // Keys come in alphabetical order and values that are not set are left out: "chime" never
    // succeeded and has no lastSuccessAtUnix, "song" has no failureReason. The count of 4100 and
    // the capacity flag give "song" both warnings.
    const std::string golden =
        R"({"lanes":{"chime":{"backlogObservedSeconds":0,"consecutiveFailures":1,"consecutiveGrowthSamples":0,)"
        R"("failureReason":"serverCapacity","lastAttemptAtUnix":1765432160,"lastAttemptOutcome":"deferred",)"
        R"("pendingTrend":"unknown","warnings":[]},)"
        R"("song":{"backlogObservedSeconds":0,"consecutiveFailures":0,"consecutiveGrowthSamples":0,)"
        R"("lastAttemptAtUnix":1765432100,"lastAttemptOutcome":"succeeded","lastSuccessAtUnix":1765432101,)"
        R"("pendingTrend":"unknown","warnings":["sourceCapacity","backlogLarge"]}},)"
        R"("nextAttemptAtUnix":1240.5,"retryDelaySeconds":240,"schemaVersion":1,"workerState":"waiting"})";
    EXPECT_EQ(encodedText(diagnostics.json()), golden);

    JournalCollectionDiagnostics read = JournalCollectionDiagnostics::fromJson(JsonObjectReader::parse(golden));
    // Lanes are compared on their own because results and sample uptimes are not written to the
    // JSON, so a whole snapshot would not come back equal.
    EXPECT_EQ(read.lanes, diagnostics.lanes);
    EXPECT_EQ(read.nextAttemptAtUnix, 1240.5);
    EXPECT_TRUE(read.results.empty());
    EXPECT_TRUE(read.sampleUptimes.empty());

    // Only a JsonError counts as a refusal; another exception would escape and fail the test.
    auto refused = [](const std::string& text) {
        try {
            JournalCollectionDiagnostics::fromJson(JsonObjectReader::parse(text));
            return false;
        } catch (const JsonError&) {
            return true;
        }
    };
    // Leaves out the attempt and success times. Since the first text below is accepted, those are
    // optional, as are schemaVersion and nextAttemptAtUnix at the top level.
    const std::string lane =
        R"("lastAttemptOutcome":"deferred","consecutiveFailures":1,"pendingTrend":"unknown",)"
        R"("consecutiveGrowthSamples":0,"backlogObservedSeconds":0.5,"warnings":[])";
    EXPECT_FALSE(refused(R"({"workerState":"waiting","retryDelaySeconds":10,"lanes":{"song":{)" + lane + "}}}"));
    // A reason that is not known is refused, not mapped to a general one.
    EXPECT_TRUE(refused(R"({"workerState":"waiting","retryDelaySeconds":10,"lanes":{"song":{)" + lane +
                        R"(,"failureReason":"diskFull"}}})"));
    EXPECT_TRUE(refused(R"({"workerState":"waiting","lanes":{}})"));
    EXPECT_TRUE(refused(R"({"workerState":"waiting","retryDelaySeconds":10,"lanes":{"song":{"warnings":[]}}})"));
}

}  // namespace
}  // namespace sorvanti

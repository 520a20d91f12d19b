// The watch cancels the upload worker after SECONDS and waits for it a bounded time: a worker
// that never ends must fail the command instead of hanging it, and nothing may be printed then.
#include "SorvantiDeviceSync/JournalWatch.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceSyncRunSupport.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

using testing::runInProcess;

// A worker that becomes idle `idleAfterPolls` idleness tests after it was cancelled (never when
// negative), with a fixed snapshot.
class ScriptedWorker final : public JournalWatchWorker {
public:
    ScriptedWorker(int idleAfterPolls, JournalCollectionDiagnostics snapshot)
        : idleAfterPolls_(idleAfterPolls), snapshot_(std::move(snapshot)) {}

    void cancel() override { cancelled = true; }
    bool isIdle() const override {
        if (!cancelled || idleAfterPolls_ < 0) return false;
        return polls_++ >= idleAfterPolls_;
    }
    JournalCollectionDiagnostics snapshot() const override { return snapshot_; }

    std::atomic<bool> cancelled = false;

private:
    const int idleAfterPolls_;
    mutable int polls_ = 0;
    const JournalCollectionDiagnostics snapshot_;
};

JournalCollectionDiagnostics snapshotWithSongResult() {
    JournalCollectionDiagnostics diagnostics;
    diagnostics.workerState = "cancelled";
    diagnostics.lanes["song"].lastAttemptOutcome = "succeeded";
    diagnostics.results["song"] = JournalCollectionResult{.state = "caughtUp", .lane = "song", .receivedThrough = 7};
    return diagnostics;
}

// A watch on a manual clock whose sleeps move the clock, so the drain budget passes in no time.
struct ManualWatch {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedWorker> worker;
    std::vector<double> sleeps;
    std::vector<std::string> startedWith;

    explicit ManualWatch(int idleAfterPolls, double drainBudget = JournalWatch::drainBudgetSeconds)
        : worker(std::make_shared<ScriptedWorker>(idleAfterPolls, snapshotWithSongResult())),
          drainBudget_(drainBudget) {}

    DeviceSyncOperations operations() {
        JournalWatch watch;
        watch.start = [this](const std::filesystem::path& credential, const std::filesystem::path& root) {
            startedWith = {credential.string(), root.string()};
            return worker;
        };
        watch.sleep = [this](double seconds, const CancelToken& cancel) {
            cancel.throwIfCancelled();
            sleeps.push_back(seconds);
            clock->advance(seconds);
        };
        watch.clock = clock;
        watch.drainBudget = drainBudget_;
        return builtInDeviceSyncOperations(watch);
    }

private:
    double drainBudget_;
};

TEST(JournalWatch, aWorkerThatNeverEndsFailsAfterTheDrainBudgetWithNothingPrinted) {
    ManualWatch watch(-1, 2.0);
    const auto run = runInProcess({"--diagnostics", "--watch-journals", "/c/credential.json", "/r", "7"},
                                  watch.operations());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "device_sync_failed\n{\"collectionReason\":\"unknown\"}\n");
    EXPECT_TRUE(watch.worker->cancelled);
    ASSERT_FALSE(watch.sleeps.empty());
    EXPECT_EQ(watch.sleeps.front(), 7);
    // 2 s of 10 ms polls, give or take one for rounding of the sums.
    EXPECT_NEAR(static_cast<double>(watch.sleeps.size() - 1), 200, 1);
    EXPECT_EQ(watch.startedWith, (std::vector<std::string>{"/c/credential.json", "/r"}));
}

TEST(JournalWatch, anEndedWorkerPrintsItsResultsByLane) {
    ManualWatch watch(3);
    const auto run = runInProcess({"--watch-journals", "/c", "/r", "1"}, watch.operations());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, R"({"song":{"capacityWarning":false,"databaseBytes":0,"lane":"song","pendingEvents":0,)"
                       R"("receivedThrough":7,"state":"caughtUp"}})"
                       "\n");
    // One sleep of SECONDS, then three polls before the worker reported idle.
    EXPECT_EQ(watch.sleeps, (std::vector<double>{1, 0.01, 0.01, 0.01}));
}

TEST(JournalWatch, theDiagnosticsFlagPrintsResultsAndTheSnapshotWithoutItsResults) {
    ManualWatch watch(0);
    const auto run = runInProcess({"--diagnostics", "--watch-journals", "/c", "/r", "1"}, watch.operations());
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonObjectReader printed = JsonObjectReader::parse(run.out);
    EXPECT_EQ(printed.keys(), (std::vector<std::string>{"diagnostics", "results"}));
    EXPECT_EQ(printed.object("results").keys(), std::vector<std::string>{"song"});
    EXPECT_EQ(printed.object("diagnostics").keys(),
              (std::vector<std::string>{"lanes", "retryDelaySeconds", "schemaVersion", "workerState"}));
    // An already idle worker is never waited for.
    EXPECT_EQ(watch.sleeps, std::vector<double>{1});
}

TEST(JournalWatch, noResultsYetIsAnEmptyObject) {
    JournalWatch empty;
    auto worker = std::make_shared<ScriptedWorker>(0, JournalCollectionDiagnostics{});
    empty.start = [&](const std::filesystem::path&, const std::filesystem::path&) { return worker; };
    empty.sleep = [](double, const CancelToken&) {};
    EXPECT_EQ(writeJson(empty.run("/c", "/r", 1, false)), "{}");
}

TEST(JournalWatch, aCancelledMainTaskEndsTheSleepWithTheCancelledReason) {
    ManualWatch watch(0);
    CancelSource source;
    source.cancel();
    const auto run =
        runInProcess({"--diagnostics", "--watch-journals", "/c", "/r", "5"}, watch.operations(), source.token());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "device_sync_failed\n{\"collectionReason\":\"cancelled\"}\n");
}

}  // namespace
}  // namespace sorvanti

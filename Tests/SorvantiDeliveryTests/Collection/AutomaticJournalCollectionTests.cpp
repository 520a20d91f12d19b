/*
 * Drives an AutomaticJournalCollection worker against a fake server and checks when it sends, how
 * long it waits and what its snapshot reports. The worker sleeps, makes a pass over the song and
 * chime lanes, and picks the next delay from the outcome. Apart from the test with the real sleep,
 * ScriptedSleeps controls the waiting: a test frees a number of sleeps, starts the worker and
 * usually waits for the next sleep to begin. At that point the earlier passes are over and the
 * worker is held still, so its state can be compared exactly.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDeliveryTests/Collection/CollectionTestSupport.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::JournalBatchAnswer;
using Reason = JournalCollectionReason::Case;

// The worker's sleeps: each is recorded; the first `free` ones move the clock on and return at
// once, later ones wait until allow() frees them or the worker is cancelled.
class ScriptedSleeps {
public:
    explicit ScriptedSleeps(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // The returned function keeps a bare `this`, so this object must outlive the worker that calls
    // it; the fixture's destructor sees to that.
    std::function<void(double, const CancelToken&)> function() {
        return [this](double seconds, const CancelToken& cancel) { sleep(seconds, cancel); };
    }
    void allow(std::size_t count) {
        std::lock_guard guard(mutex_);
        free_ += count;
        changed_.notify_all();
    }
    // Waits until `count` sleeps began; false after the margin against a broken worker.
    bool waitForSleeps(std::size_t count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return delays_.size() >= count; });
    }
    std::vector<double> delays() {
        std::lock_guard guard(mutex_);
        return delays_;
    }

private:
    void sleep(double seconds, const CancelToken& cancel) {
        std::unique_lock guard(mutex_);
        delays_.push_back(seconds);
        // Sleeps are numbered from 1: with two freed, the first and second return and the third
        // waits.
        const std::size_t index = delays_.size();
        changed_.notify_all();
        // The wait returns the condition's value, so it is false just when cancelling ends it
        // while this sleep is not freed. Throwing then skips the advance below, and a cancelled
        // sleep leaves the clock where it was.
        if (!changed_.wait(guard, cancel.stopToken(), [&] { return index <= free_; })) throw CancellationError();
        clock_->advance(seconds);
    }

    std::shared_ptr<ManualClock> clock_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<double> delays_;
    std::size_t free_ = 0;
};

struct AutomaticJournalCollectionTest : ::testing::Test, testing::CollectionFixture {
    std::shared_ptr<ManualClock> sharedClock = std::make_shared<ManualClock>(5000.0, 0, 1'765'400'000.0);
    ScriptedSleeps sleeps{sharedClock};
    fs::path root = scratch / "root";
    std::shared_ptr<AutomaticJournalCollection> worker;

    AutomaticJournalCollectionTest() {
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
    }
    ~AutomaticJournalCollectionTest() override {
        // The worker uses `sleeps`, the endpoint and the scratch directory, so it has to be idle
        // before they are destroyed. Cancelling just asks it to stop; isIdle tells when it has.
        if (worker) {
            worker->cancel();
            EXPECT_TRUE(testing::eventually([&] { return worker->isIdle(); }));
        }
    }
    void start(std::int64_t initialDelay = AutomaticJournalCollection::playerInitialDelaySeconds) {
        worker = AutomaticJournalCollection::start(credentialPath, root, std::nullopt, initialDelay,
                                                   {.clock = sharedClock, .sleep = sleeps.function()});
    }
    fs::path laneJournal(const std::string& lane) const {
        return root / (lane == "song" ? "journal" : "chime-journal");
    }
    JournalCollectionLaneDiagnostics lane(const std::string& name) const { return worker->snapshot().lanes.at(name); }
};

TEST_F(AutomaticJournalCollectionTest, failedPassesBackOffTo300SecondsAndACleanPassReturnsTo60) {
    testing::appendJournalEvents(laneJournal("song"), 1, 150);
    endpoint.script({JournalBatchAnswer::failure(503), JournalBatchAnswer::failure(503),
                     JournalBatchAnswer::failure(503), JournalBatchAnswer::failure(503)});
    sleeps.allow(2);
    start();
    ASSERT_TRUE(sleeps.waitForSleeps(3));
    // 10 is the initial delay. After a failed pass the delay doubles from 60, giving 120 and 240;
    // the third sleep is held, so two passes have run.
    EXPECT_EQ(sleeps.delays(), (std::vector<double>{10, 120, 240}));
    EXPECT_EQ(worker->attention(), "journalCollectionDeferred");
    EXPECT_EQ(lane("song").failureReason, Reason::serviceUnavailable);
    EXPECT_EQ(lane("song").consecutiveFailures, 2);
    EXPECT_EQ(worker->snapshot().retryDelaySeconds, 240);
    EXPECT_TRUE(worker->results().empty());

    sleeps.allow(3);
    ASSERT_TRUE(sleeps.waitForSleeps(6));
    // Doubling 240 would give 480, but the delay stops at 300. The fifth pass succeeds and brings
    // it back to 60.
    EXPECT_EQ(sleeps.delays(), (std::vector<double>{10, 120, 240, 300, 300, 60}));
    const JournalCollectionDiagnostics snapshot = worker->snapshot();
    EXPECT_EQ(snapshot.workerState, "waiting");
    EXPECT_EQ(snapshot.retryDelaySeconds, 60);
    EXPECT_EQ(snapshot.nextAttemptAtUnix, sharedClock->wallNow() + 60);
    EXPECT_EQ(snapshot.lanes.at("song").lastAttemptOutcome, "succeeded");
    EXPECT_FALSE(worker->attention().has_value());
    // A pass sends one batch, here 64 of the 150 events, so a clean pass need not empty the
    // journal.
    EXPECT_EQ(worker->results().at("song").receivedThrough, 64);
    EXPECT_EQ(snapshot.sampleUptimes.count("song"), 1u);
    EXPECT_EQ(endpoint.received().size(), 5u);
    EXPECT_FALSE(fs::exists(root / "chime-journal"));
    EXPECT_FALSE(worker->isIdle());
}

TEST_F(AutomaticJournalCollectionTest, cancellingAnUploadStopsTheWorkerWithoutAttention) {
    testing::appendJournalEvents(laneJournal("song"), 1, 10);
    endpoint.script({JournalBatchAnswer::hang()});
    sleeps.allow(1);
    start();
    // Once the request has arrived it hangs, which keeps the worker inside its pass until cancel()
    // is called.
    ASSERT_TRUE(endpoint.waitForRequests(1));
    EXPECT_EQ(worker->snapshot().workerState, "collecting");
    worker->cancel();
    EXPECT_TRUE(testing::eventually([&] { return worker->isIdle(); }));

    const JournalCollectionDiagnostics snapshot = worker->snapshot();
    EXPECT_EQ(snapshot.workerState, "cancelled");
    EXPECT_FALSE(snapshot.nextAttemptAtUnix.has_value());
    EXPECT_EQ(snapshot.lanes.at("song").lastAttemptOutcome, "cancelled");
    EXPECT_FALSE(snapshot.lanes.at("song").failureReason.has_value());
    EXPECT_EQ(snapshot.lanes.at("song").consecutiveFailures, 0);
    EXPECT_FALSE(worker->attention().has_value());
    EXPECT_EQ(sleeps.delays(), std::vector<double>{10}) << "no sleep after a cancelled pass";
    worker->cancel();  // again: nothing more happens
    EXPECT_TRUE(worker->isIdle());
}

// The real sleep: the first pass would be 10 s away.
TEST_F(AutomaticJournalCollectionTest, cancellingDuringTheInitialDelayAttemptsNothing) {
    testing::appendJournalEvents(laneJournal("song"), 1, 10);
    worker = AutomaticJournalCollection::start(credentialPath, root, std::nullopt);
    const JournalCollectionDiagnostics initial = worker->snapshot();
    EXPECT_EQ(initial.workerState, "waiting");
    EXPECT_EQ(initial.retryDelaySeconds, 10);
    ASSERT_TRUE(initial.nextAttemptAtUnix.has_value());
    worker->cancel();
    EXPECT_TRUE(testing::eventually([&] { return worker->isIdle(); }));
    const JournalCollectionDiagnostics snapshot = worker->snapshot();
    EXPECT_EQ(snapshot.workerState, "cancelled");
    EXPECT_FALSE(snapshot.nextAttemptAtUnix.has_value());
    EXPECT_TRUE(snapshot.lanes.empty());
    EXPECT_TRUE(endpoint.received().empty());
    EXPECT_FALSE(fs::exists(root / "log-collection"));
}

TEST_F(AutomaticJournalCollectionTest, lanesWithoutAJournalAreSkippedUntilOneAppears) {
    // An empty song directory and a missing chime one both count as no journal; such passes are
    // clean and keep the delay at 60.
    fs::create_directory(laneJournal("song"));
    sleeps.allow(3);
    start();
    ASSERT_TRUE(sleeps.waitForSleeps(4));
    EXPECT_EQ(sleeps.delays(), (std::vector<double>{10, 60, 60, 60}));
    EXPECT_TRUE(worker->snapshot().lanes.empty());
    EXPECT_TRUE(worker->results().empty());
    EXPECT_FALSE(worker->attention().has_value());

    // The worker is held in its fourth sleep, so the journal is complete before the next pass
    // looks for it.
    testing::appendJournalEvents(laneJournal("chime"), 1, 3);
    sleeps.allow(1);
    ASSERT_TRUE(sleeps.waitForSleeps(5));
    EXPECT_EQ(worker->results().at("chime").receivedThrough, 3);
    EXPECT_EQ(worker->snapshot().lanes.count("song"), 0u);
    EXPECT_TRUE(fs::is_directory(root / "log-collection" / "chime"));
}

// The device sync program holds the song outbox while the watch starts at once.
TEST_F(AutomaticJournalCollectionTest, aBusyLaneFailsAloneAndLengthensTheDelay) {
    testing::appendJournalEvents(laneJournal("song"), 1, 5);
    testing::appendJournalEvents(laneJournal("chime"), 1, 7);
    fs::create_directories(root / "log-collection" / "song");
    fs::permissions(root / "log-collection", fs::perms::owner_all);
    fs::permissions(root / "log-collection" / "song", fs::perms::owner_all);
    // `held` keeps the lock until the test ends, so the song lane finds its outbox taken during
    // the pass.
    auto held = FileLock::tryAcquire(root / "log-collection" / "song" / "collection.lock");
    ASSERT_TRUE(held.has_value());

    sleeps.allow(1);
    // An initial delay of 0 still goes through the sleep function, so it is recorded and needs one
    // freed sleep.
    start(0);
    ASSERT_TRUE(sleeps.waitForSleeps(2));
    // One failed lane is enough to double 60 to 120, though the chime lane delivered its events in
    // the same pass.
    EXPECT_EQ(sleeps.delays(), (std::vector<double>{0, 120}));
    EXPECT_EQ(lane("song").failureReason, Reason::outboxBusy);
    EXPECT_EQ(lane("song").lastAttemptOutcome, "deferred");
    EXPECT_EQ(worker->results().count("song"), 0u);
    EXPECT_EQ(worker->results().at("chime").receivedThrough, 7);
    EXPECT_EQ(worker->attention(), "journalCollectionDeferred");
}

}  // namespace
}  // namespace sorvanti

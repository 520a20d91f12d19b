#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using Failure = DeviceDownloadFailure::Case;
namespace fs = std::filesystem;

const DeviceDownloadResult installed{.state = "installed", .releaseID = "release-7", .generation = 7};

using testing::eventually;

// A pass held at a latch until the test opens it; it then returns `result` or throws `error`.
// It ignores cancellation on purpose, to show what the worker does while a pass will not stop.
struct LatchedPass {
    std::mutex mutex;
    // Serves two kinds of waiter, the pass waiting for `open` and the test waiting for `entered`,
    // so changes are signalled with notify_all; notify_one could wake the wrong one.
    std::condition_variable changed;
    // Never closed again, so passes started after release() run straight through.
    bool open = false;
    int entered = 0;
    int finished = 0;
    bool sawCancellation = false;
    fs::path credentialURL;
    fs::path root;
    std::exception_ptr error;

    static AsyncDeviceDownload::Pass of(const std::shared_ptr<LatchedPass>& latch) {
        // The pass holds its own reference to the latch, which keeps the mutex and fields alive
        // however long the pass runs.
        return [latch](const fs::path& credentialURL, const fs::path& root, const CancelToken& cancel) {
            std::unique_lock lock(latch->mutex);
            latch->credentialURL = credentialURL;
            latch->root = root;
            // Raised after the paths are stored and under the same lock, so a test back from
            // waitEntered can read them.
            ++latch->entered;
            latch->changed.notify_all();
            // Waiting gives up the mutex, which lets waitEntered() and release() take it
            // meanwhile.
            latch->changed.wait(lock, [&] { return latch->open; });
            // Read only once the latch is open, so a cancel made during the hold is seen here.
            latch->sawCancellation = cancel.isCancelled();
            // Counted before the pass returns or throws, so hasFinished() can be true a moment
            // before the worker has stopped being active.
            ++latch->finished;
            if (latch->error) std::rethrow_exception(latch->error);
            return installed;
        };
    }
    void waitEntered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool hasFinished() {
        std::lock_guard lock(mutex);
        return finished > 0;
    }
};

struct AsyncDeviceDownloadTests : ::testing::Test {
    // Must come before `worker`, whose pass is made from it.
    std::shared_ptr<LatchedPass> latch = std::make_shared<LatchedPass>();
    std::shared_ptr<AsyncDeviceDownload> worker =
        AsyncDeviceDownload::make("/var/sorvanti/credential.json", "/var/sorvanti/inbox", LatchedPass::of(latch));

    void TearDown() override {
        // Never leave a pass parked at the latch behind the test.
        latch->release();
        // Three endings count as done: the test gave up its worker, the worker is idle, or a pass
        // got past the latch.
        EXPECT_TRUE(eventually([&] { return !worker || !worker->workerActive() || latch->hasFinished(); }));
    }
};

TEST_F(AsyncDeviceDownloadTests, runsOnePassAtATimeAndHoldsItsOutcomeUntilTaken) {
    EXPECT_FALSE(worker->takeResult().has_value());
    EXPECT_FALSE(worker->workerActive());

    ASSERT_TRUE(worker->start());
    EXPECT_TRUE(worker->workerActive());
    // Refused while a pass is active; the request is not queued, as the entry and the single
    // outcome below show.
    EXPECT_FALSE(worker->start());
    latch->waitEntered(1);
    EXPECT_EQ(latch->credentialURL, "/var/sorvanti/credential.json");
    EXPECT_EQ(latch->root, "/var/sorvanti/inbox");
    EXPECT_FALSE(worker->takeResult().has_value());

    latch->release();
    ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
    // The outcome waits: no new pass until it is taken.
    EXPECT_FALSE(worker->start());
    auto outcome = worker->takeResult();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, DeviceDownloadOutcome::completed(installed));
    EXPECT_FALSE(latch->sawCancellation);
    // Taking the outcome empties the slot, and that is what permits the next start.
    EXPECT_FALSE(worker->takeResult().has_value());

    // The latch is still open from above, so this pass ends without help.
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
    EXPECT_TRUE(worker->takeResult().has_value());
}

TEST_F(AsyncDeviceDownloadTests, cancelDuringAPassStaysActiveUntilItEndsThenPublishesNothingForEver) {
    ASSERT_TRUE(worker->start());
    latch->waitEntered(1);
    worker->cancel();
    // Cancelling only raises the token. The worker counts as active until the pass really returns,
    // so two passes cannot overlap.
    EXPECT_TRUE(worker->workerActive());
    EXPECT_FALSE(worker->start());

    latch->release();
    ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
    EXPECT_TRUE(latch->sawCancellation);
    // The pass returned a normal result, yet nothing is published, and the refused start after it
    // shows that cancelling is final.
    EXPECT_FALSE(worker->takeResult().has_value());
    EXPECT_FALSE(worker->start());
    worker->cancel();
    EXPECT_FALSE(worker->workerActive());
}

TEST_F(AsyncDeviceDownloadTests, cancelDiscardsAWaitingOutcome) {
    // Opened before the start so the pass completes and its outcome is already waiting when
    // cancel() comes.
    latch->release();
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
    worker->cancel();
    EXPECT_FALSE(worker->takeResult().has_value());
    EXPECT_FALSE(worker->start());
}

TEST_F(AsyncDeviceDownloadTests, aWorkerReleasedDuringAPassCancelsItAndDropsTheOutcome) {
    ASSERT_TRUE(worker->start());
    latch->waitEntered(1);
    // Drops the test's reference while the latch is still closed. If releasing the worker waited
    // for the pass, this line would hang, because the latch opens only on the next one.
    worker.reset();
    latch->release();
    // Polls the latch because there is no worker left to ask.
    ASSERT_TRUE(eventually([&] { return latch->hasFinished(); }));
    EXPECT_TRUE(latch->sawCancellation);
}

TEST(AsyncDeviceDownloadClassificationTests, everyThrownErrorBecomesOneFailureKind) {
    struct Row {
        const char* label;
        std::exception_ptr error;
        Failure failure;
    };
    auto sync = [](SyncError::Case c) { return std::make_exception_ptr(SyncError(c)); };
    // Stale assignments, transport trouble and a spent budget may pass by themselves and are
    // retryable. Disk, integrity, credential and state errors need someone to act, and an
    // exception of an unknown type is put with them.
    const Row rows[] = {
        {"stale assignment", sync(SyncError::Case::staleAssignment), Failure::retryable},
        {"server transport", sync(SyncError::Case::transport), Failure::retryable},
        {"receiver budget spent", std::make_exception_ptr(SyncError::budgetExhausted()), Failure::retryable},
        {"disk capacity", sync(SyncError::Case::capacity), Failure::requiresAttention},
        {"integrity", sync(SyncError::Case::integrity), Failure::requiresAttention},
        {"refused", sync(SyncError::Case::refused), Failure::requiresAttention},
        {"invalid credential", sync(SyncError::Case::invalidInput), Failure::requiresAttention},
        {"invalid state", sync(SyncError::Case::invalidState), Failure::requiresAttention},
        {"connection failed", std::make_exception_ptr(TransferError(TransferError::Case::connection, 7)),
         Failure::retryable},
        {"transfer abandoned", std::make_exception_ptr(TransferError(TransferError::Case::cancelled, 42)),
         Failure::retryable},
        {"undecodable credential", std::make_exception_ptr(JsonError(JsonError::Case::missingKey, "token")),
         Failure::requiresAttention},
        {"file error", std::make_exception_ptr(posix::PosixError(posix::SystemCall::write, ENOSPC)),
         Failure::requiresAttention},
        {"cancelled", std::make_exception_ptr(CancellationError()), Failure::cancelled},
        {"foreign exception", std::make_exception_ptr(std::runtime_error("x")), Failure::requiresAttention},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(AsyncDeviceDownload::classify(row.error, false), row.failure);
        // A pass whose own task was cancelled is cancelled, whatever it threw.
        EXPECT_EQ(AsyncDeviceDownload::classify(row.error, true), Failure::cancelled);

        // The worker publishes the same kind for a pass that throws it.
        auto worker = AsyncDeviceDownload::make("credential.json", "inbox",
                                                [error = row.error](const fs::path&, const fs::path&,
                                                                    const CancelToken&) -> DeviceDownloadResult {
                                                    // The lambda states its return type because a body
                                                    // that only throws would otherwise be deduced as
                                                    // void. It holds its own copy of the exception
                                                    // pointer.
                                                    std::rethrow_exception(error);
                                                });
        ASSERT_TRUE(worker->start());
        ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
        // An empty result would fail here too, so a throwing pass must still publish an outcome.
        EXPECT_EQ(worker->takeResult(), DeviceDownloadOutcome::failed(row.failure));
    }
}

TEST(DeviceDownloadFailureTests, textValuesAreTheCaseNames) {
    EXPECT_EQ(DeviceDownloadFailure(Failure::requiresAttention).caseName(), "requiresAttention");
    EXPECT_EQ(DeviceDownloadFailure::caseNamed("retryable"), Failure::retryable);
    EXPECT_EQ(DeviceDownloadFailure::caseNamed("cancelled"), Failure::cancelled);
    // Unknown text gives no value instead of falling back to some kind.
    EXPECT_FALSE(DeviceDownloadFailure::caseNamed("failed").has_value());
}

}  // namespace
}  // namespace sorvanti

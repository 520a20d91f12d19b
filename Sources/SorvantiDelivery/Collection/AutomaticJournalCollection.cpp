/*
 * Runs a background worker that collects the journals of two lanes, pass after pass, until it is
 * cancelled. Each pass visits the lanes in table order, hands a lane's journal to
 * JournalCollection and records the outcome in the monitor; the sleep that follows grows after
 * failed passes. The worker writes the monitor while other threads may read it, so both sides take
 * lock_, which is not held while collecting or sleeping. Cancelling only signals the worker, and
 * isIdle turns true once it has finished.
 */
#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiSupport/DetachedTask.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

struct LanePaths {
    const char* lane;
    const char* journal;
};

constexpr std::array<LanePaths, 2> laneTable{{{"song", "journal"}, {"chime", "chime-journal"}}};
constexpr const char* collectionDirectory = "log-collection";
constexpr int mostCountedFailures = 3;

// The error_code overload reports a failed lookup as false instead of throwing, so a lane whose
// journal cannot be examined is skipped like one without a journal.
bool journalExists(const std::filesystem::path& journal) {
    std::error_code error;
    return std::filesystem::exists(journal / "events.sqlite", error);
}

}  // namespace

std::shared_ptr<AutomaticJournalCollection> AutomaticJournalCollection::start(
    std::filesystem::path credentialURL, std::filesystem::path root, std::optional<JournalLimits> storageLimits,
    std::int64_t initialDelaySeconds, Environment environment) {
    auto worker = std::make_shared<AutomaticJournalCollection>(Private{}, std::move(credentialURL), std::move(root),
                                                               std::move(storageLimits), initialDelaySeconds,
                                                               std::move(environment));
    // The task holds its own shared pointer, so the worker lives until run returns even if the
    // caller drops the returned one.
    startDetachedTask("sorvanti.journal-collection", TaskPriority::background, [worker] { worker->run(); });
    return worker;
}

// telemetry_ is built from the members because the parameters have already been moved from, so
// credentialURL_ and root_ must be declared before it. The body takes no lock, as no other thread
// can have the object yet.
AutomaticJournalCollection::AutomaticJournalCollection(Private, std::filesystem::path credentialURL,
                                                       std::filesystem::path root,
                                                       std::optional<JournalLimits> storageLimits,
                                                       std::int64_t initialDelaySeconds, Environment environment)
    : credentialURL_(std::move(credentialURL)),
      root_(std::move(root)),
      storageLimits_(std::move(storageLimits)),
      initialDelaySeconds_(std::max<std::int64_t>(initialDelaySeconds, 0)),
      clock_(environment.clock ? std::move(environment.clock)
                               : SystemClock::sharedPointer()),
      sleep_(environment.sleep ? std::move(environment.sleep)
                               : std::function<void(double, const CancelToken&)>(sleepFor)),
      telemetry_(credentialURL_, root_ / collectionDirectory / "diagnostics") {
    monitor_.waiting(initialDelaySeconds_, clock_->wallNow());
}

JournalCollectionDiagnostics AutomaticJournalCollection::snapshot() const {
    std::lock_guard guard(lock_);
    return monitor_.snapshot();
}

std::map<std::string, JournalCollectionResult> AutomaticJournalCollection::results() const {
    std::lock_guard guard(lock_);
    return monitor_.snapshot().results;
}

std::optional<std::string> AutomaticJournalCollection::attention() const {
    // Keeps only the lanes from the snapshot and works out the answer after the lock is released,
    // so the worker is not held up by it.
    JournalCollectionDiagnostics lanes;
    {
        std::lock_guard guard(lock_);
        lanes.lanes = monitor_.snapshot().lanes;
    }
    return lanes.attention();
}

bool AutomaticJournalCollection::isIdle() const {
    std::lock_guard guard(lock_);
    return done_;
}

void AutomaticJournalCollection::cancel() { cancel_.cancel(); }

bool AutomaticJournalCollection::collectLane(const std::string& lane, const std::filesystem::path& journal,
                                             const CancelToken& token) {
    {
        // The clock is read before locking, and the block ends the lock before collection starts,
        // so readers need not wait for a whole collection.
        const double at = clock_->wallNow();
        const double uptime = clock_->uptime();
        std::lock_guard guard(lock_);
        monitor_.begin(lane, at, uptime);
    }
    try {
        const std::filesystem::path outboxes = root_ / collectionDirectory;
        delivery::directory(outboxes);
        const JournalCollectionResult result =
            JournalCollection::collect(credentialURL_, journal, outboxes / lane, lane, storageLimits_, token, *clock_);
        const double at = clock_->wallNow();
        const double uptime = clock_->uptime();
        std::lock_guard guard(lock_);
        monitor_.succeeded(result, at, uptime);
        return false;
    } catch (...) {
        // The lock is free here, since unwinding has already destroyed any guard from the try
        // block. Turning the error into a reason lets the pass go on to the next lane.
        const JournalCollectionReason reason =
            JournalCollectionReason::classify(std::current_exception(), token.isCancelled());
        std::lock_guard guard(lock_);
        monitor_.failed(lane, reason.errorCase());
        // A cancelled pass is no failure: it neither lengthens the delay nor raises attention.
        return reason != JournalCollectionReason::Case::cancelled;
    }
}

void AutomaticJournalCollection::run() {
    const CancelToken token = cancel_.token();
    int failedPasses = 0;
    try {
        sleep_(static_cast<double>(initialDelaySeconds_), token);
        while (!token.isCancelled()) {
            bool failed = false;
            for (const LanePaths& entry : laneTable) {
                if (token.isCancelled()) break;
                const std::filesystem::path journal = root_ / entry.journal;
                // A lane without a journal is neither attempted nor reported.
                if (!journalExists(journal)) continue;
                if (collectLane(entry.lane, journal, token)) failed = true;
            }
            // One failing lane marks the whole pass as failed. The shift gives twice
            // cleanDelaySeconds after one failed pass, four times after two in a row and eight
            // times from the third on, limited by longestDelaySeconds; a pass without failures
            // returns to the plain delay.
            failedPasses = failed ? std::min(failedPasses + 1, mostCountedFailures) : 0;
            const std::int64_t delay = std::min(cleanDelaySeconds << failedPasses, longestDelaySeconds);
            // Leaves before the monitor is told of a wait that a cancelled worker will not make.
            if (token.isCancelled()) break;
            {
                const double at = clock_->wallNow();
                std::lock_guard guard(lock_);
                monitor_.waiting(delay, at);
            }
            sleep_(static_cast<double>(delay), token);
        }
    } catch (...) {
        // Cancellation ends the sleep; an injected sleep that fails ends the worker as well
        // rather than leaving its thread.
    }
    // Reached both when the loop ends and when a sleep throws. The monitor's stop and done_ change
    // under one lock, so a reader that sees isIdle true also finds the monitor stopped.
    std::lock_guard guard(lock_);
    monitor_.stopped();
    done_ = true;
}

}  // namespace sorvanti

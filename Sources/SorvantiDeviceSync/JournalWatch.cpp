/*
 * Runs a background journal collection for a set time, ends it and returns its last snapshot as
 * JSON. The collection is reached through a small worker interface, so a supplied start function,
 * sleep or clock takes the place of the real one. The order matters: start, wait, cancel, poll
 * until idle, and only then read the snapshot, so that the reported results come from a worker
 * that has ended.
 */
#include "SorvantiDeviceSync/JournalWatch.h"

#include <optional>
#include <utility>

#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"

namespace sorvanti {
namespace {

class AutomaticWatchWorker final : public JournalWatchWorker {
public:
    explicit AutomaticWatchWorker(std::shared_ptr<AutomaticJournalCollection> worker) : worker_(std::move(worker)) {}

    void cancel() override { worker_->cancel(); }
    bool isIdle() const override { return worker_->isIdle(); }
    JournalCollectionDiagnostics snapshot() const override { return worker_->snapshot(); }

private:
    std::shared_ptr<AutomaticJournalCollection> worker_;
};

std::shared_ptr<JournalWatchWorker> startAutomatic(const std::filesystem::path& credentialURL,
                                                   const std::filesystem::path& root) {
    return std::make_shared<AutomaticWatchWorker>(
        AutomaticJournalCollection::start(credentialURL, root, std::nullopt, /*initialDelaySeconds=*/0));
}

}  // namespace

JsonValue JournalWatch::run(const std::filesystem::path& credentialURL, const std::filesystem::path& root,
                            std::int64_t seconds, bool diagnostics, const CancelToken& cancel) const {
    // Calling an empty std::function throws std::bad_function_call, so the default is put in place
    // here, once for the long wait and the drain polls alike.
    const std::function<void(double, const CancelToken&)> wait =
        sleep ? sleep : std::function<void(double, const CancelToken&)>(sleepFor);
    const Clock& uptimeClock = clock ? *clock : SystemClock::shared();
    const std::shared_ptr<JournalWatchWorker> worker = start ? start(credentialURL, root)
                                                             : startAutomatic(credentialURL, root);
    wait(static_cast<double>(seconds), cancel);
    worker->cancel();
    const double drainStart = uptimeClock.uptime();
    while (!worker->isIdle()) {
        // Idleness is tested before the deadline, so a worker that ends during the last pause
        // still counts as ended. With a budget of 35 and a drain begun at uptime 100, the first
        // poll at 135 or later that finds it busy gives up.
        if (uptimeClock.uptime() >= drainStart + drainBudget) {
            throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
        }
        wait(pollInterval, cancel);
    }
    const JournalCollectionDiagnostics snapshot = worker->snapshot();
    JsonValue results = JsonValue::object();
    for (const auto& [lane, result] : snapshot.results) results[lane] = result.json();
    if (!diagnostics) return results;
    JsonValue report = JsonValue::object();
    report["results"] = std::move(results);
    report["diagnostics"] = snapshot.json();
    return report;
}

}  // namespace sorvanti

/*
 * Runs one deployment pass on its own thread: start() launches run(), which stores whatever
 * perform() returns or throws as a single Result. perform() makes the optional server exchange
 * first and only then loads from the same inbox, so the load comes after any sync of this pass.
 * Server failures are turned into attention text inside exchange(), while errors of the load and
 * of the two checks travel out as exceptions. The lock guards only the stored result; the inputs
 * and seams are const.
 */
#include "SorvantiPlayer/DeploymentJob.h"

#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"
#include "SorvantiSupport/DetachedTask.h"

namespace sorvanti {

namespace fs = std::filesystem;

DeploymentJob::Server DeploymentJob::Server::deviceDownload() {
    return {.sync = [](const fs::path& credential, const fs::path& root,
                       const CancelToken& cancel) { return DeviceDownload::syncCompactDeployment(credential, root, cancel); },
            .unchanged =
                [](const fs::path& credential, const fs::path& root, const CompactDeploymentRecord& since,
                   AutomaticJournalCollection* collection, const CancelToken& cancel) {
                    return DeviceDownload::compactAssignmentUnchanged(credential, root, since, collection, cancel);
                },
            .report = [](const fs::path& credential, const fs::path& root, const fs::path& activation,
                         const CancelToken& cancel) {
                return DeviceDownload::reportCompactActivation(credential, root, activation, cancel);
            }};
}

DeploymentJob::DeploymentJob(Inputs inputs, Seams seams) : inputs_(std::move(inputs)), seams_(std::move(seams)) {}

// The constructor is private, so the pointer is built with new instead of make_shared. The lambda
// holds its own reference, which keeps the job alive until run() returns even if the caller drops
// the handle.
std::shared_ptr<DeploymentJob> DeploymentJob::start(Inputs inputs, Seams seams) {
    std::shared_ptr<DeploymentJob> job(new DeploymentJob(std::move(inputs), std::move(seams)));
    startDetachedTask("sorvanti.deployment", TaskPriority::utility, [job] { job->run(); });
    return job;
}

std::shared_ptr<DeploymentJob> DeploymentJob::start(Inputs inputs) { return start(std::move(inputs), Seams{}); }

std::optional<DeploymentJob::Result> DeploymentJob::result() const {
    std::lock_guard guard(lock_);
    return value_;
}

// No exception may leave the detached thread, so each one is kept in the result. The lock is taken
// only after the work is done, which is why result() never waits for a transfer.
void DeploymentJob::run() noexcept {
    Result result;
    try {
        result.outcome = perform();
    } catch (...) {
        result.error = std::current_exception();
    }
    std::lock_guard guard(lock_);
    value_ = std::move(result);
}

// The later problem's text wins: a pending activation report matters more than a deferred
// receive, since the report is what lets the server move on.
std::optional<std::string> DeploymentJob::exchange(const CancelToken& token) {
    std::optional<std::string> attention;
    const fs::path credential = *inputs_.config.credentialPath;
    const fs::path inbox = inputs_.config.inbox;
    try {
        // Without a known record the && stops before the dereference, and the pass goes straight
        // to a sync.
        const bool unchanged =
            inputs_.known && seams_.server.unchanged(credential, inbox, *inputs_.known, inputs_.collection.get(), token);
        if (!unchanged) {
            const CompactDeploymentSyncResult synced = seams_.server.sync(credential, inbox, token);
            if (!synced.storedAcknowledged) attention = synced.state;
        }
    } catch (...) {
        // This also catches a cancellation, and the report below is still tried; perform() checks
        // the token again afterwards.
        attention = "compactReceiveDeferred";
    }
    try {
        const CompactActivationReportResult reported =
            seams_.server.report(credential, inbox, fs::path(inputs_.config.root) / "activation.json", token);
        // Having no saved activation is a normal state, so it leaves the attention from the sync
        // as it was.
        if (reported.state != CompactActivationReportResult::noSavedActivation && !reported.acknowledged) {
            attention = "compactActivationReportPending";
        }
    } catch (...) {
        attention = "compactActivationReportPending";
    }
    return attention;
}

DeploymentJob::Outcome DeploymentJob::perform() {
    const CancelToken token = cancel_.token();
    Outcome outcome;
    if (inputs_.network && inputs_.config.credentialPath) outcome.attention = exchange(token);
    // exchange() swallows every exception, so this check is what ends a cancelled pass before the
    // local load.
    token.throwIfCancelled();
    const PlayerConfiguration& config = inputs_.config;
    // A startup record is loaded as given; otherwise the stored one is compared with the known
    // record, and an unchanged deployment leaves the candidate empty and skips the checks below.
    if (inputs_.startup) {
        outcome.candidate = PreparedCompactDeployment::loadRecord(*inputs_.startup, config.inbox, config.hotelID,
                                                                  config.deviceID, config.serverURL);
    } else {
        outcome.candidate = PreparedCompactDeployment::loadIfChanged(config.inbox, config.hotelID, config.deviceID,
                                                                     config.serverURL, inputs_.known);
    }
    if (outcome.candidate) {
        // At 48000 frames per second the horizon of 172,800,000 frames is one hour and the refresh
        // lead of 14,400,000 is five minutes.
        const HotelReleaseRollingPlan rolling(
            {.horizonFrames = rollingHorizonFrames, .refreshLeadFrames = rollingRefreshLeadFrames});
        CompactPlaybackLifecycle::validate(outcome.candidate->release, rolling);
        const fs::path chimes = fs::path(config.root) / "chime-journal";
        // With no chime journal on disk there is no history to compare with, so the check is
        // skipped.
        if (inputs_.validateStartup && fs::exists(chimes)) {
            const Clock& clock = seams_.clock ? *seams_.clock : SystemClock::shared();
            CompactChimeCompatibility::verify(outcome.candidate->release, chimes,
                                              {.hotelID = config.hotelID, .deviceID = config.deviceID},
                                              clock.wallNow());
        }
    }
    return outcome;
}

}  // namespace sorvanti

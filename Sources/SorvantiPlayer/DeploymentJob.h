#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentSyncResult.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

class AutomaticJournalCollection;

// One background pass of the deployment runtime's server and storage work. Optionally it talks
// to the server (syncs the compact deployment, or only checks that the assignment is unchanged,
// then reports the saved activation); then it always loads the deployment that should play
// from the inbox and qualifies it for compact playback (and, when asked, checks its chimes
// against the local chime journal). It never touches the playing release.
//
// Server problems never fail the job: they become the attention texts
// "compactReceiveDeferred" and "compactActivationReportPending" (or the sync's state when the
// stored deployment is not acknowledged). Errors of the local load, the release validation or
// the chime check fail it; a cancellation seen before the local load fails it with
// CancellationError.
//
// The job runs on its own detached thread and holds everything it uses; its outcome is written
// once under the job's lock. Threads: start() and cancel() from the owner; result() from any
// thread, never waiting.
class DeploymentJob {
public:
    struct Outcome {
        // Absent when the stored deployment is the one already known.
        std::optional<VerifiedCompactDeployment> candidate{};
        std::optional<std::string> attention{};
    };
    // Exactly one of outcome and error.
    struct Result {
        std::optional<Outcome> outcome;
        std::exception_ptr error;
    };

    struct Inputs {
        PlayerConfiguration config;
        // The record the runtime already has.
        std::optional<CompactDeploymentRecord> known{};
        // A record to load exactly instead of the stored one.
        std::optional<CompactDeploymentRecord> startup{};
        // Contact the server (only with a credential path).
        bool network = false;
        // Check the candidate's chimes against "chime-journal" of the runtime root.
        bool validateStartup = false;
        // The upload worker whose diagnostics travel with the assignment poll.
        std::shared_ptr<AutomaticJournalCollection> collection{};
    };

    // The server exchanges the job makes; the defaults are DeviceDownload's. Each blocks and
    // observes the token.
    struct Server {
        std::function<CompactDeploymentSyncResult(const std::filesystem::path& credential,
                                                  const std::filesystem::path& root, const CancelToken& cancel)>
            sync;
        std::function<bool(const std::filesystem::path& credential, const std::filesystem::path& root,
                           const CompactDeploymentRecord& since, AutomaticJournalCollection* collection,
                           const CancelToken& cancel)>
            unchanged;
        std::function<CompactActivationReportResult(const std::filesystem::path& credential,
                                                    const std::filesystem::path& root,
                                                    const std::filesystem::path& activation, const CancelToken& cancel)>
            report;

        static Server deviceDownload();
    };

    struct Seams {
        Server server = Server::deviceDownload();
        // The wall clock of the chime history check.
        std::shared_ptr<const Clock> clock;
    };

    // The rolling plan a candidate is qualified with.
    static constexpr std::int64_t rollingHorizonFrames = 172'800'000;
    static constexpr std::int64_t rollingRefreshLeadFrames = 14'400'000;

    // Starts the job at once. Throws std::system_error only when no thread can be started.
    static std::shared_ptr<DeploymentJob> start(Inputs inputs, Seams seams);
    static std::shared_ptr<DeploymentJob> start(Inputs inputs);

    DeploymentJob(const DeploymentJob&) = delete;
    DeploymentJob& operator=(const DeploymentJob&) = delete;

    // None while the job runs.
    std::optional<Result> result() const;
    bool finished() const { return result().has_value(); }
    // Cancels the job's transfers and its local load; idempotent.
    void cancel() { cancel_.cancel(); }

private:
    DeploymentJob(Inputs inputs, Seams seams);
    void run() noexcept;
    Outcome perform();
    std::optional<std::string> exchange(const CancelToken& token);

    const Inputs inputs_;
    const Seams seams_;
    CancelSource cancel_;
    mutable std::mutex lock_;
    std::optional<Result> value_;
};

}  // namespace sorvanti

#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiPlaybackLogging/CompactReleaseHandoff.h"
#include "SorvantiPlayer/ActivationJob.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiPlayer/DeploymentJob.h"
#include "SorvantiPlayer/DeploymentSession.h"
#include "SorvantiPlayer/LatestHealthWriter.h"
#include "SorvantiPlayer/PlayerPolling.h"
#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// The names a compact deployment runtime root may hold (any may be missing); besides them only
// the activation writer's temporaries (".activation-...") and the temporaries an interrupted
// replacement of one of the root's documents left ("health.json.tmp-<pid>-<n>").
namespace deploymentRuntimeRoot {
inline constexpr const char* identityFile = "deployment-runtime.json";
inline constexpr const char* activationFile = "activation.json";
inline constexpr const char* healthFile = "health.json";
inline constexpr const char* lastRunFile = "last-run.json";
inline constexpr const char* inspectionFile = "inspection.json";
inline constexpr const char* journalDirectory = "journal";
inline constexpr const char* chimeJournalDirectory = "chime-journal";
inline constexpr const char* collectionDirectory = "log-collection";
inline constexpr std::array<std::string_view, 8> names{identityFile,  activationFile,   healthFile,
                                                       lastRunFile,   inspectionFile,   journalDirectory,
                                                       chimeJournalDirectory, collectionDirectory};
}  // namespace deploymentRuntimeRoot

// What the runtime takes from its surroundings; the defaults are the site's.
struct CompactDeploymentRuntimeSeams {
    PlayerPolling polling = PlayerPolling::system();
    DeploymentSessionSeams session{};
    DeploymentJob::Server server = DeploymentJob::Server::deviceDownload();
    AutomaticJournalCollection::Environment collection{};
};

// The player's runtime for a compact deployment: it plays the deployment stored in the
// configuration's inbox through a DeploymentSession, records once (activation.json) that it was
// heard on the native output past its start-up fade, polls the server and the inbox for a newer
// deployment every 5 s (the server at most every 60 s), switches to it at a release boundary
// through a CompactReleaseHandoff, goes back to the previous deployment when the new output
// never comes up, uploads the journals in the background when asked to, and rewrites
// health.json every 2 s.
//
// Failure codes (PlayerFailure): construction "deployment_separate_runtime_required",
// "deployment_runtime_identity", "deployment_foreign_runtime"; start-up
// "deployment_drain_timeout", "deployment_missing", "stop_during_startup"; the loop
// "deployment_no_session", the handoff's reason or "handoff_failed", "old_journal_not_saved",
// "deployment_output_unavailable", "deployment_runtime_failure" (an error without a code); the
// end "signal" or "duration" when the stop was not clean. Errors of the private-file functions,
// of the activation record's check and of the start-up load pass through unchanged.
//
// Threads: everything runs on the calling (main) thread; the jobs, writers, the upload worker
// and the session's workers run on their own and are only polled.
class CompactDeploymentRuntime final : public PlayerRuntime {
public:
    using Seams = CompactDeploymentRuntimeSeams;

    static constexpr double startupSeconds = 120;
    static constexpr double drainSeconds = 35;
    static constexpr double writerSeconds = 5;
    static constexpr double passSleep = 0.005;
    static constexpr double checkInterval = 5;
    static constexpr double networkInterval = 60;
    static constexpr double healthInterval = 2;
    // A new deployment whose output gave no clock for longer than this is given up.
    static constexpr double probationSeconds = 30;

    // Makes the root a private directory, checks its names and binds it to `config` through
    // deployment-runtime.json (written on the first start in an empty root).
    CompactDeploymentRuntime(PlayerConfiguration config, PlayerSignals& signals, bool collectJournals,
                             Seams seams = {});
    ~CompactDeploymentRuntime() override;

    // Runs until a stop request, `seconds` of uptime (when given) or a failure; with `inspect`
    // it only loads and checks the stored deployment and writes inspection.json. Returns only
    // after a clean stop of a run that did not fail.
    void run(std::optional<double> seconds, bool inspect) override;

    // Opens a session for the deployment and starts its output at the current uptime. A session
    // that cannot be built is thrown and nothing changes; an output that cannot start marks the
    // output failed (the pass decides what follows).
    void start(const VerifiedCompactDeployment& deployment);

    // The health record now, with the phase and, at the stop, the drain flag.
    DeploymentHealth health(const std::string& phase, std::optional<bool> drained) const;

private:
    struct Deadlines {
        double nextCheck = 0;
        double nextNetwork = 0;
        double nextHealth = 0;
    };
    enum class Flow { proceed, endPass };

    void pass(const std::filesystem::path& activationFile, Deadlines& deadlines, double now);
    void takeActivationResult();
    void activateWhenHeard(const std::filesystem::path& activationFile);
    void takeJobResult();
    Flow advanceSwitchOver();
    void superviseOutput(double now);
    void poll(Deadlines& deadlines, double now);
    bool drained();
    void stop(const std::string& reason, bool failed);
    void restartDeployment(VerifiedCompactDeployment deployment);
    DeploymentJob::Seams jobSeams() const;

    const PlayerConfiguration config_;
    PlayerSignals& signals_;
    const std::filesystem::path root_;
    const bool collectJournals_;
    const JournalLimits journalLimits_;
    const Seams seams_;

    std::shared_ptr<AutomaticJournalCollection> collection_;
    std::unique_ptr<DeploymentSession> session_;
    std::optional<VerifiedCompactDeployment> target_;
    std::optional<VerifiedCompactDeployment> rollback_;
    std::unique_ptr<CompactReleaseHandoff> gate_;
    std::shared_ptr<DeploymentJob> job_;
    std::shared_ptr<ActivationJob> activation_;
    std::shared_ptr<DeploymentJob> targetCheck_;
    std::optional<CompletedDeploymentHandoff> lastHandoff_;
    std::optional<CompactDeploymentRecord> durable_;
    std::optional<CompactDeploymentRecord> saving_;
    std::optional<CompactDeploymentRecord> checkedRecord_;
    std::optional<std::string> updateAttention_;
    std::optional<std::string> activationAttention_;
    std::int64_t switches_ = 0;
    std::int64_t rollbacks_ = 0;
    bool outputStartFailed_ = false;
    std::optional<std::int64_t> rejectedGeneration_;
    double sessionStarted_ = 0;
    std::unique_ptr<LatestHealthWriter<DeploymentHealth>> writer_;
};

}  // namespace sorvanti

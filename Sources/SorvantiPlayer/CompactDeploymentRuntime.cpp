#include "SorvantiPlayer/CompactDeploymentRuntime.h"

#include <algorithm>

#include <unistd.h>

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

namespace fs = std::filesystem;
using namespace deploymentRuntimeRoot;

namespace {

constexpr std::array<std::string_view, 5> documents{identityFile, activationFile, healthFile, lastRunFile,
                                                    inspectionFile};

bool allowedEntry(const fs::path& root, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    if (name.starts_with(".activation-")) return true;
    const bool leftover = std::any_of(documents.begin(), documents.end(), [&](std::string_view document) {
        return isInterruptedPrivateSave(name, document);
    });
    if (!leftover) return false;
    const std::optional<posix::FileStatus> status = posix::lstatPath(root / name);
    return status && status->type == posix::FileType::regular;
}

bool present(const fs::path& path) { return posix::lstatPath(path).has_value(); }

}  // namespace

CompactDeploymentRuntime::CompactDeploymentRuntime(PlayerConfiguration config, PlayerSignals& signals,
                                                   bool collectJournals, Seams seams)
    : config_(std::move(config)),
      signals_(signals),
      root_(config_.root),
      collectJournals_(collectJournals),
      journalLimits_(100'000, 67'108'864, 134'217'728, 268'435'456),
      seams_(std::move(seams)) {
    privateDirectory(root_);
    const std::vector<std::string> entries = posix::listDirectory(root_);
    for (const std::string& name : entries) {
        if (!allowedEntry(root_, name)) throw PlayerFailure("deployment_separate_runtime_required");
    }
    const fs::path identity = root_ / identityFile;
    if (present(identity)) {
        if (readPrivate<PlayerConfiguration>(identity) != config_) throw PlayerFailure("deployment_runtime_identity");
    } else if (entries.empty()) {
        savePrivate(config_, identity);
    } else {
        throw PlayerFailure("deployment_foreign_runtime");
    }
}

// A session or job still running at this point belongs to a failed start-up; their workers
// hold only shared state and end on their own.
CompactDeploymentRuntime::~CompactDeploymentRuntime() {
    if (job_) job_->cancel();
    if (targetCheck_) targetCheck_->cancel();
    if (collection_) collection_->cancel();
    if (session_) session_->cancel();
}

DeploymentJob::Seams CompactDeploymentRuntime::jobSeams() const {
    return {.server = seams_.server, .clock = seams_.polling.clock};
}

void CompactDeploymentRuntime::run(std::optional<double> seconds, bool inspect) {
    const fs::path activationPath = root_ / activationFile;
    if (present(activationPath)) {
        const auto saved = readPrivate<CompactDeploymentActivation>(activationPath);
        saved.validateObservation();
        durable_ = saved.record;
    }
    job_ = DeploymentJob::start({.config = config_, .startup = durable_, .validateStartup = true}, jobSeams());
    seams_.polling.waitUntil(startupSeconds, [&] { return job_->finished(); }, "deployment_drain_timeout");
    const DeploymentJob::Result loaded = *job_->result();
    job_.reset();
    if (loaded.error) std::rethrow_exception(loaded.error);
    if (!loaded.outcome->candidate) throw PlayerFailure("deployment_missing");
    const VerifiedCompactDeployment candidate = *loaded.outcome->candidate;
    checkedRecord_ = candidate.record;
    if (inspect) {
        savePrivate(candidate.record, root_ / inspectionFile);
        return;
    }
    if (signals_.requested()) throw PlayerFailure("stop_during_startup");
    writer_ = std::make_unique<LatestHealthWriter<DeploymentHealth>>(root_ / healthFile);

    const double started = seams_.polling.uptime();
    Deadlines deadlines{.nextCheck = started + checkInterval, .nextNetwork = started, .nextHealth = started};
    std::optional<std::string> failure;
    try {
        start(candidate);
        if (collectJournals_ && config_.credentialPath) {
            collection_ = AutomaticJournalCollection::start(*config_.credentialPath, root_, journalLimits_,
                                                            AutomaticJournalCollection::playerInitialDelaySeconds,
                                                            seams_.collection);
        }
        while (!signals_.requested()) {
            if (seconds && seams_.polling.uptime() - started >= *seconds) break;
            pass(activationPath, deadlines, seams_.polling.uptime());
            seams_.polling.sleep(passSleep);
        }
    } catch (const PlayerFailure& error) {
        failure = error.code;
    } catch (...) {
        failure = "deployment_runtime_failure";
    }
    const std::string reason = failure ? *failure : signals_.requested() ? "signal" : "duration";
    stop(reason, failure.has_value());
}

bool CompactDeploymentRuntime::drained() {
    if (collection_ && !collection_->isIdle()) return false;
    if (job_ && !job_->finished()) return false;
    if (targetCheck_ && !targetCheck_->finished()) return false;
    if (activation_ && !activation_->result()) return false;
    return !session_ || session_->drained();
}

void CompactDeploymentRuntime::stop(const std::string& reason, bool failed) {
    if (session_) session_->cancel();
    if (job_) job_->cancel();
    if (targetCheck_) targetCheck_->cancel();
    if (collection_) collection_->cancel();
    bool workersDrained = true;
    try {
        seams_.polling.waitUntil(drainSeconds, [&] { return drained(); }, "deployment_drain_timeout");
    } catch (const PlayerFailure&) {
        workersDrained = false;
    }
    // A write held up on a starved machine may last far beyond the deadline.
    if (session_) session_->leaveJournalBehindIfWriting();
    if (activation_) {
        if (const std::optional<ActivationJob::Result> written = activation_->result()) {
            if (written->succeeded()) {
                durable_ = saving_;
            } else {
                activationAttention_ = "activationDurabilityUncertain";
            }
            activation_.reset();
            saving_.reset();
        }
    }
    const std::string phase = "stopped:" + reason;
    bool clean = workersDrained;
    // A record still being written past the deadline is left behind: it never lands after the
    // last one, which says the run stopped.
    try {
        seams_.polling.waitUntil(writerSeconds, [&] { return writer_->idle(); }, "deployment_drain_timeout");
    } catch (const PlayerFailure&) {
        clean = false;
    }
    if (writer_->failed()) clean = false;
    if (session_ && session_->journal().snapshot().saveState == PlaybackJournalSaveState::failed) clean = false;
    try {
        writer_->finish(health(phase, clean));
    } catch (...) {
        clean = false;
    }
    savePrivate(health(phase, clean), root_ / lastRunFile);
    if (failed || !clean) throw PlayerFailure(reason);
}

void CompactDeploymentRuntime::start(const VerifiedCompactDeployment& deployment) {
    auto session = std::make_unique<DeploymentSession>(deployment, config_, root_, journalLimits_, seams_.session);
    session_ = std::move(session);
    sessionStarted_ = seams_.polling.uptime();
    outputStartFailed_ = false;
    session_->admission().tick(sessionStarted_, AsyncRecoveryState::idle);
    try {
        session_->player().start(sessionStarted_);
    } catch (...) {
        outputStartFailed_ = true;
        session_->cancel();
    }
}

DeploymentHealth CompactDeploymentRuntime::health(const std::string& phase, std::optional<bool> drained) const {
    DeploymentHealth health;
    health.pid = static_cast<std::int32_t>(::getpid());
    health.phase = phase;
    health.outputMode = config_.outputPolicy == PlayerOutputPolicy::headphoneJack ? "audio" : "muted";
    health.capturedAtUnix = seams_.polling.wallNow();
    if (session_) {
        const AsyncRecoveringAudioPlayer& audio = session_->audio();
        const PlaybackJournalBridgeSnapshot journal = session_->journal().snapshot();
        const std::optional<AsyncPCMStatistics> statistics = audio.sourceStatistics();
        const std::optional<AudioEvidenceDiagnostics> evidence = audio.evidenceDiagnostics();
        health.runID = session_->runID();
        health.observationDiagnostics = ObservationDiagnosticsReport(
            evidence ? std::optional(evidence->observation) : std::nullopt, journal.observationDiagnostics);
        if (statistics) {
            health.peakQueuedBlocks = statistics->peakQueuedBlocks;
            health.peakCheckpoints = statistics->peakCheckpoints;
            if (statistics->lastProducedCommandDiagnostics) {
                health.rejectedPCMCommands = statistics->lastProducedCommandDiagnostics->rejectedCommands;
            }
        }
        health.journalSavedBatches = journal.journal.savedBatches;
        health.journalState = std::string(toText(journal.saveState));
        for (const PlaybackJournalIssue issue : journal.issues) health.journalIssues.emplace_back(toText(issue));
        std::sort(health.journalIssues.begin(), health.journalIssues.end());
        health.playingGeneration = session_->generation();
        health.observedThroughFrame = audio.lastObservedFrame();
        health.audioState = std::string(rawValue(audio.state()));
        health.recoveries = audio.successfulRecoveries();
        health.lifecycle = session_->lifecycle().status();
    }
    if (target_) health.pendingGeneration = target_->record.assignment.generation;
    if (durable_) health.durableGeneration = durable_->assignment.generation;
    if (gate_) {
        health.handoffState = std::string(rawValue(gate_->state()));
        health.handoffReason = gate_->reason();
        health.observedFadeThroughFrame = gate_->observedFadeThroughFrame();
    }
    health.updateAttention = updateAttention_;
    health.activationAttention = activationAttention_;
    health.rollbackCount = rollbacks_;
    health.switches = switches_;
    health.rejectedGeneration = rejectedGeneration_;
    health.workersDrained = drained;
    if (collection_) {
        health.journalCollectionDiagnostics = collection_->snapshot();
        health.journalCollection = collection_->results();
        health.journalCollectionAttention = collection_->attention();
        health.journalDiagnosticsDelivery = collection_->telemetry().deliveryState();
    }
    health.journalCollectionEnabled = collectJournals_ && config_.credentialPath.has_value();
    health.lastHandoff = lastHandoff_;
    return health;
}

}  // namespace sorvanti

// One pass of the compact deployment runtime's loop, with its switch-over and rollback steps.
#include "SorvantiPlayer/CompactDeploymentRuntime.h"

#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {

namespace fs = std::filesystem;

namespace {

std::int64_t generationOf(const VerifiedCompactDeployment& deployment) {
    return deployment.record.assignment.generation;
}

const LocalHotelProgramDefinition& definitionOf(const VerifiedCompactDeployment& deployment) {
    return deployment.release.bgm().program().definition();
}

}  // namespace

void CompactDeploymentRuntime::pass(const fs::path& activationFile, Deadlines& deadlines, double now) {
    if (!session_) throw PlayerFailure("deployment_no_session");
    if (!outputStartFailed_) {
        session_->admission().tick(now, session_->audio().state());
        bool ticked = true;
        try {
            session_->player().tick(now);
        } catch (...) {
            if (!rollback_) throw;
            ticked = false;
            outputStartFailed_ = true;
            session_->cancel();
        }
        if (ticked) session_->journal().flush();
    }
    takeActivationResult();
    if (!activation_) activateWhenHeard(activationFile);
    takeJobResult();
    if (gate_) {
        if (advanceSwitchOver() == Flow::endPass) return;
    } else {
        superviseOutput(now);
    }
    poll(deadlines, now);
    if (now >= deadlines.nextHealth) {
        if (writer_) writer_->submit(health("running", std::nullopt));
        deadlines.nextHealth = now + healthInterval;
    }
}

void CompactDeploymentRuntime::takeActivationResult() {
    if (!activation_) return;
    const std::optional<ActivationJob::Result> written = activation_->result();
    if (!written) return;
    if (written->succeeded()) {
        durable_ = saving_;
        // The previous deployment is no longer needed once the new one is on record.
        rollback_.reset();
    } else {
        activationAttention_ = "activationDurabilityUncertain";
    }
    activation_.reset();
    saving_.reset();
}

void CompactDeploymentRuntime::activateWhenHeard(const fs::path& activationFile) {
    const CompactDeploymentRecord& record = session_->deployment().record;
    if (saving_ || activationAttention_ || gate_ || (durable_ && *durable_ == record)) return;
    const CompactPlaybackLifecycle& lifecycle = session_->lifecycle();
    std::optional<CompactDeploymentActivation> activation =
        heardActivation({.record = record,
                         .runID = session_->runID(),
                         .output = lifecycle.observedOutput(),
                         .clock = lifecycle.observedClock(),
                         .startupFadeFrames = definitionOf(session_->deployment()).startupFadeFrames,
                         .attention = lifecycle.status().attention,
                         .outputPolicy = config_.outputPolicy});
    if (!activation) return;
    saving_ = record;
    activation_ = ActivationJob::make(std::move(*activation), activationFile);
}

void CompactDeploymentRuntime::takeJobResult() {
    if (!job_) return;
    const std::optional<DeploymentJob::Result> result = job_->result();
    if (!result) return;
    job_.reset();
    if (!result->outcome) {
        updateAttention_ = "compactPreparationDeferred";
        return;
    }
    const DeploymentJob::Outcome& outcome = *result->outcome;
    if (outcome.candidate) checkedRecord_ = outcome.candidate->record;
    // Spelled out rather than as a comparison of optionals, which g++ 12 at -O3 takes for a read
    // of an uninitialised value.
    const bool rejectionChecked = checkedRecord_ ? rejectedGeneration_ == checkedRecord_->assignment.generation
                                                 : !rejectedGeneration_;
    // After a rejection, polls that find nothing newer keep the rejection's reason.
    if (outcome.candidate || !rejectionChecked) updateAttention_ = outcome.attention;
    if (!outcome.candidate || rejectedGeneration_ == generationOf(*outcome.candidate)) return;
    try {
        auto gate = std::make_unique<CompactReleaseHandoff>(
            session_->player().transport(), session_->player().lifecycle(),
            definitionOf(session_->deployment()).changeFadeOutFrames, outcome.candidate->release);
        gate->request();
        target_ = outcome.candidate;
        gate_ = std::move(gate);
    } catch (...) {
        updateAttention_ = "compactPreparationDeferred";
    }
}

void CompactDeploymentRuntime::restartDeployment(VerifiedCompactDeployment deployment) {
    session_.reset();
    start(deployment);
}

CompactDeploymentRuntime::Flow CompactDeploymentRuntime::advanceSwitchOver() {
    gate_->tick();
    switch (gate_->state()) {
    case CompactHandoffState::failed:
        throw PlayerFailure(gate_->reason().value_or("handoff_failed"));
    case CompactHandoffState::rejected:
        rejectedGeneration_ = target_ ? std::optional(generationOf(*target_)) : std::nullopt;
        updateAttention_ = gate_->reason();
        target_.reset();
        gate_.reset();
        return Flow::proceed;
    case CompactHandoffState::ready:
        break;
    default:
        return Flow::proceed;
    }
    session_->cancel();
    if (!session_->drained()) return Flow::proceed;
    if (session_->journal().snapshot().saveState == PlaybackJournalSaveState::failed) {
        throw PlayerFailure("old_journal_not_saved");
    }
    // Without an observed fade the old release ended early: the chime journal now holds all
    // the old session wrote, so the target is checked against it again before it plays.
    if (gate_->reason() != "fadeObserved") {
        if (!targetCheck_) {
            targetCheck_ = DeploymentJob::start(
                {.config = config_, .startup = target_->record, .network = false, .validateStartup = true},
                jobSeams());
        }
        const std::optional<DeploymentJob::Result> checked = targetCheck_->result();
        if (!checked) return Flow::endPass;
        targetCheck_.reset();
        if (checked->error) {
            rejectedGeneration_ = generationOf(*target_);
            target_.reset();
            gate_.reset();
            VerifiedCompactDeployment old = session_->deployment();
            restartDeployment(std::move(old));
            updateAttention_ = "candidateAfterDrainRejected";
            return Flow::endPass;
        }
    }
    lastHandoff_ = CompletedDeploymentHandoff{.fromGeneration = session_->generation(),
                                              .toGeneration = generationOf(*target_),
                                              .reason = gate_->reason().value_or("unknown"),
                                              .observedFadeThroughFrame = gate_->observedFadeThroughFrame(),
                                              .lastOldObservedFrame = session_->audio().lastObservedFrame(),
                                              .oldOutputEpoch = gate_->fadeOutputEpoch(),
                                              .oldWorkersDrained = true};
    rollback_ = session_->deployment();
    VerifiedCompactDeployment next = std::move(*target_);
    target_.reset();
    gate_.reset();
    restartDeployment(std::move(next));
    ++switches_;
    return Flow::proceed;
}

void CompactDeploymentRuntime::superviseOutput(double now) {
    const AsyncRecoveryState state = session_->audio().state();
    const bool silentOnProbation = rollback_ && now - sessionStarted_ > probationSeconds &&
                                   !session_->lifecycle().observedClock().has_value();
    if (!outputStartFailed_ && state != AsyncRecoveryState::exhausted && state != AsyncRecoveryState::finished &&
        !silentOnProbation) {
        return;
    }
    session_->cancel();
    if (!session_->drained()) return;
    if (!rollback_) throw PlayerFailure("deployment_output_unavailable");
    rejectedGeneration_ = session_->generation();
    VerifiedCompactDeployment previous = std::move(*rollback_);
    rollback_.reset();
    restartDeployment(std::move(previous));
    ++rollbacks_;
    updateAttention_ = "newOutputFailedPreviousReleaseRestored";
}

void CompactDeploymentRuntime::poll(Deadlines& deadlines, double now) {
    if (now < deadlines.nextCheck || job_ || gate_ || activation_ || activationAttention_ || rollback_) return;
    const bool network = now >= deadlines.nextNetwork;
    job_ = DeploymentJob::start({.config = config_,
                                 .known = checkedRecord_ ? checkedRecord_ : session_->deployment().record,
                                 .network = network,
                                 .collection = collection_},
                                jobSeams());
    deadlines.nextCheck = now + checkInterval;
    if (network) deadlines.nextNetwork = now + networkInterval;
}

}  // namespace sorvanti

// Plan submission, the build handed to the producer, receipts and the clear pump of the daily
// chime controller.

#include <algorithm>
#include <exception>

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

struct CapturedChime {
    // The flag is the one at submission; a receipt that later marks the entry installed does not
    // change this copy.
    ReservedChimePlan plan;
    bool installed = false;
};

// Everything a build reads, copied at submission: the producer runs it on its own thread after
// the tick has returned, so it must never reach back into the controller.
PCMCommandBuilder makeBuild(bool clear, PlaybackExtent extent, std::shared_ptr<const LocalHotelProgram> program,
                            PlaybackClockMapping mapping, PlaybackClockObservation current,
                            HotelReleaseRollingPlan rolling, std::vector<CapturedChime> chimes) {
    return [clear, extent, program = std::move(program), mapping, current, rolling,
            chimes = std::move(chimes)](const PCMPlanningState& state) {
        std::vector<PCMPlaybackCommand> commands;
        // An empty command list is what withdraws the plan.
        if (clear) return commands;
        // A continuous output is planned to a horizon counted from the frame at which the build
        // runs, not from submission; a finite one up to its end frame.
        commands = extent.isContinuous()
                       ? program->reconcile(state, mapping, current, rolling.horizon(state.frame))
                       : program->reconcile(state, mapping, current, *extent.endFrame());
        for (const CapturedChime& chime : chimes) {
            // With a chime at frame 960,000, a build at 950,000 or exactly 960,000 adds the
            // command. At 970,000 an installed chime is left out, but one not yet installed fails
            // the whole build instead of being dropped silently.
            if (chime.plan.frame >= state.frame) {
                commands.push_back(chime.plan.command());
            } else if (!chime.installed) {
                throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::missedBoundary);
            }
        }
        return commands;
    };
}

// Rethrows to find the type, so the pointer must not be null; both callers pass the exception they
// are handling.
bool isBusy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AsyncCommandUpdateFailure& failure) {
        return failure.errorCase() == AsyncCommandUpdateFailure::Case::busy;
    } catch (...) {
        return false;
    }
}

}  // namespace

void CompactDailyChimeController::submitPlan(const HotelReleasePlanTransportSnapshot& snapshot,
                                             const PlaybackClockMapping& mapping,
                                             const PlaybackClockObservation& current, std::uint64_t generation,
                                             std::int64_t produced) {
    // One update is in flight at a time, since a receipt is matched against a single pending id.
    if (pending_ || failure_ || releaseDrainReady()) return;
    // Renews the plan before it runs out: with a horizon through 4,800,000 and a refresh lead of
    // 960,000, it is due from produced frame 3,840,000.
    if (extent_.isContinuous() &&
        (!horizon_ || produced >= checked::saturatingAdd(horizon_->throughFrame, -rolling_.refreshLeadFrames()))) {
        dirty_ = true;
    }
    if (!clear_ && !dirty_) return;
    if (extent_.isFinite() && produced >= *extent_.endFrame()) return;
    // After a busy rejection at frame 500,000, production must pass that frame; 500,000 itself
    // still waits.
    if (retryAfterFrame_ && *retryAfterFrame_ >= produced) return;

    std::vector<CapturedChime> chimes;
    std::vector<UUID> ids;
    // Once chimes are disabled or suspended, the plan carries the programme alone.
    if (!chimeAttention_) {
        for (const Entry& entry : entries_) {
            // An entry without a plan is kept out of ids too, so the receipt can't mark it
            // installed.
            if (!entry.plan) continue;
            chimes.push_back({*entry.plan, entry.installed});
            ids.push_back(entry.request.requestID);
        }
    }
    const bool clear = clear_;
    std::optional<UUID> epoch;
    // Unless the output is standalone PCM, output_ must already be bound here.
    if (snapshot.output.kind() != HotelReleasePlanOutput::Kind::standalonePCM) epoch = output_->epoch;
    try {
        const UUID id = transport_->submitReleasePlan(
            generation, epoch, makeBuild(clear, extent_, program_, mapping, current, rolling_, std::move(chimes)));
        pending_ = Pending{id, clear, std::move(ids)};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Nothing has been changed, so dirty_ or clear_ leads to another try on a later call.
        if (isBusy(error)) return;
        failAndDisable("calendarSubmission:" + describeError(error));
    }
}

void CompactDailyChimeController::consumeReceipt() {
    if (!pending_ || !output_) return;
    const std::optional<AsyncCommandUpdateReceipt> receipt = transport_->lastCommandUpdate();
    // Receipts of earlier submissions or of another output generation are passed over.
    if (!receipt || receipt->id != pending_->id || receipt->generation != output_->generation) return;
    switch (receipt->state) {
        case AsyncCommandUpdateState::queued:
        case AsyncCommandUpdateState::preparing:
            return;
        case AsyncCommandUpdateState::applied: {
            const Pending applied = std::move(*pending_);
            pending_.reset();
            retryAfterFrame_.reset();
            if (applied.clear) {
                clear_ = false;
                // The clear emptied the plan, so a fresh one has to follow.
                dirty_ = true;
                return;
            }
            // Marks only the chimes this submission carried; one that got its plan meanwhile stays
            // uninstalled.
            for (Entry& entry : entries_) {
                if (std::find(applied.ids.begin(), applied.ids.end(), entry.request.requestID) != applied.ids.end()) {
                    entry.installed = true;
                }
            }
            if (extent_.isContinuous()) {
                std::optional<PlaybackPlanningHorizon> renewed;
                // The new horizon is accepted only if both frames are present and equal, for
                // example both 480,000. A horizon that throws counts as invalid as well.
                if (receipt->fromFrame && receipt->preparedThroughFrame &&
                    *receipt->fromFrame == *receipt->preparedThroughFrame) {
                    try {
                        renewed = rolling_.horizon(*receipt->fromFrame);
                    } catch (...) {
                        renewed.reset();
                    }
                }
                if (!renewed) {
                    failAndDisable("invalidPlanningReceipt");
                    return;
                }
                horizon_ = renewed;
            }
            // Stays dirty if a chime gained its plan while the update was in flight, so that the
            // next submission carries it.
            dirty_ = std::any_of(entries_.begin(), entries_.end(),
                                 [](const Entry& entry) { return entry.plan && !entry.installed; });
            checked::saturatingIncrement(counts_.installedPlans);
            return;
        }
        case AsyncCommandUpdateState::rejected: {
            const bool wasClear = pending_->clear;
            pending_.reset();
            // A passing refusal: the same work is sent again once production is beyond the
            // reported frame.
            if (receipt->detail == "transitionBusy") {
                retryAfterFrame_ = receipt->fromFrame;
                dirty_ = true;
                return;
            }
            // Other refusals withdraw the chimes. If the refused update was itself a clear,
            // failure_ is set too, which stops submitPlan.
            disableChimes("calendarRejected:" + receipt->detail);
            if (wasClear) setFailure("clearRejected");
            return;
        }
        case AsyncCommandUpdateState::stale:
        case AsyncCommandUpdateState::cancelled:
            // clear_ is left as it is, so a clear lost this way is still wanted.
            pending_.reset();
            dirty_ = true;
            return;
    }
}

void CompactDailyChimeController::pumpClear() {
    if (!clear_ || pending_ || ended_ || !output_) return;
    // Takes a fresh snapshot, because disableChimes can call this from an evidence callback, with
    // no snapshot at hand.
    const HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    if (snapshot.generation != output_->generation) return;
    const bool standalone = snapshot.output.kind() == HotelReleasePlanOutput::Kind::standalonePCM;
    // An active output must carry the bound epoch, so that the clear can't reach another output's
    // plan.
    if (!standalone && snapshot.output != HotelReleasePlanOutput::active(output_->epoch)) return;
    if (retryAfterFrame_ && snapshot.source && *retryAfterFrame_ >= snapshot.source->producedFrames) return;
    try {
        const std::optional<UUID> epoch = standalone ? std::nullopt : std::optional<UUID>(output_->epoch);
        const UUID id = transport_->submitReleasePlan(output_->generation, epoch, [](const PCMPlanningState&) {
            return std::vector<PCMPlaybackCommand>{};
        });
        // Marked as a clear, so that its applied receipt lowers clear_ and asks for a new plan.
        pending_ = Pending{id, true, {}};
    } catch (...) {
        if (isBusy(std::current_exception())) return;
        // Sets the failure alone, since failAndDisable could lead back here through disableChimes.
        setFailure("withdrawalSubmissionFailed");
    }
}

}  // namespace sorvanti

// The daily chime controller's tick: output and producer checks, clock acceptance, the mapping,
// the three clock suspensions and their resumptions.

#include <algorithm>

#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

// Advances the chime work by one step per call, from the state of the output, its producer and one
// optional clock observation. While the output runs, an accepted observation is measured against
// `mapping_` before chimes are decided, enumerated or put into a plan. When the clock goes missing
// or its wall time jumps, one of three suspensions sets `chimeAttention_`, which holds new chimes
// back until a later tick finds the withdrawal finished. `lastClock_` ties the ticks together as
// the lower bound for the next observation and the mark a resumption must pass.
std::optional<PlaybackClockMapping> anchoredAt(const PlaybackClockObservation& clock) {
    try {
        return PlaybackClockMapping(clock, CompactDailyChimeController::sampleRate,
                                    CompactDailyChimeController::clockTolerance,
                                    CompactDailyChimeController::clockTolerance);
    } catch (...) {
        return std::nullopt;
    }
}

// The clock error `check` throws, none when it passes (another error counts as an invalid
// observation).
template <typename Check>
std::optional<PlaybackClockError::Case> clockFault(Check&& check) {
    try {
        check();
        return std::nullopt;
    } catch (const PlaybackClockError& error) {
        return error.errorCase();
    } catch (...) {
        return PlaybackClockError::Case::invalidObservation;
    }
}

bool holds(const PlaybackClockMapping& mapping, const PlaybackClockObservation& clock) {
    return !clockFault([&] { mapping.validate(clock); });
}

bool audioAgrees(const PlaybackClockMapping& mapping, const PlaybackClockObservation& clock) {
    return !clockFault([&] { mapping.validateAudioProgress(clock); });
}

// Whether `validate` failed on the wall clock alone (anything else is a discontinuity).
bool onlyWallClockChanged(const PlaybackClockMapping& mapping, const PlaybackClockObservation& clock) {
    // `validate` throws one case at most, so a wall clock case alone does not show that the audio
    // side still fits; the second check asks that separately. A passing `validate` yields no case,
    // which compares unequal and gives false.
    return clockFault([&] { mapping.validate(clock); }) == PlaybackClockError::Case::wallClockChanged &&
           audioAgrees(mapping, clock);
}

}  // namespace

void CompactDailyChimeController::tick(const std::optional<PlaybackClockObservation>& clock,
                                       std::uint64_t generation) {
    flush();
    if (ended_ || !output_) return;
    consumeReceipt();
    pumpClear();
    if (failure_) return;

    const HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    const AudioEvidenceOutput output = *output_;

    // A finished output only retires what has played.
    if (snapshot.output.kind() == HotelReleasePlanOutput::Kind::finished && snapshot.generation == output.generation &&
        output.generation == generation) {
        if (!clock) return;
        // Only a frame between the last accepted clock and what the source has delivered counts.
        // With a last frame of 48000 and 96000 delivered, a clock at 72000 is passed to `retire`,
        // while 40000 or 100000 changes nothing.
        const std::int64_t floor = lastClock_ ? lastClock_->frame() : output.originFrame;
        if (clock->outputEpoch() == output.epoch && snapshot.source && snapshot.source->deliveredFrames >= clock->frame() &&
            clock->frame() >= floor) {
            retire(clock->frame());
        }
        return;
    }

    const bool outputMatches = snapshot.output.kind() == HotelReleasePlanOutput::Kind::standalonePCM ||
                               snapshot.output == HotelReleasePlanOutput::active(output.epoch);
    if (snapshot.generation != output.generation || output.generation != generation || !outputMatches) {
        disableChimes("outputChangedRequiresNewOwner");
        return;
    }
    if (!snapshot.source || snapshot.source->generation != generation) {
        disableChimes("missingSource");
        return;
    }
    const AsyncPCMStatistics& source = *snapshot.source;
    if (source.state == AsyncPCMState::failed ||
        (source.lastProducedCommandDiagnostics && source.lastProducedCommandDiagnostics->rejectedCommands != 0)) {
        failAndDisable("pcmFailure");
        return;
    }

    consumeReceipt();
    pumpClear();

    // Clock acceptance.
    const bool usable = clock && clock->outputEpoch() == output.epoch && clock->frame() <= source.deliveredFrames &&
                        clock->frame() >= (lastClock_ ? lastClock_->frame() : output.originFrame) &&
                        clock->uptime() >= (lastClock_ ? lastClock_->uptime() : 0.0);
    if (!usable) {
        if (!clock && wallClockSuspended_) {
            // A gap interrupts the stability count, so a new candidate starts with the next
            // observation.
            wallClockCandidate_.reset();
        } else if (!clock && (suspendIdleClock() || suspendReservedClock())) {
            // Suspended: the clear update withdraws what the player holds.
        } else {
            // An observation that is present but unusable lands here directly, because the
            // suspensions are tried only when there is none; so does a gap that neither of them
            // can enter.
            disableChimes("clockUnavailable");
            mapping_.reset();
        }
        pumpClear();
        return;
    }
    const PlaybackClockObservation& now = *clock;

    // Measured here, not rejected: going from a last wall time of 100.5 to 100.25 gives a
    // regression of 0.25 seconds.
    if (lastClock_ && now.wallTime() < lastClock_->wallTime()) {
        checked::saturatingIncrement(counts_.wallProjectionRegressions);
        counts_.maximumWallProjectionRegressionSeconds =
            std::max(counts_.maximumWallProjectionRegressionSeconds, lastClock_->wallTime() - now.wallTime());
    }

    // During a wall clock suspension the old mapping is expected to disagree on wall time, so only
    // its audio side is checked further down. Entering the suspension keeps `mapping_` for that
    // purpose; any other mismatch drops it, and the next step anchors a new one at this
    // observation.
    if (mapping_ && !wallClockSuspended_ && !holds(*mapping_, now)) {
        if (!(onlyWallClockChanged(*mapping_, now) && suspendWallClock())) {
            disableChimes("clockDiscontinuity");
            mapping_.reset();
        }
    }

    if (!mapping_) mapping_ = anchoredAt(now);
    if (!mapping_) {
        failAndDisable("clockMapping");
        return;
    }
    PlaybackClockMapping working = *mapping_;

    if (wallClockSuspended_) {
        if (!audioAgrees(working, now)) {
            disableChimes("clockDiscontinuity");
            mapping_.reset();
            return;
        }
        if (wallClockCandidate_ && !holds(*wallClockCandidate_, now)) {
            // A candidate that no longer fits is replaced by one anchored at this very
            // observation, so the frame and uptime counts restart from zero.
            forgetPendingForClear();
            wallClockCandidate_.reset();
        }
        if (!wallClockCandidate_) wallClockCandidate_ = anchoredAt(now);
        // Both the frames and the uptime since the candidate's anchor must reach their minimum.
        // The uptime test is a negated `>=`, so a NaN difference counts as not yet stable.
        if (!wallClockCandidate_ ||
            now.frame() - wallClockCandidate_->anchor().frame() < stableCandidateFrames ||
            !(now.uptime() - wallClockCandidate_->anchor().uptime() >= stableCandidateSeconds)) {
            lastClock_ = now;
            pumpClear();
            return;
        }
        working = *wallClockCandidate_;
        if (finishClockWithdrawal(now.frame())) {
            try {
                // The calendar anchor is reset before the mapping is switched: if this throws, the
                // suspension flag and the old mapping are still in place.
                ledger_->resetCalendarAnchorAfterClockChange();
            } catch (...) {
                disableChimes("calendarAnchorReset");
                return;
            }
            mapping_ = working;
            wallClockCandidate_.reset();
            wallClockSuspended_ = false;
            checked::saturatingIncrement(counts_.wallClockResumptions);
            chimeAttention_.reset();
            horizon_.reset();
            dirty_ = true;
            nextEmptyEnumeration_.reset();
        }
    }

    // Resuming needs strict progress in frame and uptime, although acceptance allows equality.
    // `finishClockWithdrawal` stands last because it retires entries, which must not happen on a
    // clock that has not moved.
    if (reservedClockSuspended_ && lastClock_ && now.frame() > lastClock_->frame() &&
        now.uptime() > lastClock_->uptime() && finishClockWithdrawal(now.frame())) {
        reservedClockSuspended_ = false;
        checked::saturatingIncrement(counts_.reservedClockResumptions);
        chimeAttention_.reset();
        dirty_ = true;
        nextEmptyEnumeration_.reset();
    }

    if (idleClockSuspended_) {
        if (clear_ || pending_ || !lastClock_ || now.frame() <= lastClock_->frame() ||
            now.uptime() <= lastClock_->uptime()) {
            return;
        }
        idleClockSuspended_ = false;
        chimeAttention_.reset();
        checked::saturatingIncrement(counts_.idleClockResumptions);
        dirty_ = true;
        nextEmptyEnumeration_.reset();
    }

    lastClock_ = now;
    consumeReceipt();

    const std::int64_t produced = source.producedFrames;
    if (!chimeAttention_) retire(now.frame());
    if (!chimeAttention_) {
        pruneHandled(now.wallTime());
        pollDecision(now, working, produced);
    }
    // No new chime is looked for while a decision is open or an entry still lacks its plan. An
    // empty list passes `all_of`, so the first chime can be enumerated.
    if (!chimeAttention_ && !releaseDrain_ && !decision_ && entries_.size() < maximumEntries &&
        std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.plan.has_value(); })) {
        enumerate(now, working, produced);
    }
    flush();
    submitPlan(snapshot, working, now, generation, produced);
}

// Entered only when nothing is held: no entries, decision or ledger snapshots, and drained
// workers. The ledger therefore has nothing to withdraw. A repeated call during the same gap
// returns true without counting it twice.
bool CompactDailyChimeController::suspendIdleClock() {
    if (idleClockSuspended_) return true;
    if (chimeAttention_ || failure_ || ledgerFailed() || !entries_.empty() || decision_ ||
        !ledger_->snapshots().empty() || !workersDrained() || !lastClock_ || !mapping_) {
        return false;
    }
    idleClockSuspended_ = true;
    checked::saturatingIncrement(counts_.idleClockSuspensions);
    chimeAttention_ = "clockUnavailable";
    forgetPendingForClear();
    return true;
}

// Withdraws the ledger's reservations for a clock gap and counts them; false when the ledger
// refuses (the suspension is then not entered).
bool CompactDailyChimeController::withdrawForClockGap() {
    std::int64_t withdrawn = 0;
    try {
        withdrawn = ledger_->withdrawReservationsForClockGap();
    } catch (...) {
        return false;
    }
    counts_.clockUnknownOccurrences = checked::saturatingAdd(counts_.clockUnknownOccurrences, withdrawn);
    return true;
}

// Tried when the idle suspension is refused, for example because entries exist. The ledger
// withdraws first, so a refusal leaves flags and counters alone and `tick` disables the chimes.
// The entries themselves stay until `finishClockWithdrawal`.
bool CompactDailyChimeController::suspendReservedClock() {
    if (reservedClockSuspended_) return true;
    if (chimeAttention_ || failure_ || ledgerFailed() || !lastClock_ || !mapping_) return false;
    if (!withdrawForClockGap()) return false;
    reservedClockSuspended_ = true;
    checked::saturatingIncrement(counts_.reservedClockSuspensions);
    chimeAttention_ = "clockUnavailable";
    forgetPendingForClear();
    return true;
}

bool CompactDailyChimeController::suspendWallClock() {
    if (failure_ || ledgerFailed() || !lastClock_ || !mapping_) return false;
    // An existing attention is accepted only during an idle or reserved suspension, which this one
    // takes over by clearing their flags, so just one of the three is active afterwards.
    if (chimeAttention_ && !idleClockSuspended_ && !reservedClockSuspended_) return false;
    if (!withdrawForClockGap()) return false;
    idleClockSuspended_ = false;
    reservedClockSuspended_ = false;
    wallClockSuspended_ = true;
    checked::saturatingIncrement(counts_.wallClockSuspensions);
    wallClockCandidate_.reset();
    chimeAttention_ = "wallClockStabilizing";
    forgetPendingForClear();
    return true;
}

// While a clear, pending work, a busy worker or an unfinished entry remains, this returns false
// before changing anything, so the next tick can try again. An entry ending at frame 480000 blocks
// at 479999 and no longer at 480000.
bool CompactDailyChimeController::finishClockWithdrawal(std::int64_t observed) {
    if (clear_ || pending_ || !workersDrained()) return false;
    for (const Entry& entry : entries_) {
        if (entry.endFrame() > observed) return false;
    }
    if (decision_) {
        const std::optional<DailyChimeDecision::Outcome> outcome = decision_->job->outcome();
        if (!outcome) return false;
        if (const auto* failed = std::get_if<DailyChimeDecision::Failed>(&*outcome)) {
            disableChimes("ledgerDecision:" + failed->text);
            return false;
        }
        // An outcome other than a failure is dropped without becoming an entry: its occurrence is
        // marked handled and counted as skipped.
        markHandled(decision_->occurrence);
        checked::saturatingIncrement(skippedOrPreviouslyHandled_);
        decision_.reset();
    }
    for (const Entry& entry : entries_) {
        const std::optional<RollingChimeSnapshot> snapshot = ledgerSnapshot(entry.request.requestID);
        if (!snapshot || !snapshot->workerDrained ||
            (snapshot->state != RollingChimeState::saved && snapshot->state != RollingChimeState::unknown)) {
            disableChimes("clockWithdrawalNotTerminal");
            return false;
        }
        try {
            ledger_->retire(entry.request.requestID);
        } catch (...) {
            disableChimes("retirementFailed");
            return false;
        }
        // Entries in either state are retired, but an unknown one does not count as completed.
        if (snapshot->state == RollingChimeState::saved) checked::saturatingIncrement(counts_.completedOccurrences);
    }
    entries_.clear();
    return true;
}

}  // namespace sorvanti

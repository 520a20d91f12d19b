/*
 * Decides on a queue worker whether one chime occurrence is still to come or has to be written
 * off. make submits the job and returns; the job runs decide inside runChimeJournalJob, and either
 * its outcome or the job's failure text becomes the published result.
 */
#include "SorvantiPlaybackLogging/DailyChimeDecision.h"

#include <cmath>
#include <stdexcept>

namespace sorvanti {

namespace {

DailyChimeDecision::Outcome decide(ChimeExecutionLedger& ledger, const ChimeOccurrence& occurrence, const UUID& runID,
                                   const WallClockReader& clock) {
    const auto snapshot = ledger.snapshot(occurrence);
    const WallInstant now = clock();
    // Checked before the comparison and the writes, because a NaN time would make now >
    // fadeStartsAt false and pass as a future chime.
    if (!std::isfinite(now)) throw ChimeLedgerError(ChimeLedgerError::Case::invalidEvidence);
    const auto& record = snapshot.record;
    if (record && (record->state == ChimeLedgerState::completed || record->state == ChimeLedgerState::skipped)) {
        return DailyChimeDecision::Handled{};
    }
    const bool reserved = record && record->state == ChimeLedgerState::reserved;
    // A fade start equal to `now` still counts as ahead, as the reservation rule has it.
    if (!reserved && !(now > occurrence.fadeStartsAt())) return DailyChimeDecision::Future{snapshot.revision()};
    if (record) {
        // The skip carries the revision read in the snapshot above; an absent record has none and
        // goes through resolveMissing instead.
        ledger.skip(occurrence, record->revision, UUID::random(), now, runID);
    } else {
        ledger.resolveMissing(occurrence, UUID::random(), ChimeInterruptedPolicy::skip, now, runID, std::nullopt);
    }
    return DailyChimeDecision::Handled{};
}

}  // namespace

std::shared_ptr<DailyChimeDecision> DailyChimeDecision::make(ChimeJournalLocation journal, UUID runID,
                                                             ChimeOccurrence occurrence, WallClockReader clock,
                                                             std::shared_ptr<SerialQueue> queue) {
    if (!queue) throw std::invalid_argument("DailyChimeDecision::make needs a queue");
    std::shared_ptr<DailyChimeDecision> decision(new DailyChimeDecision());
    decision->worker_.submit(
        queue, QueueTenure::shared, decision,
        [=]() -> Outcome {
            std::optional<Outcome> outcome;
            const auto failure = runChimeJournalJob(
                journal, [&](ChimeExecutionLedger& ledger) { outcome = decide(ledger, occurrence, runID, clock); });
            // Must come before the dereference, as outcome is filled only when decide has
            // returned.
            if (failure) return Failed{*failure};
            return *outcome;
        },
        Failed{"closed"});
    return decision;
}

}  // namespace sorvanti

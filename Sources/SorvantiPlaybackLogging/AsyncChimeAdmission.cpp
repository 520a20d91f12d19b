/*
 * Reserves one future chime, either directly on an open ledger or as a job on a serial queue. The
 * job opens the journal, runs the same reservation code and turns the outcome into one published
 * result. The reservation names the revision of the snapshot that was checked last, so it rests on
 * the state seen here.
 */
#include "SorvantiPlaybackLogging/AsyncChimeAdmission.h"

#include <cmath>

namespace sorvanti {

ChimeLedgerRecord reserveFutureChime(ChimeExecutionLedger& ledger, const ChimeAdmissionRequest& request,
                                     const UUID& runID, const WallClockReader& clock) {
    using Case = ChimeLedgerError::Case;
    const ChimeOccurrence& occurrence = request.occurrence;
    auto snapshot = ledger.snapshot(occurrence);
    if (snapshot.revision() != request.expectedRevision) throw ChimeLedgerError(Case::staleRevision);
    // Registering replaces the snapshot, so the reservation below uses the new snapshot's revision
    // and no longer the one the request expected.
    if (!snapshot.record) snapshot = ledger.registerOccurrence(occurrence, clock(), runID);
    if (!snapshot.record || snapshot.record->state != ChimeLedgerState::registered) {
        throw ChimeLedgerError(Case::executionUnknown);
    }
    const WallInstant now = clock();
    // The clock is read afresh because registering may have taken time. A fade that starts exactly
    // now is accepted. The finite test is needed because a NaN would make the comparison false and
    // let the request through.
    if (!std::isfinite(now) || occurrence.fadeStartsAt() < now) throw ChimeLedgerError(Case::latePolicyRequired);
    const auto reserved = ledger.reserve(occurrence, snapshot.revision(), request.requestID, request.span, now, runID,
                                         std::nullopt, std::nullopt);
    if (!reserved.record) throw ChimeLedgerError(Case::invalidEvidence);
    return *reserved.record;
}

std::shared_ptr<AsyncChimeAdmission> AsyncChimeAdmission::make(ChimeJournalLocation journal,
                                                                ChimeAdmissionRequest request, UUID runID,
                                                                WallClockReader clock,
                                                                std::shared_ptr<SerialQueue> queue) {
    // Settled before the next line fills in a missing queue; afterwards a given queue and a new
    // one could not be told apart.
    const QueueTenure tenure = queue ? QueueTenure::shared : QueueTenure::dedicated;
    if (!queue) queue = std::make_shared<SerialQueue>("sorvanti.chime-admission");
    std::shared_ptr<AsyncChimeAdmission> admission(new AsyncChimeAdmission());
    admission->publication_.submit(queue, tenure, admission, [=] {
        std::optional<ChimeLedgerRecord> receipt;
        auto failure = runChimeJournalJob(journal, [&](ChimeExecutionLedger& ledger) {
            receipt = reserveFutureChime(ledger, request, runID, clock);
        });
        // Follows the receipt and not the failure text: if a failure is reported after the receipt
        // was set, the result is failed but still counts 1.
        const std::int64_t committed = receipt ? 1 : 0;
        return ChimeAdmissionResult<ChimeLedgerRecord>::finished(std::move(receipt), std::move(failure), committed);
    });
    return admission;
}

}  // namespace sorvanti

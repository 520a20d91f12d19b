/*
 * Reserves several chimes in a single journal job. The batch is validated on the caller's thread,
 * so a malformed one throws from make. The ledger is consulted only on the queue, where a
 * read-only pass over the requests comes before the reservations, and failures there arrive
 * through the published result.
 */
#include "SorvantiPlaybackLogging/AsyncChimeBatchAdmission.h"

namespace sorvanti {

namespace {

// The check pass: nothing is written unless every request still stands where its requester saw it.
void checkBatch(ChimeExecutionLedger& ledger, const std::vector<ChimeAdmissionRequest>& requests) {
    for (const auto& request : requests) {
        const auto snapshot = ledger.snapshot(request.occurrence);
        if (snapshot.revision() != request.expectedRevision) {
            throw ChimeLedgerError(ChimeLedgerError::Case::staleRevision);
        }
        // A missing record passes, because reserveFutureChime registers such an occurrence itself.
        if (snapshot.record && snapshot.record->state != ChimeLedgerState::registered) {
            throw ChimeLedgerError(ChimeLedgerError::Case::executionUnknown);
        }
    }
}

}  // namespace

std::shared_ptr<AsyncChimeBatchAdmission> AsyncChimeBatchAdmission::make(ChimeJournalLocation journal,
                                                                          std::vector<ChimeAdmissionRequest> requests,
                                                                          UUID runID, WallClockReader clock) {
    validateChimeBatch(requests, journal.identity);
    if (journal.directory.empty()) throw ChimeLedgerError(ChimeLedgerError::Case::invalidEvidence);
    auto queue = std::make_shared<SerialQueue>("sorvanti.chime-batch-admission");
    std::shared_ptr<AsyncChimeBatchAdmission> admission(new AsyncChimeBatchAdmission());
    admission->publication_.submit(queue, QueueTenure::dedicated, admission, [=] {
        std::vector<ChimeLedgerRecord> reserved;
        auto failure = runChimeJournalJob(journal, [&](ChimeExecutionLedger& ledger) {
            checkBatch(ledger, requests);
            // Each request is checked again as it is reserved, now also against the clock, which
            // the check pass does not read. A later request can therefore still fail after earlier
            // ones were written.
            for (const auto& request : requests) reserved.push_back(reserveFutureChime(ledger, request, runID, clock));
        });
        // Must be read before the list is moved away. If the third of five requests fails, this is
        // 2, and the failed result keeps that count but drops the list.
        const auto committed = static_cast<std::int64_t>(reserved.size());
        return ChimeAdmissionResult<std::vector<ChimeLedgerRecord>>::finished(std::move(reserved), std::move(failure),
                                                                              committed);
    });
    return admission;
}

}  // namespace sorvanti

/*
 * Turns one ledger snapshot of a chime occurrence into the evidence its replan request carries, or
 * into no request at all when the chime was skipped.
 */
#include "SorvantiPlaybackLogging/ChimeExecutionReplanning.h"

namespace sorvanti::ChimeExecutionReplanning {

std::optional<ChimeReplanRequest> request(const ChimeOccurrence& occurrence, ChimeExecutionLedger& ledger) {
    const auto snapshot = ledger.snapshot(occurrence);
    // Keeps this value when the snapshot has no record, so a missing record is not taken as proof
    // that the chime never started.
    auto evidence = ChimeExecutionEvidence::unknown;
    if (snapshot.record) {
        switch (snapshot.record->state) {
        case ChimeLedgerState::registered: evidence = ChimeExecutionEvidence::knownNotStarted; break;
        case ChimeLedgerState::reserved: evidence = ChimeExecutionEvidence::unknown; break;
        case ChimeLedgerState::completed: evidence = ChimeExecutionEvidence::completed; break;
        case ChimeLedgerState::skipped: return std::nullopt;
        }
    }
    return ChimeReplanRequest{occurrence.id().uppercaseString(), occurrence.startsAt(), occurrence.fadeOutFrames,
                              evidence};
}

}  // namespace sorvanti::ChimeExecutionReplanning

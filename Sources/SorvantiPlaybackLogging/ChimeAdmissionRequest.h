#pragma once

#include <cstdint>
#include <span>

#include "SorvantiJournal/ChimeOccurrence.h"
#include "SorvantiJournal/JournalEvent.h"

namespace sorvanti {

// One chime to admit: the occurrence, the ledger revision the requester expects (0: no record
// yet), the request identifier that becomes the reservation's, and the output span (frames at
// 48000 per second). A value; building one checks nothing.
struct ChimeAdmissionRequest {
    ChimeOccurrence occurrence;
    std::int64_t expectedRevision = 0;
    UUID requestID;
    ChimeOutputSpan span;

    friend bool operator==(const ChimeAdmissionRequest&, const ChimeAdmissionRequest&) = default;
};

// The consistency rule for one request or a batch sharing one output, checked before anything
// reaches the ledger: 1 to 32 requests of the identity's hotel, each occurrence valid, expected
// revisions in 0...31, no occurrence or request twice, one epoch and generation, spans ordered by
// frame that may touch but never overlap and end by 2^62 - 1, starts at most 48 hours after the
// first in whole seconds, and every clip placed on the output exactly where the wall-clock
// schedule puts it relative to the first. Throws ChimeLedgerError invalidEvidence, or the
// occurrence's own validation error (invalidOccurrence). Pure; any thread.
void validateChimeBatch(std::span<const ChimeAdmissionRequest> requests, const JournalIdentity& identity);

}  // namespace sorvanti

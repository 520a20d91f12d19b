#pragma once

#include <memory>
#include <optional>
#include <string>

#include "SorvantiJournal/ChimeExecutionLedger.h"
#include "SorvantiPlaybackLogging/ChimeAdmissionRequest.h"
#include "SorvantiPlaybackLogging/ChimeAdmissionState.h"
#include "SorvantiPlaybackLogging/ChimeJournalJob.h"

namespace sorvanti {

// Reserves a future chime on an open ledger: the snapshot must stand at `expectedRevision`; an
// occurrence without records is registered first (time: one `clock` reading); the record must
// then be `registered`, and a second `clock` reading must not lie after the fade start. Late
// decisions are never taken here. Returns the reserved revision. Throws ChimeLedgerError
// (staleRevision, executionUnknown, latePolicyRequired, invalidEvidence) or the ledger's and
// journal's errors unchanged; a registration made before a later failure stays written.
ChimeLedgerRecord reserveFutureChime(ChimeExecutionLedger& ledger, const ChimeAdmissionRequest& request,
                                     const UUID& runID, const WallClockReader& clock);

// Reserves one chime occurrence on a background serial queue and publishes the outcome once:
// `saving`, then `ready` with the reserved revision (handed out once by takeReservation, then
// `consumed`) or `failed` with the failure text (the error's description, at most 256
// characters). The worker opens the chime journal itself and closes it before it publishes.
//
// Ownership: held by std::shared_ptr; the queued work keeps the admission alive until it has
// published, so the owner may release it at any time. The queue is shared with the caller, or
// made for this admission ("sorvanti.chime-admission") when none is given; only a queue of its
// own is kept by the admission, so the last drop of a shared queue still drains and joins it.
// Threads: the readers may be called from any thread and never wait for the worker's disk work;
// `clock` is called on the queue's thread.
class AsyncChimeAdmission {
public:
    // Submits the worker and returns at once; never reports a failure here.
    static std::shared_ptr<AsyncChimeAdmission> make(ChimeJournalLocation journal, ChimeAdmissionRequest request,
                                                     UUID runID, WallClockReader clock = wallClockReader(),
                                                     std::shared_ptr<SerialQueue> queue = nullptr);

    ChimeAdmissionState state() const { return publication_.state(); }
    std::optional<std::string> failure() const { return publication_.failure(); }
    bool workerDrained() const { return publication_.workerDrained(); }
    // The reserved revision once, when `ready`; none in every other state (nothing changes).
    std::optional<ChimeLedgerRecord> takeReservation() { return publication_.take(); }

private:
    AsyncChimeAdmission() = default;

    ChimeAdmissionPublication<ChimeLedgerRecord> publication_;
};

}  // namespace sorvanti

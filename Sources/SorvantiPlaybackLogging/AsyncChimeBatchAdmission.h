#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiPlaybackLogging/AsyncChimeAdmission.h"

namespace sorvanti {

// Reserves a validated batch of chime requests in the chime ledger on a queue of its own
// ("sorvanti.chime-batch-admission") and publishes the reserved revisions as one list, handed
// out once. The worker opens the chime journal itself, first checks every request without
// writing (expected revision, still registered), then reserves them in order; the first failure
// ends it, leaving the reservations already written durable: it then publishes `failed` with the
// failure text and `committedReservations` counting them, but no list.
//
// Ownership: held by std::shared_ptr; the queued work keeps the admission alive until it has
// published. Threads: the readers may be called from any thread; `clock` runs on the queue.
class AsyncChimeBatchAdmission {
public:
    // Validates the batch (validateChimeBatch: invalidEvidence, or an occurrence's
    // invalidOccurrence) and refuses an empty directory path (invalidEvidence) before any queue
    // or journal is touched; then submits the worker and returns at once.
    static std::shared_ptr<AsyncChimeBatchAdmission> make(ChimeJournalLocation journal,
                                                          std::vector<ChimeAdmissionRequest> requests, UUID runID,
                                                          WallClockReader clock = wallClockReader());

    ChimeAdmissionState state() const { return publication_.state(); }
    std::optional<std::string> failure() const { return publication_.failure(); }
    bool workerDrained() const { return publication_.workerDrained(); }
    std::int64_t committedReservations() const { return publication_.committedReservations(); }
    // The reserved revisions in request order once, when `ready`; none otherwise.
    std::optional<std::vector<ChimeLedgerRecord>> takeReservations() { return publication_.take(); }

private:
    AsyncChimeBatchAdmission() = default;

    ChimeAdmissionPublication<std::vector<ChimeLedgerRecord>> publication_;
};

}  // namespace sorvanti

/*
 * Passes the evidence calls of one output on to a bridge per reserved chime and gathers their
 * progress into combined answers. The constructor checks the reservations as a group before it
 * builds the first member, then gives them all the same completion queue and busy wait. Members
 * are called one after another in reservation order.
 */
#include "SorvantiPlaybackLogging/ChimeBatchEvidenceBridge.h"

#include "SorvantiPlaybackLogging/ChimeAdmissionRequest.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumBatch = 32;

[[noreturn]] void invalidEvidence() { throw ChimeLedgerError(ChimeLedgerError::Case::invalidEvidence); }

}  // namespace

ChimeBatchEvidenceBridge::ChimeBatchEvidenceBridge(const std::vector<ChimeLedgerRecord>& reservations,
                                                   ChimeObservationMode mode,
                                                   const std::filesystem::path& journalDirectory,
                                                   const JournalIdentity& identity, const UUID& runID,
                                                   const JournalLimits& limits,
                                                   std::shared_ptr<SerialQueue> completionQueue) {
    // validateChimeBatch refuses the same sizes, but only after the request list has been built;
    // this test bounds that work.
    if (reservations.empty() || reservations.size() > maximumBatch) invalidEvidence();
    std::vector<ChimeAdmissionRequest> requests;
    requests.reserve(reservations.size());
    for (const ChimeLedgerRecord& record : reservations) {
        // The request built below expects the revision before the record's, so revision 0 would
        // give -1, and it dereferences the span, which must therefore be present.
        if (record.revision < 1 || record.revision > ChimeExecutionLedger::maximumRevisions || !record.span) {
            invalidEvidence();
        }
        // The request the reservation was made from: on the revision before it.
        requests.push_back({record.occurrence, record.revision - 1, record.requestID, *record.span});
    }
    // Holds the reservations to the same rule as the requests of a batch admission. A record at
    // revision 2, for example, is checked as a request expecting revision 1.
    validateChimeBatch(requests, identity);
    // Created only after the checks have passed, so a refused batch makes no queue.
    if (!completionQueue) completionQueue = std::make_shared<SerialQueue>("sorvanti.chime-batch-completion");
    bridges_.reserve(reservations.size());
    for (const ChimeLedgerRecord& record : reservations) {
        // Each member gets the same busyWait_, so the single stop in the destructor reaches them
        // all.
        bridges_.push_back(std::make_unique<ChimePlaybackEvidenceBridge>(record, mode, journalDirectory, identity,
                                                                         runID, limits, completionQueue, busyWait_));
    }
}

// A save still waiting for a busy journal gives up, so that the queue's last drop is not held.
ChimeBatchEvidenceBridge::~ChimeBatchEvidenceBridge() { busyWait_->stop(); }

std::vector<ChimeBatchEvidenceSnapshot> ChimeBatchEvidenceBridge::snapshots() const {
    std::vector<ChimeBatchEvidenceSnapshot> result;
    result.reserve(bridges_.size());
    for (const auto& bridge : bridges_) {
        // Fetched once so that the state and failure text of an entry belong together. The drained
        // flag and issues come from separate calls and may be slightly newer.
        ChimeCompletionOutcome outcome = bridge->outcome();
        result.push_back({bridge->reservation().occurrence.id(), bridge->reservation().requestID, outcome.state,
                          bridge->generatedCompletion(), bridge->workerDrained(), bridge->issues(),
                          std::move(outcome.failure)});
    }
    return result;
}

// The result is never true for want of members, because the constructor refuses an empty list.
bool ChimeBatchEvidenceBridge::workersDrained() const {
    for (const auto& bridge : bridges_) {
        if (!bridge->workerDrained()) return false;
    }
    return true;
}

bool ChimeBatchEvidenceBridge::allSaved() const {
    for (const auto& bridge : bridges_) {
        // Both conditions count: a member that already reads as saved while its worker has not
        // drained still makes this false.
        if (bridge->state() != ChimeCompletionState::saved || !bridge->workerDrained()) return false;
    }
    return true;
}

void ChimeBatchEvidenceBridge::evidenceBegan(const AudioEvidenceOutput& output) {
    for (const auto& bridge : bridges_) bridge->evidenceBegan(output);
}

void ChimeBatchEvidenceBridge::evidenceUpdated(const AudioEvidenceUpdate& update) {
    // Members are not picked by frame: each one also receives updates that lie outside its own
    // span, and judges them itself.
    for (const auto& bridge : bridges_) bridge->evidenceUpdated(update);
}

void ChimeBatchEvidenceBridge::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) {
    for (const auto& bridge : bridges_) bridge->evidenceEnded(finalUpdate, reason);
}

void ChimeBatchEvidenceBridge::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    for (const auto& bridge : bridges_) bridge->evidenceRunEnded(reason);
}

void ChimeBatchEvidenceBridge::flush() {
    // A member is flushed only after the flush of the one before it has returned.
    for (const auto& bridge : bridges_) bridge->flush();
}

}  // namespace sorvanti

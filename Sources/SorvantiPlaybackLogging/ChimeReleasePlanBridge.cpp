/*
 * Keeps two sides in step for each requested chime: the ledger owner, which reserves it, and the
 * release plan controller, which holds it in the plan. Requests become entries in a list that only
 * grows; flush() walks it, takes each reservation once and hands it over. The flags `taken` and
 * `rejected` keep an entry from being handed over or reported twice. Evidence reaches the ledger
 * owner first, and updates and ends are then followed by a flush.
 */
#include "SorvantiPlaybackLogging/ChimeReleasePlanBridge.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"

namespace sorvanti {
namespace {

constexpr const char* admissionFailed = "wholePlanAdmissionFailed";
constexpr const char* withdrawn = "wholePlanWithdrawn";

[[noreturn]] void refuse(RollingChimeFailure::Case c) { throw RollingChimeFailure(c); }

// The reservation is the one the request asked for, on the same output.
bool matches(const ChimeLedgerRecord& record, const ChimeAdmissionRequest& request) {
    return record.state == ChimeLedgerState::reserved && record.requestID == request.requestID &&
           record.occurrence == request.occurrence && record.span == request.span;
}

}  // namespace

ReservedChimePlan reservedChimePlanOf(const ChimeLedgerRecord& record, ReservedChimePlan::ClipMaker makeClip) {
    if (!record.span) throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::invalidReservation);
    const ChimeOccurrence& occurrence = record.occurrence;
    // `frame` is where the fade-out starts, not the clip: with a fade start of 1000 and 480
    // fade-out frames the plan carries 1000, and the clip begins at 1480.
    return ReservedChimePlan{.requestID = record.requestID,
                             .epoch = record.span->epoch,
                             .generation = record.span->generation,
                             .hotelID = occurrence.hotelID,
                             .pcmID = occurrence.pcmSHA256,
                             .startsAt = occurrence.startsAt(),
                             .frame = record.span->fadeStartFrame,
                             .fadeOutFrames = occurrence.fadeOutFrames,
                             .clipFrames = occurrence.clipFrames,
                             .resumeFadeInFrames = occurrence.resumeFadeInFrames,
                             .makeClip = std::move(makeClip)};
}

ChimeReleasePlanBridge::ChimeReleasePlanBridge(std::shared_ptr<HotelReleasePlanController> controller,
                                               std::shared_ptr<RollingChimeLedgerOwner> ledger)
    : ledger_(std::move(ledger)), controller_(std::move(controller)) {
    if (!ledger_ || !controller_) throw std::invalid_argument("a chime release plan bridge needs a controller and a ledger");
}

void ChimeReleasePlanBridge::request(const ChimeAdmissionRequest& request, const PreparedChimeCandidate& candidate,
                                     AudioRepresentation representation) {
    // Candidate manifests carry rule ids as lower-case UUID text; the occurrence holds the UUID.
    const std::string ruleID = request.occurrence.ruleID.lowercaseString();
    if (chimeCandidateOccurrence(candidate, ruleID, request.occurrence.localDate) != request.occurrence) {
        refuse(RollingChimeFailure::Case::invalidRequest);
    }
    // The lambda owns its copies because the clip is opened later, when the caller's candidate may
    // no longer exist.
    requestCommand(request, [candidate, ruleID, representation] { return candidate.makeClip(ruleID, representation); });
}

void ChimeReleasePlanBridge::requestCommand(const ChimeAdmissionRequest& request, ReservedChimePlan::ClipMaker makeClip) {
    // Reservations, plan states and rejections are all looked up by request ID, so two entries
    // sharing one could not be told apart.
    const bool repeated = std::any_of(entries_.begin(), entries_.end(),
                                      [&](const Entry& entry) { return entry.request.requestID == request.requestID; });
    // Settled entries count too, since nothing removes them: with 32 in the list the next request
    // is refused even if all of them are finished.
    if (entries_.size() >= maximumEntries || repeated) refuse(RollingChimeFailure::Case::capacity);
    // Asked before the entry is added, so a refusal thrown here leaves the list unchanged.
    ledger_->request(request);
    entries_.push_back(Entry{request, std::move(makeClip)});
}

void ChimeReleasePlanBridge::tick(const std::optional<PlaybackClockObservation>& clock, std::uint64_t generation) {
    // This flush hands over reservations that became ready, so the controller's tick already sees
    // them; the one after the tick reports what the tick withdrew.
    flush();
    controller_->tick(clock, generation);
    flush();
}

void ChimeReleasePlanBridge::withdrawOnLedgerFailure() {
    if (ledger_->failure()) controller_->withdrawReservedChimes();
}

void ChimeReleasePlanBridge::hand(Entry& entry, const ChimeLedgerRecord& record) {
    bool accepted = false;
    if (matches(record, entry.request)) {
        try {
            controller_->acceptReservedChime(reservedChimePlanOf(record, entry.makeClip));
            accepted = true;
        } catch (...) {
            // The ledger owner is told; which refusal it was does not change what it does.
        }
    }
    if (!accepted) {
        ledger_->commandRejected(entry.request.requestID, admissionFailed);
        // Settles the entry, so that flush() does not report the same chime again as withdrawn.
        entry.rejected = true;
    }
}

void ChimeReleasePlanBridge::flush() {
    ledger_->flush();
    // Runs before the loop so that chimes withdrawn because of a ledger failure are noticed in
    // this same pass.
    withdrawOnLedgerFailure();
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        Entry& entry = entries_[index];
        if (!entry.taken) {
            const std::optional<ChimeLedgerRecord> record = ledger_->takeReservation(entry.request.requestID);
            // No reservation can be taken yet; the entry stays untaken and is tried again at the
            // next flush.
            if (!record) continue;
            entry.taken = true;
            hand(entry, *record);
        }
        if (!entry.taken || entry.rejected) continue;
        if (controller_->reservedChimeState(entry.request.requestID) != ReservedChimePlanState::withdrawn) continue;
        bool saved = false;
        // A chime whose completion is already saved has nothing left to reject, so its withdrawal
        // from the plan is not reported to the ledger owner.
        for (const RollingChimeSnapshot& snapshot : ledger_->snapshots()) {
            if (snapshot.requestID == entry.request.requestID) saved = snapshot.state == RollingChimeState::saved;
        }
        if (!saved) ledger_->commandRejected(entry.request.requestID, withdrawn);
        // Set in both cases, saved or not, so the entry is skipped from now on.
        entry.rejected = true;
    }
    // Repeated because the ledger calls in the loop may themselves have ended in a failure;
    // entries withdrawn here are picked up by the next flush.
    withdrawOnLedgerFailure();
}

void ChimeReleasePlanBridge::evidenceBegan(const AudioEvidenceOutput& output) { ledger_->evidenceBegan(output); }

void ChimeReleasePlanBridge::evidenceUpdated(const AudioEvidenceUpdate& update) {
    ledger_->evidenceUpdated(update);
    flush();
}

void ChimeReleasePlanBridge::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) {
    ledger_->evidenceEnded(finalUpdate, reason);
    // The ledger owner has the final update before the chimes are withdrawn, and the withdrawal
    // comes before flush() so that the same pass reports it.
    controller_->withdrawReservedChimes();
    flush();
}

void ChimeReleasePlanBridge::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    ledger_->evidenceRunEnded(reason);
    controller_->withdrawReservedChimes();
    flush();
}

}  // namespace sorvanti

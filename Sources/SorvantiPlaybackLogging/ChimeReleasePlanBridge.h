#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"
#include "SorvantiAudio/Program/ReservedChimePlan.h"
#include "SorvantiPlaybackLogging/ChimeAdmissionRequest.h"
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"

namespace sorvanti {

// The reserved chime plan of a reservation taken from the ledger: its request, the output span's
// epoch, generation and fade start, and the occurrence's hotel, PCM digest, start, fades and clip
// length, with `makeClip` to open the clip. Throws ReservedChimePlanFailure invalidReservation for
// a record without a span. Pure; any thread.
ReservedChimePlan reservedChimePlanOf(const ChimeLedgerRecord& record, ReservedChimePlan::ClipMaker makeClip);

// Joins the durable chime ledger to release-driven playback: each requested chime is reserved in
// the ledger by the rolling chime ledger owner's background admission, and once its reservation
// can be taken it becomes a ReservedChimePlan accepted by the release plan controller. From then
// on the bridge watches both sides: a chime the controller withdraws (its plan was cleared) is
// reported to the ledger owner as the rejected command "wholePlanWithdrawn", a reservation that
// does not fit its request or that the controller refuses as "wholePlanAdmissionFailed", and a
// failure of the ledger owner withdraws every reserved chime from the plan.
//
// As an evidence sink it passes the playback evidence on to the ledger owner, which checks each
// chime's output span against it; the end of an output or of the run withdraws every chime still
// in the plan.
//
// Nothing escapes flush() or the evidence operations. At most 32 chimes over the bridge's life.
// Threads: owner's thread only (the runtime loop); the ledger owner's workers run on its queue
// and are reached only through its operations. The controller and ledger owner are shared with
// the owner of the bridge.
class ChimeReleasePlanBridge final : public AudioPlaybackEvidenceSink {
public:
    static constexpr std::size_t maximumEntries = 32;

    // Neither pointer may be null.
    ChimeReleasePlanBridge(std::shared_ptr<HotelReleasePlanController> controller,
                           std::shared_ptr<RollingChimeLedgerOwner> ledger);

    const std::shared_ptr<RollingChimeLedgerOwner>& ledger() const { return ledger_; }
    // No admission worker still running and no completion save unfinished in the ledger owner.
    bool workersDrained() const { return ledger_->workersDrained(); }

    // Requests the chime of `candidate`'s rule for the request's occurrence. The rule is looked up
    // by the lower-case text of the occurrence's rule UUID, as candidate manifests carry it.
    // Throws RollingChimeFailure invalidRequest when the request's occurrence differs in any field
    // from the candidate's occurrence of that rule and day; the lookup's errors
    // (ChimeCandidateError missingRule, ChimeLedgerError invalidOccurrence) unchanged; then as
    // requestCommand. The candidate is copied into the clip operation.
    void request(const ChimeAdmissionRequest& request, const PreparedChimeCandidate& candidate,
                 AudioRepresentation representation);
    // Requests a chime whose clip `makeClip` opens when a plan is built (on the producer's
    // queue). Throws RollingChimeFailure capacity (32 chimes requested already, or the request
    // ID repeats one), then the ledger owner's refusal unchanged; nothing is added when it throws.
    void requestCommand(const ChimeAdmissionRequest& request, ReservedChimePlan::ClipMaker makeClip);

    // flush(), the controller's tick with the same arguments, flush() again. Never throws.
    void tick(const std::optional<PlaybackClockObservation>& clock, std::uint64_t generation);

    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // Moves the ledger owner on, hands taken reservations to the plan and reports withdrawn ones.
    void flush() override;

private:
    struct Entry {
        ChimeAdmissionRequest request;
        ReservedChimePlan::ClipMaker makeClip;
        bool taken = false;
        bool rejected = false;
    };

    void hand(Entry& entry, const ChimeLedgerRecord& record);
    void withdrawOnLedgerFailure();

    std::shared_ptr<RollingChimeLedgerOwner> ledger_;
    std::shared_ptr<HotelReleasePlanController> controller_;
    std::vector<Entry> entries_;
};

}  // namespace sorvanti

/*
 * Builds the daily chime controller, shuts it down, and takes in the evidence of the output it
 * serves. Construction checks every input first and only then creates the ledger owner and its
 * queue. Trouble passes through setFailure and disableChimes, which withdraw the current plan by
 * raising clear_ and calling pumpClear. Evidence callbacks go on to the ledger owner, whose
 * failure text comes back as a reason to disable chimes. A replacement release is checked only
 * after a drain: requestReleaseDrain, then releaseDrainReady, then checkReplacement.
 */
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

DailyChimeFailure invalidLimits() { return DailyChimeFailure(DailyChimeFailure::Case::invalidLimits); }

// The main constructor's checks, in their order, before anything is built.
void checkConstruction(const LocalHotelProgram& program, const std::vector<DailyChimeTemplate>& templates,
                       const JournalIdentity& identity, const HotelReleaseRollingPlan& rolling, double leadSeconds) {
    // The lead is checked first because leadFrames below converts the same value into frames.
    DailyChimeRules::checkLead(leadSeconds);
    if (templates.empty() || templates.size() > CompactDailyChimeController::maximumEntries) throw invalidLimits();
    std::set<UUID> rules;
    for (const DailyChimeTemplate& entry : templates) {
        // insert reports false for a rule id already in the set, so two templates of one rule are
        // refused.
        if (!rules.insert(entry.occurrence().ruleID).second) throw invalidLimits();
    }
    if (program.definition().hotelID != identity.hotelID) throw invalidLimits();
    const std::int64_t lead = DailyChimeRules::leadFrames(leadSeconds);
    for (const DailyChimeTemplate& entry : templates) {
        const ChimeOccurrence& occurrence = entry.occurrence();
        occurrence.validate();
        if (occurrence.hotelID != identity.hotelID) throw invalidLimits();
        DailyChimeRules::checkFitsHorizon(occurrence.fadeOutFrames, occurrence.clipFrames,
                                          occurrence.resumeFadeInFrames, lead, rolling);
    }
}

std::vector<DailyChimeTemplate> releaseTemplates(const PreparedCompactCompleteRelease& release,
                                                 const HotelReleaseRollingPlan& rolling, double leadSeconds) {
    // Runs while the delegating constructor's arguments are evaluated, so an unfit release throws
    // before the ledger owner exists.
    CompactDailyChimeController::validateRuntime(release, rolling, leadSeconds);
    // The clip makers share this copy, so they don't depend on the caller's release staying alive.
    auto shared = std::make_shared<const PreparedCompactCompleteRelease>(release);
    return DailyChimeRules::templates(release.manifest().hotelID, release.rules(),
                                      release.bgm().program().definition().route,
                                      [shared](const std::string& ruleID, AudioRepresentation representation) {
                                          return shared->makeChimeClip(ruleID, representation);
                                      });
}

}  // namespace

// Adds the whole span to the fade start: a start of 1,000,000 with 48,000 fade-out, 480,000 clip
// and 48,000 fade-in frames gives 1,576,000.
std::int64_t CompactDailyChimeController::Entry::endFrame() const {
    const ChimeOccurrence& occurrence = request.occurrence;
    // Validated occurrences keep their span below one day, so only the start can overflow.
    return checked::saturatingAdd(request.span.fadeStartFrame,
                                  occurrence.fadeOutFrames + occurrence.clipFrames + occurrence.resumeFadeInFrames);
}

void CompactDailyChimeController::validateRuntime(const PreparedCompactCompleteRelease& release,
                                                  const HotelReleaseRollingPlan& rolling, double leadSeconds) {
    DailyChimeRules::validate(release.policies(), release.rules(), rolling, leadSeconds);
}

DailyChimeCounts& DailyChimeCounts::operator+=(const DailyChimeCounts& other) {
    // A new integer counter must be added to this list, or it is lost when counts are summed.
    for (auto member : {&DailyChimeCounts::installedPlans, &DailyChimeCounts::completedOccurrences,
                        &DailyChimeCounts::wallProjectionRegressions, &DailyChimeCounts::idleClockSuspensions,
                        &DailyChimeCounts::idleClockResumptions, &DailyChimeCounts::reservedClockSuspensions,
                        &DailyChimeCounts::reservedClockResumptions, &DailyChimeCounts::clockUnknownOccurrences,
                        &DailyChimeCounts::wallClockSuspensions, &DailyChimeCounts::wallClockResumptions}) {
        this->*member = checked::saturatingAdd(this->*member, other.*member);
    }
    // A maximum is not summed: 0.2 and 0.5 give 0.5, not 0.7.
    maximumWallProjectionRegressionSeconds =
        std::max(maximumWallProjectionRegressionSeconds, other.maximumWallProjectionRegressionSeconds);
    return *this;
}

CompactDailyChimeController::CompactDailyChimeController(
    LocalHotelProgram program, std::vector<DailyChimeTemplate> templates,
    std::shared_ptr<HotelReleasePlanTransport> transport, std::filesystem::path journalDirectory,
    JournalIdentity identity, UUID runID, ChimeObservationMode mode, HotelReleaseRollingPlan rolling,
    double leadSeconds, JournalLimits limits, WallClockReader clock, std::shared_ptr<SerialQueue> queue)
    : transport_(std::move(transport)),
      extent_(PlaybackExtent::continuous()),
      rolling_(rolling),
      leadSeconds_(leadSeconds) {
    // Must come before extent() is read below; until then extent_ holds a placeholder.
    if (!transport_) throw std::invalid_argument("CompactDailyChimeController: no transport");
    // Reads program, templates and identity before they are moved from.
    checkConstruction(program, templates, identity, rolling, leadSeconds);
    extent_ = transport_->extent();
    program_ = std::make_shared<const LocalHotelProgram>(std::move(program));
    // Entries and decisions point into this vector, so it must not be changed or reallocated
    // afterwards.
    templates_ = std::move(templates);
    queue_ = queue ? std::move(queue) : std::make_shared<SerialQueue>(queueLabel);
    // Built after queue_, which it shares with the controller.
    ledger_ = std::make_shared<RollingChimeLedgerOwner>(std::move(journalDirectory), std::move(identity), runID, mode,
                                                        RollingChimeLedgerOwner::maximumCapacity, limits,
                                                        std::move(clock), queue_);
}

CompactDailyChimeController::CompactDailyChimeController(
    const PreparedCompactCompleteRelease& release, std::shared_ptr<HotelReleasePlanTransport> transport,
    std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID, ChimeObservationMode mode,
    HotelReleaseRollingPlan rolling, double leadSeconds, JournalLimits limits, WallClockReader clock,
    std::shared_ptr<SerialQueue> queue)
    : CompactDailyChimeController(release.bgm().program(), releaseTemplates(release, rolling, leadSeconds),
                                  std::move(transport), std::move(journalDirectory), std::move(identity), runID, mode,
                                  rolling, leadSeconds, limits, std::move(clock), std::move(queue)) {}

// ---- Drain handshake and views ----

void CompactDailyChimeController::resumeReleasePlanning() {
    releaseDrain_ = false;
    replacementCheck_.reset();
    // Gets the next submitPlan past its check for nothing to do.
    dirty_ = true;
    nextEmptyEnumeration_.reset();
}

// A running replacement check counts as an undrained worker, so this turns false once
// checkReplacement starts one and stays so until its result is there. submitPlan also asks this
// and sends nothing while it holds.
bool CompactDailyChimeController::releaseDrainReady() const {
    return releaseDrain_ && !ended_ && entries_.empty() && !decision_ && !pending_ && !clear_ && !failure_ &&
           !chimeAttention_ && workersDrained();
}

std::shared_ptr<CompactChimeCompatibilityCheck> CompactDailyChimeController::checkReplacement(
    const PreparedCompactCompleteRelease& candidate, WallInstant at) {
    if (!releaseDrainReady()) throw DailyChimeFailure(DailyChimeFailure::Case::invalidProgram);
    replacementCheck_ = ledger_->checkReplacement(candidate, at);
    return replacementCheck_;
}

bool CompactDailyChimeController::workersDrained() const {
    if (!ledger_->workersDrained()) return false;
    // A decision that has its outcome counts as drained here, while releaseDrainReady also wants
    // it consumed.
    if (decision_ && !decision_->job->outcome()) return false;
    return !replacementCheck_ || replacementCheck_->result().has_value();
}

// ---- Disabling, ending, failing ----

void CompactDailyChimeController::setFailure(std::string_view text) {
    // The first failure stays; later ones are dropped.
    if (!failure_) failure_ = text::prefixCharacters(text, maximumTextCharacters);
}

void CompactDailyChimeController::failAndDisable(std::string_view text) {
    // Set before disabling, because the pumpClear inside disableChimes may report a failure of its
    // own, which must not take the place of this cause.
    setFailure(text);
    disableChimes(text);
}

// pumpClear does nothing while an update is pending, so the old one is invalidated and forgotten
// first. Its receipt is then ignored, as consumeReceipt needs a pending id.
void CompactDailyChimeController::forgetPendingForClear() {
    transport_->invalidatePendingCommandUpdate();
    pending_.reset();
    clear_ = true;
    dirty_ = true;
}

void CompactDailyChimeController::disableChimes(std::string_view text) {
    // Repeated calls stop here, which matters because evidenceUpdated reports the same ledger
    // failure on every update. During a clock suspension the call goes through and replaces the
    // text.
    if (chimeAttention_ && !suspended()) return;
    // With the suspension flags gone, later calls return at the check above and this text stays.
    idleClockSuspended_ = false;
    reservedClockSuspended_ = false;
    wallClockSuspended_ = false;
    wallClockCandidate_.reset();
    chimeAttention_ = text::prefixCharacters(text, maximumTextCharacters);
    ledger_->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    forgetPendingForClear();
    // Tries the withdrawal at once. If no output is bound yet, clear_ stays set for a later call.
    pumpClear();
}

void CompactDailyChimeController::end() {
    // Stops pumpClear and evidenceUpdated and keeps releaseDrainReady false.
    ended_ = true;
    transport_->invalidatePendingCommandUpdate();
    pending_.reset();
    mapping_.reset();
}

void CompactDailyChimeController::cancel() {
    ledger_->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    end();
    transport_->cancel();
}

// ---- Evidence sink ----

void CompactDailyChimeController::evidenceBegan(const AudioEvidenceOutput& output) {
    // The bound output supplies the generation and epoch that receipts and submissions are matched
    // against, so it is not swapped for another.
    if (!output_ && !ended_) {
        output_ = output;
        ledger_->evidenceBegan(output);
        return;
    }
    failAndDisable("outputReplacementRequiresDrain");
}

void CompactDailyChimeController::evidenceUpdated(const AudioEvidenceUpdate& update) {
    if (ended_) return;
    ledger_->evidenceUpdated(update);
    if (const std::optional<std::string> text = ledger_->failure()) disableChimes(*text);
}

void CompactDailyChimeController::evidenceEnded(const AudioEvidenceUpdate& finalUpdate,
                                                AudioEvidenceOutputEnd reason) {
    // There is no ended_ check, so the final update reaches the ledger owner even after cancel.
    ledger_->evidenceEnded(finalUpdate, reason);
    end();
}

void CompactDailyChimeController::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    ledger_->evidenceRunEnded(reason);
    end();
}

}  // namespace sorvanti

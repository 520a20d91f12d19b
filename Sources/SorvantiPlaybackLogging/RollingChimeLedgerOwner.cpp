/*
 * Carries chimes on one player output from request to saved completion: a request waits on an
 * admission worker, becomes a reservation that is handed out once, and is then followed by its own
 * evidence bridge. Worker results are picked up by flush(), so an entry's progress shows after the
 * next flush, not the moment a worker ends. One cursor holds how far the output was produced and
 * observed, and the frame deadlines are checked against it. Abandoning an entry also fails the
 * whole owner, after which no reservation can be taken; settled entries stay until retired.
 */
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

// Indexed by the enumerator's numeric value, so the names must keep the enum's order and count.
constexpr names::OrderedNames<7> stateTexts{"admitting", "ready", "observing", "saving", "saved", "unknown", "failed"};

constexpr std::size_t failureCharacters = 256;
// Cuts the caller's detail before the 16-character prefix "commandRejected:" is added: at most 16
// + 128 = 144 characters, so the 256 limit then leaves it whole.
constexpr std::size_t rejectionDetailCharacters = 128;
// 100 years of 365.25 days: the farthest a request may start after the anchor.
constexpr double longestAnchorDistance = 3155760000;

[[noreturn]] void refuse(RollingChimeFailure::Case errorCase) { throw RollingChimeFailure(errorCase); }

std::string failureText(std::string_view text) { return text::prefixCharacters(text, failureCharacters); }

// The states retire() accepts. An entry can reach one while its worker still runs, which is why
// drained() is asked separately.
bool isTerminal(RollingChimeState state) {
    return state == RollingChimeState::saved || state == RollingChimeState::unknown ||
           state == RollingChimeState::failed;
}

}  // namespace

std::string_view toText(RollingChimeState value) { return stateTexts.at(static_cast<std::size_t>(value)); }

std::optional<RollingChimeState> rollingChimeStateFromText(std::string_view text) {
    return names::caseNamed<RollingChimeState>(stateTexts, text);
}

// One admitted request: its admission until collected, then the reservation and its bridge.
struct RollingChimeLedgerOwner::Entry {
    ChimeAdmissionRequest request;
    // Not null while the admission is uncollected; request() refuses a new chime as long as any
    // entry has one.
    std::shared_ptr<AsyncChimeAdmission> admission;
    std::optional<ChimeLedgerRecord> reservation;
    // Null until collectAdmission() has started it successfully.
    std::unique_ptr<ChimePlaybackEvidenceBridge> bridge;
    // Set when the reservation is handed out and not cleared again; it turns ready into observing.
    bool taken = false;
    // Once set, it overrides whatever the admission or bridge would report.
    std::optional<RollingChimeState> terminal;
    std::optional<std::string> failure;

    Entry(ChimeAdmissionRequest request, std::shared_ptr<AsyncChimeAdmission> admission)
        : request(std::move(request)), admission(std::move(admission)) {}

    RollingChimeState state() const { return outcome().first; }

    // The state with the entry's reason text, else its completion save's failure text, from
    // one reading of the save: a save that failed meanwhile is not shown failed without its text.
    std::pair<RollingChimeState, std::optional<std::string>> outcome() const {
        // The order matters: a withdrawn entry may still have its admission or bridge, and its
        // terminal state must win over both.
        if (terminal) return {*terminal, failure};
        if (admission) return {RollingChimeState::admitting, failure};
        // A collected admission without a running bridge has nothing that could prove the chime
        // played.
        if (!bridge) return {RollingChimeState::unknown, failure};
        ChimeCompletionOutcome completion = bridge->outcome();
        return {completionState(completion.state), failure ? failure : std::move(completion.failure)};
    }

    RollingChimeState completionState(ChimeCompletionState state) const {
        switch (state) {
            case ChimeCompletionState::awaitingOutput:
                return taken ? RollingChimeState::observing : RollingChimeState::ready;
            case ChimeCompletionState::saving: return RollingChimeState::saving;
            case ChimeCompletionState::saved: return RollingChimeState::saved;
            case ChimeCompletionState::failed: return RollingChimeState::failed;
            case ChimeCompletionState::unknown: break;
        }
        return RollingChimeState::unknown;
    }

    // Looks at the workers alone, not the state: a withdrawn entry is terminal at once but stays
    // undrained until its admission or bridge worker ends.
    bool drained() const {
        if (admission && !admission->workerDrained()) return false;
        return !bridge || bridge->workerDrained();
    }
};

RollingChimeLedgerOwner::RollingChimeLedgerOwner(std::filesystem::path journalDirectory, JournalIdentity identity,
                                                 UUID runID, ChimeObservationMode mode, std::int64_t capacity,
                                                 JournalLimits limits, WallClockReader clock,
                                                 std::shared_ptr<SerialQueue> queue)
    : journal_{std::move(journalDirectory), std::move(identity), std::move(limits)},
      runID_(runID),
      mode_(mode),
      capacity_(capacity),
      queue_(std::move(queue)),
      clock_(std::move(clock)) {
    // Checks the members, because the parameters have already been moved from.
    if (journal_.directory.empty() || capacity_ < 1 || capacity_ > maximumCapacity || !queue_ || !clock_) {
        refuse(RollingChimeFailure::Case::invalidRequest);
    }
}

RollingChimeLedgerOwner::RollingChimeLedgerOwner(std::filesystem::path journalDirectory, JournalIdentity identity,
                                                 UUID runID, ChimeObservationMode mode, std::int64_t capacity,
                                                 JournalLimits limits)
    : RollingChimeLedgerOwner(std::move(journalDirectory), std::move(identity), runID, mode, capacity,
                              std::move(limits), wallClockReader(),
                              std::make_shared<SerialQueue>("sorvanti.rolling-chime-ledger")) {}

// Work still queued or running may wait for a busy chime journal; it gives up now, so that the
// queue's last drop is not held by a reader.
RollingChimeLedgerOwner::~RollingChimeLedgerOwner() { journal_.busyWait->stop(); }

// ---- Admission ----

void RollingChimeLedgerOwner::request(const ChimeAdmissionRequest& request) {
    using Case = RollingChimeFailure::Case;
    // Collects an admission that has ended since the last flush, which would otherwise count as
    // pending below.
    flush();
    if (!accepting()) refuse(Case::notAccepting);
    if (std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->admission != nullptr; })) {
        refuse(Case::pendingAdmission);
    }
    // Settled entries count too: with a capacity of 2 and two saved chimes, a third is refused
    // until one is retired.
    if (static_cast<std::int64_t>(entries_.size()) >= capacity_) refuse(Case::capacity);
    validateChimeBatch(std::span(&request, 1), journal_.identity);

    const AudioEvidenceOutput& output = *cursor_.output();
    const ChimeOutputSpan& span = request.span;
    // The fade may start exactly at the produced frame or at the end of the last reserved span,
    // but not one frame earlier, since those frames are already rendered or promised to another
    // chime.
    if (span.epoch != output.epoch || span.generation != output.generation || span.fadeStartFrame < cursor_.produced() ||
        span.fadeStartFrame < lastReservedEnd_) {
        refuse(Case::invalidRequest);
    }
    const UUID occurrenceID = request.occurrence.id();
    // Finds duplicates only among the entries still held; a retired request is no longer compared.
    for (const auto& entry : entries_) {
        if (entry->request.requestID == request.requestID || entry->request.occurrence.id() == occurrenceID) {
            refuse(Case::invalidRequest);
        }
    }
    checkAnchor(request);

    // Comes before the anchor and the reserved end change, so that a throw while making the
    // admission leaves both as they were.
    entries_.push_back(
        std::make_unique<Entry>(request, AsyncChimeAdmission::make(journal_, request, runID_, clock_, queue_)));
    if (!anchor_) anchor_ = request;
    // validateChimeBatch keeps the whole span, resume fade-in included, below 2^62.
    const ChimeOccurrence& occurrence = request.occurrence;
    // With a fade start of 96000, a fade-out of 24000, a clip of 480000 and a fade-in of 24000,
    // the next chime may start at 624000. Withdrawing or retiring the chime does not lower this
    // bound.
    lastReservedEnd_ =
        span.fadeStartFrame + occurrence.fadeOutFrames + occurrence.clipFrames + occurrence.resumeFadeInFrames;
}

// Ties calendar time to output frames: a chime due 3600 s after the anchor must have its clip
// start exactly 3600 * rate frames after the anchor's clip. The first request has no anchor to
// meet and becomes it.
void RollingChimeLedgerOwner::checkAnchor(const ChimeAdmissionRequest& request) const {
    if (!anchor_) return;
    const double seconds = request.occurrence.startsAt() - anchor_->occurrence.startsAt();
    // Rules out NaN, infinity and fractions before the cast to an integer below, which is only
    // exact and defined for whole seconds in range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > longestAnchorDistance || seconds != std::floor(seconds)) {
        refuse(RollingChimeFailure::Case::invalidRequest);
    }
    // Both clip starts lie below 2^62 (the batch rule), so neither the sum nor the difference
    // overflows, and 100 years of frames fit easily.
    const std::int64_t clip = request.span.fadeStartFrame + request.occurrence.fadeOutFrames;
    const std::int64_t anchorClip = anchor_->span.fadeStartFrame + anchor_->occurrence.fadeOutFrames;
    if (clip - anchorClip != static_cast<std::int64_t>(seconds) * ChimeOccurrence::rate) {
        refuse(RollingChimeFailure::Case::invalidRequest);
    }
}

// Gives the reservation out at most once: taking it moves the entry from ready to observing, so a
// second call gets nothing.
std::optional<ChimeLedgerRecord> RollingChimeLedgerOwner::takeReservation(const UUID& requestID) {
    flush();
    if (ended_ || failure_) return std::nullopt;
    Entry* entry = find(requestID);
    if (entry == nullptr || entry->state() != RollingChimeState::ready || entry->taken) return std::nullopt;
    const WallInstant now = clock_();
    // Both clocks must agree that the fade is still ahead; equality is in time. A non-finite wall
    // clock reading counts as missed.
    if (std::isfinite(now) && entry->request.occurrence.fadeStartsAt() >= now &&
        entry->request.span.fadeStartFrame >= cursor_.produced()) {
        entry->taken = true;
        return entry->reservation;
    }
    abandon(*entry, "reservationMissedBeforeCommand");
    return std::nullopt;
}

// Applies only to a reservation that was taken; an unknown or unclaimed request is ignored.
void RollingChimeLedgerOwner::commandRejected(const UUID& requestID, std::string_view detail) {
    Entry* entry = find(requestID);
    if (entry == nullptr || !entry->taken) return;
    // A saved completion contradicts the rejection. The entry keeps its saved state and the owner
    // fails instead.
    if (entry->state() == RollingChimeState::saved) {
        fail("rejectionAfterCompletion");
        return;
    }
    abandon(*entry, "commandRejected:" + text::prefixCharacters(detail, rejectionDetailCharacters));
}

// Flushes first, so that a worker that has just ended can settle its entry. An unknown ID is
// refused like an unfinished one.
void RollingChimeLedgerOwner::retire(const UUID& requestID) {
    flush();
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const auto& entry) { return entry->request.requestID == requestID; });
    if (found == entries_.end() || !(*found)->drained() || !isTerminal((*found)->state())) {
        refuse(RollingChimeFailure::Case::notRetirable);
    }
    entries_.erase(found);
}

// Does not flush: an ended admission may still read admitting here while already shown as drained.
std::vector<RollingChimeSnapshot> RollingChimeLedgerOwner::snapshots() const {
    std::vector<RollingChimeSnapshot> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
        auto [state, failure] = entry->outcome();
        result.push_back({entry->request.requestID, entry->request.occurrence.id(), state, entry->drained(),
                          std::move(failure)});
    }
    return result;
}

bool RollingChimeLedgerOwner::workersDrained() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->drained(); });
}

// ---- Clock changes and other workers ----

void RollingChimeLedgerOwner::resetCalendarAnchorAfterClockChange() {
    // A new anchor is allowed only with no entries held and the last reserved span fully observed,
    // so no chime placed by the old calendar is still to be heard.
    if (!accepting() || !entries_.empty() || cursor_.observed() < lastReservedEnd_) {
        refuse(RollingChimeFailure::Case::notAccepting);
    }
    anchor_.reset();
}

// Unlike abandon(), this does not fail the owner. It returns the number of entries newly
// withdrawn, so an immediate second call gives 0.
std::int64_t RollingChimeLedgerOwner::withdrawReservationsForClockGap() {
    if (!accepting()) refuse(RollingChimeFailure::Case::notAccepting);
    std::int64_t withdrawn = 0;
    for (const auto& entry : entries_) {
        const RollingChimeState state = entry->state();
        // A completion already saved or being saved is left to stand.
        if (entry->terminal || state == RollingChimeState::saved || state == RollingChimeState::saving) continue;
        if (entry->bridge) entry->bridge->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
        // May be set while the admission is still running; collectAdmission() then keeps this
        // state and starts no bridge.
        entry->terminal = RollingChimeState::unknown;
        entry->failure = "clockGap";
        ++withdrawn;
    }
    return withdrawn;
}

// Runs on the same queue as the admissions and completion saves.
std::shared_ptr<DailyChimeDecision> RollingChimeLedgerOwner::dailyDecision(const ChimeOccurrence& occurrence) const {
    return DailyChimeDecision::make(journal_, runID_, occurrence, clock_, queue_);
}

std::shared_ptr<CompactChimeCompatibilityCheck> RollingChimeLedgerOwner::checkReplacement(
    const PreparedCompactCompleteRelease& release, WallInstant at) const {
    return CompactChimeCompatibilityCheck::make(release, journal_.directory, journal_.identity, at, journal_.limits,
                                                queue_);
}

// ---- Evidence ----

void RollingChimeLedgerOwner::evidenceBegan(const AudioEvidenceOutput& output) {
    // One owner follows one output: a second begin, a begin after the end or a negative origin
    // ends the run as failed.
    if (!cursor_.output() && !ended_ && output.originFrame >= 0) {
        cursor_.bind(output, output.originFrame, 0, output.originFrame, std::nullopt);
        return;
    }
    fail("unexpectedOutputBegin");
    end();
    flush();
}

void RollingChimeLedgerOwner::evidenceUpdated(const AudioEvidenceUpdate& update) {
    if (ended_) return;
    if (!cursor_.isBound(update.output)) {
        fail("wrongOutput");
        end();
        flush();
        return;
    }
    // A feed that does not continue the cursor leaves its position unchanged and fails the owner.
    const auto feed = cursor_.examineFeed(update.feed);
    const auto* advance = std::get_if<ChimeEvidenceCursor::FeedAdvance>(&feed);
    if (advance) cursor_.commit(*advance);
    // The bridges get the update even when the cursor refused its feed, and before flush(), where
    // watch() compares their state with the cursor.
    for (const auto& entry : entries_) {
        if (entry->bridge) entry->bridge->evidenceUpdated(update);
    }
    if (!advance) fail("incompleteOrDiscontinuousFeed");
    if (update.clockStatus == AudioEvidenceClockStatus::observed && update.observation) {
        // A result here is a reason for refusal; the cursor moves only when there is none.
        if (cursor_.examineObservation(update, mode_)) {
            fail("invalidObservation");
        } else {
            cursor_.accept(*update.observation);
        }
    }
    flush();
}

void RollingChimeLedgerOwner::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd) {
    if (cursor_.isBound(finalUpdate.output)) {
        // Must precede end(), because evidenceUpdated() ignores everything once ended_ is set.
        evidenceUpdated(finalUpdate);
    } else {
        fail("wrongOutputEnd");
    }
    end();
    flush();
}

void RollingChimeLedgerOwner::evidenceRunEnded(AudioEvidenceRunEnd) {
    end();
    flush();
}

// Collects before watching, so a bridge started in this pass is checked in the same pass.
void RollingChimeLedgerOwner::flush() {
    for (const auto& entry : entries_) {
        if (entry->admission && entry->admission->workerDrained()) collectAdmission(*entry);
        watch(*entry);
    }
}

// ---- Entries ----

void RollingChimeLedgerOwner::collectAdmission(Entry& entry) {
    // Clears the entry's admission, which ends the admitting state, while the local pointer keeps
    // it alive for its failure text.
    const auto admission = std::exchange(entry.admission, nullptr);
    entry.reservation = admission->takeReservation();
    if (!entry.reservation) {
        entry.terminal = RollingChimeState::failed;
        entry.failure = failureText(admission->failure().value_or("admissionFailed"));
        fail(*entry.failure);
        return;
    }
    // Withdrawn for a clock gap while the admission was still running.
    if (entry.terminal == RollingChimeState::unknown) return;
    if (!accepting() || entry.request.span.fadeStartFrame < cursor_.produced()) {
        abandon(entry, "admissionOutlivedOutputOrDeadline");
        return;
    }
    try {
        auto bridge = std::make_unique<ChimePlaybackEvidenceBridge>(*entry.reservation, mode_, journal_.directory,
                                                                    journal_.identity, runID_, journal_.limits, queue_,
                                                                    journal_.busyWait);
        // The output was already under way, so the bridge starts from the cursor's present
        // position instead of the origin.
        bridge->beginAfterValidatedFeed(*cursor_.output(), cursor_.produced(), cursor_.sequence(), cursor_.observed(),
                                        cursor_.observedUptime());
        // Stored only after a successful start; if anything above throws, the entry is abandoned
        // without a bridge.
        entry.bridge = std::move(bridge);
    } catch (...) {
        abandon(entry, chimeFailureText(std::current_exception()));
    }
}

void RollingChimeLedgerOwner::watch(Entry& entry) {
    ChimePlaybackEvidenceBridge* bridge = entry.bridge.get();
    if (bridge == nullptr) return;
    if (!ended_ && !entry.terminal) {
        const ChimeCompletionState state = bridge->state();
        // The output was observed past the chime's end, yet the bridge generated no completion, so
        // waiting longer cannot help.
        if (entry.taken && state == ChimeCompletionState::awaitingOutput && !bridge->generatedCompletion() &&
            cursor_.observed() >= bridge->endFrame()) {
            // Equality is still in time: with a fade start of 96000, a produced frame of 96000
            // passes and 96001 is too late.
            abandon(entry, "chimeBoundaryNotObserved");
        } else if (!entry.taken && entry.request.span.fadeStartFrame < cursor_.produced()) {
            abandon(entry, "unclaimedReservationOvertaken");
        } else if (state == ChimeCompletionState::unknown) {
            fail("chimeEvidenceUnknown");
        }
    }
    // Outside the check above, so that a save failing after the run ended or the entry was
    // abandoned still reaches the owner.
    if (bridge->state() == ChimeCompletionState::failed) fail(bridge->failure().value_or("completionFailed"));
}

// Keeps the bridge, since its worker may still be running and drained() has to ask it.
void RollingChimeLedgerOwner::abandon(Entry& entry, std::string_view reason) {
    if (entry.bridge) entry.bridge->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    entry.terminal = RollingChimeState::unknown;
    entry.failure = failureText(reason);
    fail(*entry.failure);
}

void RollingChimeLedgerOwner::end() {
    ended_ = true;
    for (const auto& entry : entries_) {
        if (entry->bridge) entry->bridge->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
        // A taken entry keeps following its bridge, whose save may yet finish; a running admission
        // is settled when flush() collects it.
        if (!entry->admission && !entry->taken) entry->terminal = RollingChimeState::unknown;
    }
}

// Keeps the first failure; watch() may report the same one on every flush without replacing it.
void RollingChimeLedgerOwner::fail(std::string_view text) {
    if (!failure_) failure_ = failureText(text);
}

RollingChimeLedgerOwner::Entry* RollingChimeLedgerOwner::find(const UUID& requestID) {
    for (const auto& entry : entries_) {
        if (entry->request.requestID == requestID) return entry.get();
    }
    return nullptr;
}

}  // namespace sorvanti

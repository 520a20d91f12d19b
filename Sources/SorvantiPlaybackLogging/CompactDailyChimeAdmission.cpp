// Enumeration, decisions, admission, reservations and retirement of the daily chime controller.

#include <algorithm>
#include <exception>

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

std::string withDetail(std::string_view prefix, const std::exception_ptr& error) {
    return std::string(prefix) + describeError(error);
}

}  // namespace

// Keyed by identity so that enumerate passes over the occurrence; the stored end instant tells
// pruneHandled when the entry can go.
void CompactDailyChimeController::markHandled(const ChimeOccurrence& occurrence) {
    handled_[occurrence.id()] = occurrence.resumesThrough();
}

// An entry ending exactly at `now` is kept for another pass. Forgetting older ones is harmless
// because enumerate searches from the current wall time onwards.
void CompactDailyChimeController::pruneHandled(WallInstant now) {
    std::erase_if(handled_, [now](const auto& item) { return item.second < now; });
}

std::optional<RollingChimeSnapshot> CompactDailyChimeController::ledgerSnapshot(const UUID& requestID) const {
    for (RollingChimeSnapshot& snapshot : ledger_->snapshots()) {
        if (snapshot.requestID == requestID) return std::move(snapshot);
    }
    return std::nullopt;
}

// Looks for upcoming occurrences and starts a ledger decision for just one of them. It assigns
// decision_ without looking at it, so it must be called with no decision pending.
void CompactDailyChimeController::enumerate(const PlaybackClockObservation& current,
                                            const PlaybackClockMapping& mapping, std::int64_t produced) {
    // After a search that found nothing, further searches are skipped until the pause has passed.
    if (nextEmptyEnumeration_ && current.wallTime() < *nextEmptyEnumeration_) return;
    // The source points into templates_ and is carried on into the decision and the entry, so
    // templates_ must not be changed or reallocated while either exists.
    struct Candidate {
        ChimeOccurrence occurrence;
        const DailyChimeTemplate* source;
    };
    std::vector<Candidate> candidates;
    try {
        const std::int64_t plannedThroughFrame =
            extent_.isContinuous() ? rolling_.horizon(produced).throughFrame : *extent_.endFrame();
        // Turns the last planned frame into wall time. With the anchor at frame 96000 and a rate
        // of 48000, frame 576000 lies (576000 - 96000) / 48000 = 10 s after the anchor.
        const WallInstant plannedThrough =
            mapping.anchor().wallTime() +
            static_cast<double>(plannedThroughFrame - mapping.anchor().frame()) / static_cast<double>(sampleRate);
        const WallInstant from = current.wallTime();
        for (const DailyChimeTemplate& source : templates_) {
            for (ChimeOccurrence& occurrence : source.occurrence().occurrences(from, from + leadSeconds_)) {
                // A chime must finish resuming within the planned range. One that does not is left
                // unmarked, so a continuous plan can pick it up once its horizon has moved on.
                if (handled_.contains(occurrence.id()) || occurrence.resumesThrough() > plannedThrough) continue;
                candidates.push_back({std::move(occurrence), &source});
            }
        }
        // Reaching a maximum exactly is still accepted. Going over it throws into the handler
        // below, which disables chimes instead of dropping the surplus.
        if (candidates.size() > maximumCandidates || handled_.size() > maximumHandled) {
            throw RollingChimeFailure(RollingChimeFailure::Case::capacity);
        }
    } catch (...) {
        disableChimes(withDetail("dailyEnumeration:", std::current_exception()));
        return;
    }
    if (candidates.empty()) {
        nextEmptyEnumeration_ = current.wallTime() + emptyEnumerationPause;
        return;
    }
    nextEmptyEnumeration_.reset();
    // Candidates not chosen are not marked as handled, so a later enumeration can find them again.
    const auto first = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return DailyChimeRules::decidedBefore(a.occurrence, b.occurrence);
    });
    // Has to come before the next statement, which moves the occurrence out of the candidate.
    auto job = ledger_->dailyDecision(first->occurrence);
    decision_ = Decision{std::move(first->occurrence), first->source, std::move(job)};
}

void CompactDailyChimeController::pollDecision(const PlaybackClockObservation& current,
                                               const PlaybackClockMapping& mapping, std::int64_t produced) {
    if (!decision_) return;
    std::optional<DailyChimeDecision::Outcome> outcome = decision_->job->outcome();
    if (!outcome) return;
    // The slot is emptied before the outcome is acted on, so every branch leaves it free for the
    // next decision.
    Decision decided = std::move(*decision_);
    decision_.reset();
    if (std::holds_alternative<DailyChimeDecision::Handled>(*outcome)) {
        markHandled(decided.occurrence);
        checked::saturatingIncrement(skippedOrPreviouslyHandled_);
    } else if (const auto* failed = std::get_if<DailyChimeDecision::Failed>(&*outcome)) {
        disableChimes("ledgerDecision:" + failed->text);
    } else {
        const auto& future = std::get<DailyChimeDecision::Future>(*outcome);
        admit(decided.occurrence, decided.source, future.expectedRevision, current, mapping, produced);
    }
}

void CompactDailyChimeController::admit(const ChimeOccurrence& occurrence, const DailyChimeTemplate* source,
                                        std::int64_t expectedRevision, const PlaybackClockObservation& current,
                                        const PlaybackClockMapping& mapping, std::int64_t produced) {
    try {
        const std::int64_t startFrame = mapping.frame(occurrence.startsAt(), produced, current);
        // Output changes from the start of the fade, not from the chime itself, so this is the
        // frame that must still be ahead. A start at frame 960000 with a 96000-frame fade gives
        // 864000: acceptable with 864000 frames produced, too late with 870000.
        const std::int64_t fadeStartFrame = startFrame - occurrence.fadeOutFrames;
        // Both clocks must agree that the fade is still to come: the frames already produced and
        // the current wall time. A miss is caught below and disables chimes altogether, not just
        // this occurrence.
        if (fadeStartFrame < produced || occurrence.fadeStartsAt() < current.wallTime()) {
            throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::missedBoundary);
        }
        ChimeAdmissionRequest request{
            .occurrence = occurrence,
            .expectedRevision = expectedRevision,
            .requestID = UUID::random(),
            .span = ChimeOutputSpan{current.outputEpoch(), output_->generation, fadeStartFrame}};
        // The ledger is asked before the entry is stored, so a request that throws leaves no entry
        // behind. The entry then keeps the request, against which flush checks the reservation.
        ledger_->request(request);
        entries_.push_back(Entry{std::move(request), source, std::nullopt, false});
    } catch (...) {
        disableChimes(withDetail("dailyAdmission:", std::current_exception()));
        return;
    }
    // Reached only after a successful request; the failure path returns without marking the
    // occurrence.
    markHandled(occurrence);
}

// Takes in the ledger's progress and turns each granted reservation into a playable plan. Entries
// still waiting for their reservation are simply tried again on the next flush.
void CompactDailyChimeController::flush() {
    ledger_->flush();
    if (const std::optional<std::string> text = ledger_->failure()) disableChimes(*text);
    if (ended_ || chimeAttention_) return;
    for (Entry& entry : entries_) {
        if (entry.plan) continue;
        const std::optional<ChimeLedgerRecord> record = ledger_->takeReservation(entry.request.requestID);
        if (!record) continue;
        // The reservation must be for exactly what was requested. Comparing the spans also rules
        // out a record without one, which is what allows the span to be dereferenced below.
        if (record->state != ChimeLedgerState::reserved || record->occurrence != entry.request.occurrence ||
            record->span != entry.request.span) {
            failAndDisable("wrongReservation");
            return;
        }
        const ChimeOccurrence& occurrence = entry.request.occurrence;
        // The output position comes from the reserved record and the chime's own data from the
        // request. Note that frame is where the fade-out begins, while startsAt is when the chime
        // itself starts.
        entry.plan = ReservedChimePlan{.requestID = entry.request.requestID,
                                       .epoch = record->span->epoch,
                                       .generation = record->span->generation,
                                       .hotelID = occurrence.hotelID,
                                       .pcmID = occurrence.pcmSHA256,
                                       .startsAt = occurrence.startsAt(),
                                       .frame = record->span->fadeStartFrame,
                                       .fadeOutFrames = occurrence.fadeOutFrames,
                                       .clipFrames = occurrence.clipFrames,
                                       .resumeFadeInFrames = occurrence.resumeFadeInFrames,
                                       .makeClip = entry.source->makeClip()};
        dirty_ = true;
    }
}

// Works in two passes: finished requests are retired in the ledger, then entries the ledger no
// longer lists are dropped. Erasing inside the first loop would invalidate its iteration.
void CompactDailyChimeController::retire(std::int64_t observed) {
    if (entries_.empty()) return;
    for (const Entry& entry : entries_) {
        if (entry.endFrame() > observed) continue;
        const std::optional<RollingChimeSnapshot> snapshot = ledgerSnapshot(entry.request.requestID);
        // Being past the end frame is not enough: the ledger must also have saved the result and
        // its worker must have drained. Until then the entry stays and is looked at again on the
        // next call.
        if (!snapshot || snapshot->state != RollingChimeState::saved || !snapshot->workerDrained) continue;
        try {
            ledger_->retire(entry.request.requestID);
        } catch (...) {
            // Leaves the entries as they are. Any the ledger has already let go are removed by a
            // later call and not counted twice, since they no longer have a snapshot.
            disableChimes("retirementFailed");
            return;
        }
        checked::saturatingIncrement(counts_.completedOccurrences);
    }
    // Read afresh because the loop above may have changed what the ledger holds.
    const std::vector<RollingChimeSnapshot> held = ledger_->snapshots();
    std::erase_if(entries_, [&held](const Entry& entry) {
        return std::none_of(held.begin(), held.end(), [&entry](const RollingChimeSnapshot& snapshot) {
            return snapshot.requestID == entry.request.requestID;
        });
    });
}

}  // namespace sorvanti

/*
 * Turns decisions about a chime into an append-only chain of journal events and reads that chain
 * back as the current state. Each operation first calls snapshot(), which walks the stored
 * revisions from 1 upward and checks each one against its predecessor. It then recognises a
 * repeated request, compares the expected revision where it takes one, and passes the chosen state
 * to append(), the single place that writes. Nothing is cached between calls, and because event
 * ids are derived, two writers extending the same revision compute the same next id.
 */
#include "SorvantiJournal/ChimeExecutionLedger.h"

#include <cmath>
#include <span>

namespace sorvanti {

namespace {

using State = ChimeLedgerState;

// The highest frame that a span's end or an observed frame may reach, itself included.
constexpr std::int64_t lastFrame = journalFrameLimit - 1;  // 2^62 - 1

// Being noreturn, both helpers let a function with a result end in them, as decodedRecord does in
// its catch blocks.
[[noreturn]] void fail(ChimeLedgerError::Case errorCase) { throw ChimeLedgerError(errorCase); }
[[noreturn]] void invalidDatabase() { throw JournalError(JournalError::Case::invalidDatabase); }

// Full length of the chime: fade-out 200, clip 500 and resume fade 100 give 800 frames.
std::int64_t spanFrames(const ChimeOccurrence& occurrence) {
    return occurrence.fadeOutFrames + occurrence.clipFrames + occurrence.resumeFadeInFrames;
}

// The whole chime, resume fade included, ends within the journal's frame range. The
// occurrence is valid, so its frame counts are small and the difference cannot overflow.
bool fits(const ChimeOutputSpan& span, const ChimeOccurrence& occurrence) {
    // With a length of 800, a start of lastFrame - 800 is accepted and one frame later is refused.
    return span.fadeStartFrame >= 0 && span.fadeStartFrame <= lastFrame - spanFrames(occurrence);
}

// The first frame after the clip, for a span that fits.
std::int64_t chimeEndFrame(const ChimeOutputSpan& span, const ChimeOccurrence& occurrence) {
    // The resume fade is left out: start 1000, fade-out 200 and clip 500 give 1700. The sum cannot
    // overflow because fits() has already bounded the longer total.
    return span.fadeStartFrame + occurrence.fadeOutFrames + occurrence.clipFrames;
}

// An empty chain accepts any first state here, so the callers and checkStoredRevision narrow that
// case. Reserved may follow reserved because a restart replaces an open reservation; completed and
// skipped end the chain.
bool transitionAllowed(std::optional<State> from, State to) {
    if (!from) return true;
    switch (*from) {
    case State::registered: return to == State::reserved || to == State::skipped;
    case State::reserved: return to == State::reserved || to == State::completed || to == State::skipped;
    case State::completed:
    case State::skipped: return false;
    }
    return false;
}

void checkTransition(std::optional<State> from, State to) {
    if (!transitionAllowed(from, to)) fail(ChimeLedgerError::Case::invalidTransition);
}

std::optional<State> stateOf(const ChimeLedgerSnapshot& snapshot) {
    if (!snapshot.record) return std::nullopt;
    return snapshot.record->state;
}

bool isTerminal(State state) { return state == State::completed || state == State::skipped; }

// Guards against acting on an outdated view. An empty chain counts as revision 0, so an expected 0
// passes and callers must still test for a missing record.
void requireRevision(const ChimeLedgerSnapshot& snapshot, std::int64_t expectedRevision) {
    if (expectedRevision != snapshot.revision()) fail(ChimeLedgerError::Case::staleRevision);
}

// Both decoding errors become invalidDatabase, since an unreadable stored record is a fault of the
// stored data and not of the caller's request.
ChimeLedgerRecord decodedRecord(const JournalEvent& event) {
    try {
        return ChimeLedgerRecord::decode(event.detail);
    } catch (const JsonError&) {
        invalidDatabase();
    } catch (const ChimeLedgerError&) {
        invalidDatabase();
    }
}

// The checks of one stored revision against the asked occurrence and the revision before it.
void checkStoredRevision(const JournalEvent& event, const ChimeLedgerRecord& record,
                         const ChimeOccurrence& occurrence, std::int64_t revision,
                         const std::optional<ChimeLedgerRecord>& previous) {
    // The event was found under an id derived from this number, so the record inside must name the
    // same one.
    if (record.revision != revision) invalidDatabase();
    // Revision 1 must have no predecessor; revision 3 must name the id of revision 2.
    const std::optional<UUID> expectedPrevious =
        revision == 1 ? std::nullopt : std::optional(ChimeExecutionLedger::recordID(occurrence, revision - 1));
    if (record.previousID != expectedPrevious) invalidDatabase();
    // The event id depends on occurrence.id() alone, so this catches a record stored under the
    // same id whose occurrence compares unequal to the one asked for.
    if (record.occurrence != occurrence) fail(ChimeLedgerError::Case::identityConflict);
    checkTransition(previous ? std::optional(previous->state) : std::nullopt, record.state);
    if (record.span && !fits(*record.span, occurrence)) fail(ChimeLedgerError::Case::invalidEvidence);
    const bool needsSpan = record.state == State::reserved || record.state == State::completed;
    // Comparing the two flags rejects a missing span as well as a surplus one.
    if (record.span.has_value() != needsSpan) invalidDatabase();
    const auto evidence =
        record.state == State::completed ? JournalEvidence::observedOutput : JournalEvidence::systemState;
    if (event.evidence != evidence) invalidDatabase();
    if (record.state == State::completed) {
        // The span is known to exist and to fit by now. A completion must agree with its own event
        // on epoch and end frame, and must carry the span of the revision before it; without a
        // predecessor it is refused, which transitionAllowed alone would let through.
        const auto end = chimeEndFrame(*record.span, occurrence);
        if (event.outputEpoch != record.span->epoch || event.frame != end || !event.observedThroughFrame ||
            *event.observedThroughFrame < end || !previous || previous->span != record.span) {
            invalidDatabase();
        }
    }
}

}  // namespace

// The key is a version tag, the uppercase UUID and the decimal revision, separated by zero bytes.
// Changing any part makes existing chains unreachable: snapshot() would find no revision 1 and
// report no record.
UUID ChimeExecutionLedger::recordID(const ChimeOccurrence& occurrence, std::int64_t revision) {
    std::string key = "chime-ledger-v1";
    // Appended as a character because a "\0" literal would be read as an empty C string and add
    // nothing.
    key.push_back('\0');
    key += occurrence.id().uppercaseString();
    key.push_back('\0');
    key += std::to_string(revision);
    return stableID(key);
}

ChimeLedgerSnapshot ChimeExecutionLedger::snapshot(const ChimeOccurrence& occurrence) {
    occurrence.validate();
    if (occurrence.hotelID != journal_->identity().hotelID) throw JournalError(JournalError::Case::wrongIdentity);
    std::optional<ChimeLedgerRecord> latest;
    // A gap ends the chain: revisions stored after a missing one are never seen.
    for (std::int64_t revision = 1; revision <= maximumRevisions; ++revision) {
        const auto event = journal_->event(recordID(occurrence, revision));
        if (!event) break;
        if (event->kind != JournalEventKind::diagnostic) invalidDatabase();
        auto record = decodedRecord(*event);
        // `latest` still holds the preceding revision here and is replaced only after the check
        // passes.
        checkStoredRevision(*event, record, occurrence, revision, latest);
        latest = std::move(record);
    }
    return ChimeLedgerSnapshot{std::move(latest)};
}

ChimeLedgerSnapshot ChimeExecutionLedger::registerOccurrence(const ChimeOccurrence& occurrence, WallInstant at,
                                                             const UUID& runID) {
    auto old = snapshot(occurrence);
    // Returning before the time check lets a repeated registration succeed even after the fade has
    // begun.
    if (old.record) return old;
    // A chime whose fade has begun can no longer be registered as a future one.
    if (!std::isfinite(at) || occurrence.fadeStartsAt() < at) fail(ChimeLedgerError::Case::executionUnknown);
    // This method takes no request id, so the occurrence's own id fills that field.
    return append(occurrence, old, occurrence.id(), State::registered, std::nullopt, "futureRegistration", at, runID,
                  std::nullopt);
}

ChimeLedgerSnapshot ChimeExecutionLedger::reserve(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                                                  const UUID& requestID, const ChimeOutputSpan& span, WallInstant at,
                                                  const UUID& runID, std::optional<ChimeMissedPolicy> missed,
                                                  std::optional<ChimeInterruptedPolicy> interrupted) {
    auto old = snapshot(occurrence);
    const auto& latest = old.record;
    // A repeat returns the stored reservation, whatever revision the caller last saw.
    if (latest && latest->requestID == requestID && latest->state == State::reserved) {
        if (latest->span != span) fail(ChimeLedgerError::Case::identityConflict);
        return old;
    }
    // Checked after the repeat test, so a caller that reserved from revision 1 and lost the reply
    // can retry with 1 although the chain is at 2. On an empty chain an expected 0 reaches
    // `unregistered`, while any other number is stale.
    requireRevision(old, expectedRevision);
    if (!latest) fail(ChimeLedgerError::Case::unregistered);
    if (isTerminal(latest->state)) fail(ChimeLedgerError::Case::terminal);
    std::string decision;
    if (latest->state == State::reserved) {
        // Only a restart on a new output timeline takes another request's open execution over.
        if (interrupted != ChimeInterruptedPolicy::restartFromBeginning ||
            (latest->span && latest->span->epoch == span.epoch)) {
            fail(ChimeLedgerError::Case::executionUnknown);
        }
        decision = "explicitRestart";
    } else if (at > occurrence.fadeStartsAt()) {
        if (missed != ChimeMissedPolicy::playWhenRecovered) fail(ChimeLedgerError::Case::latePolicyRequired);
        decision = "explicitLatePlayback";
    } else {
        // An instant equal to the fade start counts as on time. NaN also lands here, as its
        // comparison is false, and append() then rejects it.
        decision = "onTime";
    }
    // A span out of range must not be stored, because checkStoredRevision would then fail every
    // later snapshot of this occurrence.
    if (!fits(span, occurrence)) fail(ChimeLedgerError::Case::invalidEvidence);
    return append(occurrence, old, requestID, State::reserved, span, std::move(decision), at, runID, std::nullopt);
}

ChimeLedgerSnapshot ChimeExecutionLedger::resolveMissing(const ChimeOccurrence& occurrence, const UUID& requestID,
                                                         ChimeInterruptedPolicy policy, WallInstant at,
                                                         const UUID& runID,
                                                         const std::optional<ChimeOutputSpan>& span) {
    auto old = snapshot(occurrence);
    const auto& latest = old.record;
    const bool skipping = policy == ChimeInterruptedPolicy::skip;
    // A repeat must ask for the same outcome: the same request id with the other policy or a
    // different span is a conflict.
    if (latest && latest->requestID == requestID) {
        const State written = skipping ? State::skipped : State::reserved;
        if (latest->state != written || latest->span != span) fail(ChimeLedgerError::Case::identityConflict);
        return old;
    }
    // Another request has already written a record, so the chain is no longer missing.
    if (latest) fail(ChimeLedgerError::Case::staleRevision);
    if (skipping) {
        // Skipped records carry no span, so one given together with skip is refused.
        if (span) fail(ChimeLedgerError::Case::invalidTransition);
        return append(occurrence, old, requestID, State::skipped, std::nullopt, "explicitUnknownSkip", at, runID,
                      std::nullopt);
    }
    if (!span) fail(ChimeLedgerError::Case::invalidTransition);
    if (!fits(*span, occurrence)) fail(ChimeLedgerError::Case::invalidEvidence);
    return append(occurrence, old, requestID, State::reserved, span, "explicitUnknownRestart", at, runID, std::nullopt);
}

ChimeLedgerSnapshot ChimeExecutionLedger::skip(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                                               const UUID& requestID, WallInstant at, const UUID& runID) {
    auto old = snapshot(occurrence);
    const auto& latest = old.record;
    if (latest && latest->state == State::skipped && latest->requestID == requestID) return old;
    requireRevision(old, expectedRevision);
    if (!latest) fail(ChimeLedgerError::Case::unregistered);
    if (isTerminal(latest->state)) fail(ChimeLedgerError::Case::terminal);
    // An open reservation's span is dropped, because a skipped revision that has one fails the
    // check on reading.
    return append(occurrence, old, requestID, State::skipped, std::nullopt, "explicitSkip", at, runID, std::nullopt);
}

ChimeLedgerSnapshot ChimeExecutionLedger::complete(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                                                   const UUID& reservationID, const ChimeOutputSpan& span,
                                                   std::int64_t observedThroughFrame, WallInstant at,
                                                   const UUID& runID) {
    auto old = snapshot(occurrence);
    // The output must have been observed through the end of the clip; the resume fade need not be over.
    if (!fits(span, occurrence) || observedThroughFrame > lastFrame ||
        observedThroughFrame < chimeEndFrame(span, occurrence)) {
        // fits() is tested first so that chimeEndFrame() adds only bounded numbers. With an end of
        // 1700, an observed 1700 passes and 1699 does not.
        fail(ChimeLedgerError::Case::invalidEvidence);
    }
    const auto& latest = old.record;
    // The observed frame is not compared, so a repeat with a different sufficient value still
    // returns the stored completion.
    if (latest && latest->state == State::completed && latest->requestID == reservationID && latest->span == span) {
        return old;
    }
    requireRevision(old, expectedRevision);
    // Request id and span must both match the latest reservation, so one replaced by a restart
    // cannot be completed.
    if (!latest || latest->state != State::reserved || latest->requestID != reservationID || latest->span != span) {
        fail(ChimeLedgerError::Case::invalidEvidence);
    }
    return append(occurrence, old, reservationID, State::completed, span, "observedCompletion", at, runID,
                  observedThroughFrame);
}

ChimeLedgerSnapshot ChimeExecutionLedger::append(const ChimeOccurrence& occurrence, const ChimeLedgerSnapshot& old,
                                                 const UUID& requestID, ChimeLedgerState state,
                                                 const std::optional<ChimeOutputSpan>& span, std::string decision,
                                                 WallInstant at, const UUID& runID,
                                                 std::optional<std::int64_t> observed) {
    // Revision 31 can still be extended to 32, but no further, since snapshot() reads no revision
    // beyond the maximum.
    if (old.revision() >= maximumRevisions) fail(ChimeLedgerError::Case::capacityReached);
    checkTransition(stateOf(old), state);
    // Seconds become milliseconds, and the cast below drops the fraction: 12.3456 is stored as
    // 12345. The range is tested on the product first, because casting a non-finite or too large
    // double to an integer is undefined.
    const double milliseconds = at * 1000.0;
    if (!std::isfinite(milliseconds) || milliseconds < 0 ||
        milliseconds >= static_cast<double>(journalRecordedAtLimit)) {
        fail(ChimeLedgerError::Case::invalidEvidence);
    }
    const std::int64_t revision = old.revision() + 1;
    ChimeLedgerRecord record{occurrence,
                             revision,
                             old.record ? std::optional(recordID(occurrence, old.revision())) : std::nullopt,
                             requestID,
                             state,
                             span,
                             std::move(decision)};
    // Only complete() passes an observed frame, and it also passes a span, so `*span` may be read
    // below. These event fields must stay in step with what checkStoredRevision demands.
    const bool completion = observed.has_value();
    const JournalEvent event(recordID(occurrence, revision), journal_->identity(), runID, JournalEventKind::diagnostic,
                             completion ? JournalEvidence::observedOutput : JournalEvidence::systemState,
                             static_cast<std::int64_t>(milliseconds),
                             completion ? std::optional(chimeEndFrame(*span, occurrence)) : std::nullopt,
                             completion ? std::optional(span->epoch) : std::nullopt, std::nullopt, std::nullopt,
                             record.encoded(), observed, std::nullopt);
    // The event is built once, outside the retry, so each attempt sends the same id and content.
    if (busyWait_) {
        busyWait_->run([&] { return journal_->append(std::span(&event, 1)); });
    } else {
        journal_->append(std::span(&event, 1));
    }
    // Reached only when the append did not throw; the snapshot is built from the local record
    // without reading the journal again.
    return ChimeLedgerSnapshot{std::move(record)};
}

}  // namespace sorvanti

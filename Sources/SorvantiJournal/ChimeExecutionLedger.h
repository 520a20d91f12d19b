#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiJournal/ChimeLedgerRecord.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournal/JournalBusyWait.h"

namespace sorvanti {

// The durable fate of chime occurrences: each occurrence's decisions form a chain of at most 32
// revisions, one `diagnostic` journal event each, whose event id is derived from the occurrence
// and the revision. Every operation takes the latest revision (walking and checking the whole
// chain), checks the request against it and appends at most one revision; repeating a request
// that already took effect returns the stored snapshot.
//
// A busy database (another connection, a reader, holds it past the journal's busy timeout)
// fails an append with storage(5) unless the ledger was given a busy wait: then the append pauses
// and is tried again until it is written, fails otherwise or the wait is stopped (JournalBusyWait).
//
// Ownership: keeps a reference to an open journal that the caller opened and closes, and that
// must outlive the ledger, and shares the busy wait; no other state, so copies and fresh ledgers
// behave the same.
// Threads: no lock; one thread or serial queue at a time, like the journal itself.
// Errors: ChimeLedgerError, and JournalError of the journal beneath (among them wrongIdentity
// for an occurrence of another hotel, invalidDatabase for a malformed or inconsistent stored
// revision, idConflict when another writer stored the same revision first, closed), unchanged.
// A failed operation writes nothing.
class ChimeExecutionLedger {
public:
    static constexpr std::int64_t maximumRevisions = 32;

    explicit ChimeExecutionLedger(EventJournal& journal, std::shared_ptr<const JournalBusyWait> busyWait = nullptr)
        : journal_(&journal), busyWait_(std::move(busyWait)) {}

    // The latest revision of the occurrence, after checking every stored revision.
    ChimeLedgerSnapshot snapshot(const ChimeOccurrence& occurrence);

    // Records a future chime (revision 1, `registered`); returns the stored snapshot unchanged
    // when the occurrence has any record. executionUnknown when `at` is not finite or lies after
    // the fade start.
    ChimeLedgerSnapshot registerOccurrence(const ChimeOccurrence& occurrence, WallInstant at, const UUID& runID);

    // Reserves the occurrence on `span` for `requestID`: a registration no later than its fade
    // start ("onTime"), a later one under playWhenRecovered ("explicitLatePlayback"), or another
    // request's reservation on a new output epoch under restartFromBeginning ("explicitRestart").
    ChimeLedgerSnapshot reserve(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                                const UUID& requestID, const ChimeOutputSpan& span, WallInstant at,
                                const UUID& runID, std::optional<ChimeMissedPolicy> missed,
                                std::optional<ChimeInterruptedPolicy> interrupted);

    // Writes the first record of an occurrence that has none: `skipped` under skip (no span),
    // `reserved` on `span` under restartFromBeginning. No time is compared.
    ChimeLedgerSnapshot resolveMissing(const ChimeOccurrence& occurrence, const UUID& requestID,
                                       ChimeInterruptedPolicy policy, WallInstant at, const UUID& runID,
                                       const std::optional<ChimeOutputSpan>& span);

    // Skips a registered or reserved occurrence, at any time.
    ChimeLedgerSnapshot skip(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                             const UUID& requestID, WallInstant at, const UUID& runID);

    // Records that reservation `reservationID` on `span` was observed through
    // `observedThroughFrame`, which must reach the chime end frame (fade start + fade-out + clip).
    ChimeLedgerSnapshot complete(const ChimeOccurrence& occurrence, std::int64_t expectedRevision,
                                 const UUID& reservationID, const ChimeOutputSpan& span,
                                 std::int64_t observedThroughFrame, WallInstant at, const UUID& runID);

    // The journal event id of revision `revision` of an occurrence.
    static UUID recordID(const ChimeOccurrence& occurrence, std::int64_t revision);

private:
    ChimeLedgerSnapshot append(const ChimeOccurrence& occurrence, const ChimeLedgerSnapshot& old,
                               const UUID& requestID, ChimeLedgerState state,
                               const std::optional<ChimeOutputSpan>& span, std::string decision,
                               WallInstant at, const UUID& runID, std::optional<std::int64_t> observed);

    EventJournal* journal_;
    std::shared_ptr<const JournalBusyWait> busyWait_;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiJournal/ChimeOccurrence.h"

// One revision of an occurrence's chain in the chime execution ledger, and the latest of them.
// Plain values; any thread may use them.
namespace sorvanti {

enum class ChimeLedgerState { registered, reserved, completed, skipped };

// Text form = case name; reading is an exact, case-sensitive match.
std::string_view toText(ChimeLedgerState value);
std::optional<ChimeLedgerState> chimeLedgerStateFromText(std::string_view text);

// One revision. Building one validates nothing; records are written only by the ledger.
struct ChimeLedgerRecord {
    ChimeOccurrence occurrence;
    std::int64_t revision = 0;
    std::optional<UUID> previousID;     // the record identifier of revision - 1
    UUID requestID;
    ChimeLedgerState state = ChimeLedgerState::registered;
    std::optional<ChimeOutputSpan> span;  // present in reserved and completed revisions
    std::string decision;

    // The compact JSON text stored as the journal event's detail: keys sorted by their bytes,
    // absent optionals left out, UUIDs uppercase. Throws JsonError for a text that is not UTF-8.
    std::string encoded() const;
    // Any key order; "previousID" and "span" may be missing or null; the occurrence is
    // validated. Throws JsonError for a malformed text, ChimeLedgerError invalidOccurrence for an
    // occurrence that fails validation.
    static ChimeLedgerRecord decode(std::string_view text);

    friend bool operator==(const ChimeLedgerRecord&, const ChimeLedgerRecord&) = default;
};

// The latest revision of an occurrence, or none.
struct ChimeLedgerSnapshot {
    std::optional<ChimeLedgerRecord> record;

    // The record's revision, 0 without a record.
    std::int64_t revision() const { return record ? record->revision : 0; }
    // Whether the execution is open: no record, or a reservation.
    bool requiresExecutionReview() const {
        return !record || record->state == ChimeLedgerState::reserved;
    }

    friend bool operator==(const ChimeLedgerSnapshot&, const ChimeLedgerSnapshot&) = default;
};

}  // namespace sorvanti

#pragma once

#include <optional>

#include "SorvantiCore/HotelPlaybackReplanner.h"
#include "SorvantiJournal/ChimeExecutionLedger.h"

namespace sorvanti {

// What the chime ledger knows about an occurrence, as the replanner's input.
namespace ChimeExecutionReplanning {

// The replan request of the occurrence (id: its identifier's uppercase text; its start and
// fade-out), with the evidence the ledger gives: no record or a reservation `unknown`, a
// registration `knownNotStarted`, a completion `completed`; none for a skipped occurrence.
// Throws the ledger's errors. Runs on the ledger's thread.
std::optional<ChimeReplanRequest> request(const ChimeOccurrence& occurrence, ChimeExecutionLedger& ledger);

}  // namespace ChimeExecutionReplanning

}  // namespace sorvanti

#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiJournal/ChimeExecutionLedger.h"
#include "SorvantiJournal/JournalBusyWait.h"
#include "SorvantiSupport/Clock.h"

// What the background chime workers share: the chime journal they open for one job, the wall
// clock they read and the failure texts they publish.
namespace sorvanti {

// The wall clock as chime workers read it: Unix seconds, called on the worker's thread.
using WallClockReader = std::function<WallInstant()>;

// A reader of `clock`'s wall time; `clock` must outlive the reader.
WallClockReader wallClockReader(const Clock& clock = SystemClock::shared());

// Where a chime journal lives and how it is opened: the "chime-journal" directory, the owner's
// identity and the storage limits; and how its appends wait while another connection holds the
// database. Copies share the wait, so that the owner of the location can stop every worker's
// wait at once (when it shuts down); a location made without one gets one of its own.
struct ChimeJournalLocation {
    std::filesystem::path directory;
    JournalIdentity identity;
    JournalLimits limits;
    std::shared_ptr<JournalBusyWait> busyWait = std::make_shared<JournalBusyWait>();
};

// The text chime components report for a caught error: its description (the case name, with
// the payload in parentheses) cut to its first 256 characters.
std::string chimeFailureText(const std::exception_ptr& error);

// Opens the chime journal, runs `work` with a ledger over it (with the location's busy wait) and
// closes the journal before returning, also on failure. Returns the failure text of the error that ended the open or the
// work (an open that finds the journal held elsewhere gives "alreadyOpen"), none on success.
// What `work` wrote before it failed stays written. Never throws.
std::optional<std::string> runChimeJournalJob(const ChimeJournalLocation& location,
                                              const std::function<void(ChimeExecutionLedger&)>& work) noexcept;

}  // namespace sorvanti

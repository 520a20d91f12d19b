#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Fixtures/Eventually.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/ErrorCase.h"
#include "SorvantiJournal/ChimeExecutionLedger.h"

// Builders shared by the chime ledger and chime worker tests.
namespace sorvanti::testing {

inline constexpr const char* chimeHotel = "hotel-1";

// A valid occurrence of hotel "hotel-1": 2025-01-02 12:00:00 local (1735786800), a 2 s fade-out
// (96000 frames), a 1 s clip and a 1 s resume fade-in.
ChimeOccurrence sampleOccurrence(const std::string& localDate = "2025-01-02", std::int64_t startsAtSecond = 43200);

// The same rule and times with the fade start at `fadeStart` (Unix seconds, a whole second of
// a local day in 2000..2099).
ChimeOccurrence occurrenceFadingAt(WallInstant fadeStart);

// "YYYY-MM-DD" of the day `daysSince1970` days after 1970-01-01.
std::string localDateOfDay(std::int64_t daysSince1970);

ChimeOutputSpan sampleSpan(std::int64_t fadeStartFrame = 480000, std::uint64_t generation = 1);

// Identifiers the chime tests share.
extern const UUID chimeRunID;
extern const UUID firstRequestID;  // the reservation bringTo() makes
extern const UUID skipRequestID;   // the skip bringTo() makes

// Builds the occurrence's chain up to `state` at time `at` (no state: nothing): registered;
// reserved by firstRequestID on sampleSpan(); that reservation completed through its chime end;
// or a registration skipped by skipRequestID.
void bringTo(ChimeExecutionLedger& ledger, const ChimeOccurrence& occurrence, std::optional<ChimeLedgerState> state,
             WallInstant at);

// The first frame after the clip of `occurrence` on `span`.
std::int64_t chimeEndFrame(const ChimeOccurrence& occurrence, const ChimeOutputSpan& span);


// A scratch "chime-journal" directory with the identity and limits every chime test uses.
class ChimeJournalFixture {
public:
    ChimeJournalFixture();

    const std::filesystem::path& directory() const { return directory_; }
    const JournalIdentity& identity() const { return identity_; }
    const JournalLimits& limits() const { return limits_; }
    // Opens the journal (created on first use); throws JournalError.
    std::unique_ptr<EventJournal> open() const;
    // Number of stored events, read through an open of its own.
    std::int64_t storedEvents() const;
    // The latest revision of the occurrence, read through an open of its own.
    ChimeLedgerSnapshot snapshot(const ChimeOccurrence& occurrence) const;
    // Runs `use` with a ledger over an open of its own, closed afterwards.
    void withLedger(const std::function<void(ChimeExecutionLedger&)>& use) const;

private:
    ScratchDirectory scratch_{"sorvanti-chime"};
    std::filesystem::path directory_;
    JournalIdentity identity_{chimeHotel, "device-1"};
    JournalLimits limits_{1000000, 1073741824, 2147483648, 0};
};

}  // namespace sorvanti::testing

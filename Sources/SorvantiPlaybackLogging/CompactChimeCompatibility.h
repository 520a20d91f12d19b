#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"
#include "SorvantiJournal/ChimeExecutionLedger.h"
#include "SorvantiPlaybackLogging/OneShotWorker.h"

namespace sorvanti {

// Whether a replacement compact release agrees with what the chime ledger already holds: for
// every chime rule, the occurrences of the local day before `at` (only while that chime is still
// sounding or resuming at `at`), of the day of `at` and of the day after must be absent from the
// ledger or recorded there with exactly the same fields. Local days are at UTC+09:00.
namespace CompactChimeCompatibility {

// The limits the check opens the chime journal with unless told otherwise: 100000 events,
// 64 MiB encoded, a 128 MiB database, 256 MiB of free space kept.
JournalLimits defaultLimits();

// The local days examined for `at`, in the order they are examined: the day before, the day of
// and the day after the UTC+09:00 day containing `at`, as "YYYY-MM-DD". Throws ChimeLedgerError
// invalidOccurrence for an `at` that is not finite or names no representable day.
std::array<std::string, 3> examinedLocalDates(WallInstant at);

// Opens the journal at `directory` (creating a missing directory and an empty journal), checks
// every rule against the ledger and closes the journal on every path; writes nothing. Throws the
// first failure in the order of days, then rules: DailyChimeFailure invalidProgram for a rule id
// that is not a UUID; ChimeLedgerError invalidOccurrence for a rule that makes no valid
// occurrence (or an unusable `at`), identityConflict for a recorded occurrence with other field
// values; JournalError from the open (alreadyOpen while the journal is held elsewhere, ...) and
// from the ledger (wrongIdentity for a release of another hotel, ...), unchanged. The caller's
// thread; it holds the journal while it runs.
void verify(const PreparedCompactCompleteRelease& release, const std::filesystem::path& directory,
            const JournalIdentity& identity, WallInstant at, const JournalLimits& limits = defaultLimits());
// The same over a release's hotel and chime rules.
void verify(const std::string& hotelID, std::span<const CompactChimeRule> rules,
            const std::filesystem::path& directory, const JournalIdentity& identity, WallInstant at,
            const JournalLimits& limits = defaultLimits());

}  // namespace CompactChimeCompatibility

// CompactChimeCompatibility::verify run once on a background serial queue, its outcome published
// for the owner to poll.
//
// Ownership: held by std::shared_ptr; the queued work holds copies of its inputs and keeps the
// check alive until it has published, so the owner may drop it at any time. It always runs on the
// queue it is given (the rolling chime ledger owner passes its one queue, so the check never holds
// the journal at the same time as the owner's other chime work).
// Threads: `result` from any thread; it never waits for the work.
class CompactChimeCompatibilityCheck {
public:
    // The published outcome: no error when the release passed, else the error verify threw.
    struct Outcome {
        std::exception_ptr error;

        bool passed() const { return !error; }
        // The error's description (case name, payload in parentheses); empty when passed.
        std::string failureText() const;
    };

    // Submits the check and returns at once; never reports a failure here (a closed queue
    // publishes the failure "closed"). Throws std::invalid_argument for a null queue.
    static std::shared_ptr<CompactChimeCompatibilityCheck> make(const PreparedCompactCompleteRelease& release,
                                                                std::filesystem::path directory,
                                                                JournalIdentity identity, WallInstant at,
                                                                JournalLimits limits,
                                                                std::shared_ptr<SerialQueue> queue);

    // None while the check is pending; then its outcome for the rest of the check's life.
    std::optional<Outcome> result() const {
        return worker_.withResult([](const auto& value) { return value; });
    }

private:
    CompactChimeCompatibilityCheck() = default;

    OneShotWorker<Outcome> worker_;
};

// The occurrence of one rule of a chime candidate on `localDate`: the candidate's hotel, the rule
// (the first whose id is exactly `ruleID`), its start, fades and clip length, and its source and
// PCM digests from its loudness record. Throws ChimeCandidateError missingRule when no rule has
// that id or its id is not a UUID; ChimeLedgerError invalidOccurrence when the occurrence fails
// its validation (a local date that names no day, ...). Pure; any thread.
ChimeOccurrence chimeCandidateOccurrence(const ChimeCandidateManifest& manifest, std::string_view ruleID,
                                         const std::string& localDate);
ChimeOccurrence chimeCandidateOccurrence(const PreparedChimeCandidate& candidate, std::string_view ruleID,
                                         const std::string& localDate);

}  // namespace sorvanti

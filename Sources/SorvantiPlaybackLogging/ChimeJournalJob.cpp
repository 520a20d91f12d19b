/*
 * Runs one piece of work against the chime journal and turns whatever is thrown into a short text,
 * so that a background caller gets a value instead of an exception.
 */
#include "SorvantiPlaybackLogging/ChimeJournalJob.h"

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

constexpr std::size_t failureTextCharacters = 256;

}  // namespace

WallClockReader wallClockReader(const Clock& clock) {
    return [&clock] { return clock.wallNow(); };
}

std::string chimeFailureText(const std::exception_ptr& error) {
    return text::prefixCharacters(describeError(error), failureTextCharacters);
}

std::optional<std::string> runChimeJournalJob(const ChimeJournalLocation& location,
                                              const std::function<void(ChimeExecutionLedger&)>& work) noexcept {
    try {
        EventJournal journal(location.directory, location.identity, location.limits);
        // The ledger lives in this inner block, so it is destroyed before the journal it uses is
        // closed, on success and on failure alike.
        try {
            ChimeExecutionLedger ledger(journal, location.busyWait);
            work(ledger);
        } catch (...) {
            journal.close();
            return chimeFailureText(std::current_exception());
        }
        journal.close();
        return std::nullopt;
    } catch (...) {
        // An exception leaving this noexcept function would terminate the process, so making the
        // text is guarded too.
        try {
            return chimeFailureText(std::current_exception());
        } catch (...) {
            // Not even the text could be made (no memory); a fixed text still reports the failure.
            return std::optional<std::string>("unknown error");
        }
    }
}

}  // namespace sorvanti

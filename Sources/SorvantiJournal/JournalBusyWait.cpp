/*
 * Decides which journal errors mean a busy database and carries out the cancellable pause that
 * run() takes between two attempts.
 */
#include "SorvantiJournal/JournalBusyWait.h"

#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {

namespace {

constexpr int sqliteLocked = 6;

}  // namespace

// A null function must be replaced here, since pause() calls sleep_ without checking it.
JournalBusyWait::JournalBusyWait(Sleep sleep) : sleep_(sleep ? std::move(sleep) : Sleep(sleepFor)) {}

bool JournalBusyWait::isBusy(const JournalError& error) noexcept {
    if (error.errorCase() != JournalError::Case::storage) return false;
    // Extended codes keep the primary code in their low byte (517 is a busy snapshot).
    const int primary = error.storageCode() & 0xff;
    return primary == sqliteBusy || primary == sqliteLocked;
}

bool JournalBusyWait::isBusy(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const JournalError& journalError) {
        return isBusy(journalError);
    } catch (...) {
        return false;
    }
}

bool JournalBusyWait::pause() const {
    if (stopped()) return false;
    try {
        sleep_(pauseSeconds, stop_.token());
    } catch (const CancellationError&) {
        return false;
    }
    // A stop can also arrive just as the sleep ends normally, so the state is read again before
    // another attempt is allowed.
    return !stopped();
}

}  // namespace sorvanti

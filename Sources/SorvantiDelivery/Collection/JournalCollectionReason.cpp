/*
 * Reduces whatever ends a collection pass to one reason. HTTP statuses go through a chain of
 * comparisons, while thrown errors are rethrown and sorted by type, with helpers folding the cases
 * of the journal, sync and errno errors. In both, the first match wins, so the order of the tests
 * and handlers is part of the mapping. Nothing is stored between calls.
 */
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"

#include <cerrno>
#include <system_error>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using Reason = JournalCollectionReason;
using Case = JournalCollectionReason::Case;

// Neither this switch nor the one for SyncError has a default, so a compiler that checks enum
// switches can point out a case without a mapping. The return at the end takes a value that
// matches none.
Case ofJournalError(const JournalError& error) {
    switch (error.errorCase()) {
        case JournalError::Case::storage:
            // SQLite's extended codes keep the primary code in the low byte. A storage code of
            // 261, for instance, is 256 + 5, so the mask leaves 5 and the result is databaseBusy;
            // unmasked it would fall to sourceStorage.
            switch (error.storageCode() & 0xFF) {
                case 5:
                case 6:
                    return Case::databaseBusy;
                case 11:
                case 26:
                    return Case::sourceIntegrity;
                case 13:
                    return Case::localCapacity;
                default:
                    return Case::sourceStorage;
            }
        case JournalError::Case::unsafePath:
        case JournalError::Case::wrongIdentity:
            return Case::configuration;
        case JournalError::Case::capacityReached:
            return Case::localCapacity;
        case JournalError::Case::invalidEvent:
        case JournalError::Case::invalidLimits:
        case JournalError::Case::alreadyOpen:
        case JournalError::Case::closed:
        case JournalError::Case::invalidDatabase:
        case JournalError::Case::idConflict:
        case JournalError::Case::unknownEvent:
            return Case::sourceIntegrity;
    }
    return Case::unknown;
}

Case ofSyncError(const SyncError& error) {
    switch (error.errorCase()) {
        case SyncError::Case::invalidInput:
        case SyncError::Case::invalidState:
        case SyncError::Case::staleAssignment:
            return Case::configuration;
        case SyncError::Case::transport:
            return Case::transport;
        case SyncError::Case::capacity:
            return Case::localCapacity;
        case SyncError::Case::integrity:
            return Case::sourceIntegrity;
        case SyncError::Case::refused:
            return Case::requestRejected;
    }
    return Case::unknown;
}

// Shared by both handlers that carry an errno, so a full disk gives the same reason whichever type
// reported it.
Case ofErrno(int errorNumber) { return errorNumber == ENOSPC ? Case::localCapacity : Case::sourceStorage; }

}  // namespace

// The single codes have to stay ahead of the ranges that contain them: below the 5xx test 507
// would come out as serviceUnavailable, and below the 4xx test 429 would come out as
// requestRejected. A status outside 400 to 599, such as 302, reaches the last line.
JournalCollectionReason JournalCollectionReason::http(int status) {
    if (status == 401 || status == 403) return Reason(Case::authentication);
    if (status == 408) return Reason(Case::serviceUnavailable);
    if (status == 429) return Reason(Case::rateLimited);
    if (status == 507) return Reason(Case::serverCapacity);
    if (status >= 500 && status <= 599) return Reason(Case::serviceUnavailable);
    if (status >= 400 && status <= 499) return Reason(Case::requestRejected);
    return Reason(Case::invalidResponse);
}

JournalCollectionReason JournalCollectionReason::classify(const std::exception_ptr& error,
                                                          bool cancellationRequested) {
    // A cancellation nobody asked for is a broken exchange, not a stop.
    const Case cancellation = cancellationRequested ? Case::cancelled : Case::transport;
    // Has to come before the rethrow, since std::rethrow_exception must not be given a null
    // pointer.
    if (!error) return Reason(Case::unknown);
    try {
        std::rethrow_exception(error);
    } catch (const JournalCollectionReason& reason) {
        // A ready-made reason passes through unchanged except `cancelled`, which is judged again:
        // without a requested cancellation it becomes `transport`.
        return reason == Case::cancelled ? Reason(cancellation) : reason;
    } catch (const CancellationError&) {
        return Reason(cancellation);
    } catch (const TransferError& transfer) {
        return Reason(transfer == TransferError::Case::cancelled ? cancellation : Case::transport);
    } catch (const JournalError& journal) {
        return Reason(ofJournalError(journal));
    } catch (const SyncError& sync) {
        return Reason(ofSyncError(sync));
    } catch (const JsonError& json) {
        // Only the writer refuses non-finite numbers: that is no decoding failure.
        return Reason(json == JsonError::Case::nonFinite ? Case::unknown : Case::sourceIntegrity);
    } catch (const posix::PosixError& posixError) {
        return Reason(ofErrno(posixError.errorNumber()));
    } catch (const std::system_error& system) {
        const std::error_category& category = system.code().category();
        // Only values of these two categories are read as errno. Other categories number their
        // codes independently, so an equal number there would not mean ENOSPC.
        if (category == std::generic_category() || category == std::system_category()) {
            return Reason(ofErrno(system.code().value()));
        }
        return Reason(Case::unknown);
    } catch (...) {
        return Reason(Case::unknown);
    }
}

}  // namespace sorvanti

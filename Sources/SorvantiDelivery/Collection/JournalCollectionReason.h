#pragma once

#include <exception>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The closed vocabulary of journal collection failures, thrown as the collection's error. The
// case name is the text value written to JSON; caseNamed() reads it back (none for an unknown
// text). Both mappings below are pure and may be called from any thread.
class JournalCollectionReason : public Error {
public:
    SORVANTI_ERROR_CASES(JournalCollectionReason, cancelled, transport, authentication, serverCapacity,
                         rateLimited, serviceUnavailable, requestRejected, databaseBusy, outboxBusy,
                         localCapacity, sourceStorage, sourceIntegrity, configuration, invalidResponse,
                         unknown)

    // The reason for an HTTP status: 401 and 403 authentication, 408 serviceUnavailable, 429
    // rateLimited, 507 serverCapacity, other 5xx serviceUnavailable, other 4xx requestRejected,
    // anything else invalidResponse.
    static JournalCollectionReason http(int status);

    // The one reason for a thrown error, the first rule that matches deciding. A cancellation
    // (the reason `cancelled`, CancellationError, or a TransferError `cancelled` the HTTP stack
    // reported) is `cancelled` when the caller's worker was asked to stop, and `transport`
    // otherwise. Then:
    //   JournalCollectionReason        itself
    //   JournalError storage(code)     by the primary SQLite code (low 8 bits): busy 5 and
    //                                  locked 6 databaseBusy, corrupt 11 and not-a-database 26
    //                                  sourceIntegrity, full 13 localCapacity, others
    //                                  sourceStorage
    //   JournalError other cases       unsafePath, wrongIdentity configuration; capacityReached
    //                                  localCapacity; the rest sourceIntegrity
    //   SyncError                      invalidInput, invalidState, staleAssignment configuration;
    //                                  transport transport; capacity localCapacity; integrity
    //                                  sourceIntegrity; refused requestRejected
    //   TransferError                  transport
    //   JsonError                      sourceIntegrity (a decoding failure), except the
    //                                  writer's nonFinite: unknown
    //   posix::PosixError, std::system_error of the generic or system category (std::filesystem
    //   included)                      ENOSPC localCapacity, any other errno sourceStorage
    //   anything else (a null pointer included)  unknown
    static JournalCollectionReason classify(const std::exception_ptr& error, bool cancellationRequested);
};

}  // namespace sorvanti

#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The closed vocabulary of journal collection failures, thrown as the collection's error. The
// case name is the text value written to JSON.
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
};

}  // namespace sorvanti

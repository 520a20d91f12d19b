#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The delivery module's error. Cases carry no payload and compare by case.
//   invalidInput     an argument, credential, document or local path fails validation
//   invalidState     local state does not allow the step (create, open, rename, sync, a held
//                    lock, an unexpected file type)
//   transport        the server's reply is not the expected one (status, length, no response)
//   staleAssignment  the server's assignment is older than what is installed
//   capacity         a bound was reached (time budget, free space, tree size, download size)
//   integrity        data differs from what was promised or stored
//   refused          the server answered with a client error other than 408 and 429
// Transfer failures (connection, TLS, time-outs) are TransferError and cancellation is
// CancellationError: neither is a SyncError.
class SyncError : public Error {
public:
    SORVANTI_ERROR_CASES(SyncError, invalidInput, invalidState, transport, staleAssignment, capacity,
                         integrity, refused)
};

}  // namespace sorvanti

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
//
// A `capacity` error raised because a receiver's time budget is spent carries a marker, so
// that a background updater can retry it (the next pass resumes where this one stopped) while
// every other capacity failure needs attention. The marker is not part of the case, the text
// or equality: callers that do not ask for it see a plain `capacity`. Code that catches a
// SyncError and passes it on must rethrow the same object (`throw;`) to keep the marker.
class SyncError : public Error {
public:
    SORVANTI_ERROR_CASES(SyncError, invalidInput, invalidState, transport, staleAssignment, capacity,
                         integrity, refused)

    // `capacity`, marked as the exhaustion of a receiver's time budget.
    static SyncError budgetExhausted() {
        SyncError error(Case::capacity);
        error.budgetExhausted_ = true;
        return error;
    }
    // True only for the errors budgetExhausted() made.
    bool isBudgetExhausted() const noexcept { return budgetExhausted_; }

private:
    bool budgetExhausted_ = false;
};

}  // namespace sorvanti

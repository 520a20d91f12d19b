#pragma once

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// A transfer with the server failed below HTTP: no connection, TLS or trust failure, a time-out,
// a connection cut mid-reply. Not a SyncError, so that callers can tell "the network failed"
// from "the server answered wrongly". The payload is the HTTP stack's (libcurl's) code.
// `cancelled` is a transfer the HTTP stack abandoned while the caller's token had not asked for
// it; a transfer stopped by the caller's token is CancellationError instead.
class TransferError : public Error {
public:
    SORVANTI_ERROR_CASES(TransferError, connection, trust, timedOut, failed, cancelled)

    TransferError(Case errorCase, int code);
    // libcurl's CURLcode of the failure.
    int code() const noexcept { return code_; }

private:
    int code_ = 0;
};

}  // namespace sorvanti

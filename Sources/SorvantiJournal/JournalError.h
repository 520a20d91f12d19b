#pragma once

#include <cstdint>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The error of every journal operation. `storage` carries SQLite's result code (13, full, is
// reported as `capacityReached` instead); two errors are equal when case and code agree.
class JournalError : public Error {
public:
    SORVANTI_ERROR_CASES(JournalError, storage, invalidEvent, invalidLimits, unsafePath,
                         alreadyOpen, closed, wrongIdentity, invalidDatabase, idConflict,
                         unknownEvent, capacityReached)
    static JournalError makeStorage(std::int32_t resultCode);
    // SQLite's result code of a `storage` error, 0 for the other cases.
    std::int32_t storageCode() const noexcept { return storageCode_; }

private:
    std::int32_t storageCode_ = 0;
};

}  // namespace sorvanti

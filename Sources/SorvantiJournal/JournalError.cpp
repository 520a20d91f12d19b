/*
 * Builds the storage error, which carries SQLite's result code both as text and as a number.
 */
#include "SorvantiJournal/JournalError.h"

#include <string>

namespace sorvanti {

JournalError JournalError::makeStorage(std::int32_t resultCode) {
    JournalError error(Case::storage, std::to_string(resultCode));
    error.storageCode_ = resultCode;
    return error;
}

}  // namespace sorvanti

/*
 * Gives a transfer error's text and its number from one code.
 */
#include "SorvantiDelivery/Transport/TransferError.h"

#include <string>

namespace sorvanti {

TransferError::TransferError(Case errorCase, int code) : TransferError(errorCase, std::to_string(code)) {
    code_ = code;
}

}  // namespace sorvanti

#pragma once

#include <string>

#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::testing {

// What running `action` came to, as one comparable text: "ok" when it returned,
// "<Type>.<case>" for a component error ("HotelReleaseError.unsafePath", "JsonError.missingKey"),
// "posix(<errno>)" for a platform error of the file layer, "cancelled" for a cancellation.
// Other exceptions propagate, so that a test fails loudly on them.
template <typename F>
std::string outcomeOf(F&& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.typeName() + "." + error.caseName();
    } catch (const posix::PosixError& error) {
        return "posix(" + std::to_string(error.errorNumber()) + ")";
    } catch (const CancellationError&) {
        return "cancelled";
    }
    return "ok";
}

}  // namespace sorvanti::testing

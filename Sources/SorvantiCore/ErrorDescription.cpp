/*
 * Rethrows a captured exception to turn it into log text; Error is tried before std::exception,
 * and other types get a fixed text.
 */
#include "SorvantiCore/ErrorDescription.h"

#include "SorvantiSupport/Error.h"

namespace sorvanti {

std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.describe();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace sorvanti

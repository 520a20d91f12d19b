#pragma once

#include <gtest/gtest.h>

#include <optional>

namespace sorvanti::testing {

// The case of the error of type E that `call` throws; none (and a test failure) when it throws
// nothing. Errors of other types escape.
template <typename E, typename Call>
std::optional<typename E::Case> caseThrownBy(Call&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

}  // namespace sorvanti::testing

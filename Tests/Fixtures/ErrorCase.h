#pragma once

#include <optional>
#include <utility>

namespace sorvanti::fixtures {

// The case of the error `E` that `action` throws, or none when it throws nothing; any other
// exception passes through.
template <typename E, typename F>
std::optional<typename E::Case> errorCaseOf(F&& action) {
    try {
        std::forward<F>(action)();
    } catch (const E& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace sorvanti::fixtures

namespace sorvanti::testing {
using fixtures::errorCaseOf;
}  // namespace sorvanti::testing

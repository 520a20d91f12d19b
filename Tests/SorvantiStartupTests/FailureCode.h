#pragma once

#include <functional>
#include <string>

#include "SorvantiStartup/Failure.h"

namespace sorvanti::testing {

// The failure code an action throws, or "ok" when it returns.
inline std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.code;
    }
    return "ok";
}

}  // namespace sorvanti::testing

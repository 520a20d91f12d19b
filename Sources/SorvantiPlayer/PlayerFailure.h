#pragma once

#include <string>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The player program's error: one snake-case code ("invalid_configuration"), and for a few
// codes a detail for the operator. At the program's boundary the code is printed on standard
// error, followed by ": " and the detail when there is one; any other error is printed as
// "player_failed". Documents that record a reason take the code alone.
class PlayerFailure : public Error {
public:
    explicit PlayerFailure(std::string code, std::string detail = {})
        : Error("PlayerFailure", code, detail), code(std::move(code)), detail(std::move(detail)) {}
    std::string code;
    std::string detail;
};

}  // namespace sorvanti

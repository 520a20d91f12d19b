#pragma once

#include <string>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The player program's error: one snake-case code ("invalid_configuration"). At the program's
// boundary the code is printed on standard error; any other error is printed as
// "player_failed".
class PlayerFailure : public Error {
public:
    explicit PlayerFailure(std::string code) : Error("PlayerFailure", code, {}), code(std::move(code)) {}
    std::string code;
};

}  // namespace sorvanti

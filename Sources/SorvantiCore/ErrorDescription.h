#pragma once

#include <exception>
#include <string>

namespace sorvanti {

// The text that identifies a caught error in playback logs: `describe()` of the system's own
// errors (the case name, plus the payload in parentheses), `what()` of any other exception.
std::string describeError(const std::exception_ptr& error);

}  // namespace sorvanti

#pragma once

#include <optional>
#include <string_view>

namespace sorvanti::decimal {

// Reads a plain decimal number: digits with an optional fraction and an optional exponent
// ("900", "1.5", "5.", ".5", "1e2", "2.5E-1"). Signs, hexadecimal, white space anywhere,
// words such as "inf" or "nan" and an empty text give nullopt, as does a value that overflows
// to infinity. Independent of the C locale. Range and integrality are the caller's rules.
// The launcher's service plan and the player's command line share this grammar so that a
// duration one accepts is never refused by the other.
std::optional<double> parseNumber(std::string_view text);

}  // namespace sorvanti::decimal

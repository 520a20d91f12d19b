#pragma once

#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanti {

class Iso8601Error : public Error {
public:
    // outOfRange: an instant outside the years 0000 to 9999, or not finite.
    SORVANTI_ERROR_CASES(Iso8601Error, outOfRange)
};

// UTC instants as ISO 8601 text in whole seconds, "YYYY-MM-DDTHH:MM:SSZ" (20 characters),
// for the years 0000 to 9999 of the proleptic Gregorian calendar. Pure functions, any thread.
namespace iso8601 {

// Throws Iso8601Error outOfRange.
std::string format(std::int64_t unixSeconds);
// Drops the fraction towards the past (floor: -0.5 is 1969-12-31T23:59:59Z). Throws
// Iso8601Error outOfRange, also for NaN and infinities.
std::string formatWall(WallInstant instant);

// Unix seconds of text in exactly the form `format` writes: upper-case "T" and "Z", no
// fraction, no offset, no white space, a real calendar date (2024-02-29 but not 2023-02-29),
// hours 00-23, minutes and seconds 00-59. Anything else gives nullopt.
std::optional<std::int64_t> parse(std::string_view text);

}  // namespace iso8601
}  // namespace sorvanti

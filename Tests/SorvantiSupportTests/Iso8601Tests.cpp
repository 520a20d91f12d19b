/*
 * Checks the conversion between seconds since 1970 and one fixed UTC text form in both directions.
 * Values outside the years 0000 to 9999 make formatting throw Iso8601Error, while text that
 * parsing refuses gives an empty result.
 */
#include "SorvantiSupport/Iso8601.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvanti {
namespace {

TEST(Iso8601Tests, formatsAndParsesUtcInstants) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1709164800, "2024-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(iso8601::format(seconds), text);
        EXPECT_EQ(iso8601::parse(text), seconds) << text;
    }
}

TEST(Iso8601Tests, everyDayOfFourCenturiesRoundTrips) {
    // 146097 days make 400 Gregorian years, after which the leap-year pattern repeats, so the loop
    // runs from 1570 to 2370. The added 3723 seconds are 01:02:03, which puts nonzero values in
    // the time fields.
    for (std::int64_t day = -146097; day <= 146097; ++day) {
        const std::int64_t seconds = day * 86400 + 3723;
        ASSERT_EQ(iso8601::parse(iso8601::format(seconds)), seconds) << iso8601::format(seconds);
    }
}

TEST(Iso8601Tests, wallInstantsAreFlooredToWholeSeconds) {
    EXPECT_EQ(iso8601::formatWall(1709164800.999), "2024-02-29T00:00:00Z");
    EXPECT_EQ(iso8601::formatWall(0.0), "1970-01-01T00:00:00Z");
    // Rounding toward zero would give second 0 and so 1970; the floor of -0.5 is -1.
    EXPECT_EQ(iso8601::formatWall(-0.5), "1969-12-31T23:59:59Z");
    // Not a number, infinity and 1e300 have no 64-bit integer value, so they must be refused
    // before conversion; the last value is one second past the year 9999.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300, 253402300800.0}) {
        EXPECT_THROW(iso8601::formatWall(bad), Iso8601Error) << bad;
    }
    EXPECT_THROW(iso8601::format(253402300800), Iso8601Error);
    EXPECT_THROW(iso8601::format(-62167219201), Iso8601Error);
    EXPECT_THROW(iso8601::format(std::numeric_limits<std::int64_t>::min()), Iso8601Error);
}

TEST(Iso8601Tests, parsingRefusesAnyOtherForm) {
    const std::vector<std::string> refused = {
        "",
        "2024-02-30T00:00:00Z",       // no such day
        "2023-02-29T00:00:00Z",       // not a leap year
        "1900-02-29T00:00:00Z",       // century, not a leap year
        "2024-04-31T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-13-10T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:60Z",       // leap second
        "2024-01-01t00:00:00Z",       // lower-case t
        "2024-01-01T00:00:00z",       // lower-case z
        "2024-01-01T00:00:00.000Z",   // fractional seconds
        "2024-01-01T00:00:00+00:00",  // offset
        "2024-01-01T00:00:00",        // no zone
        "2024-01-01 00:00:00Z",
        "20240101T000000Z",
        " 2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00Z ",
        "+024-01-01T00:00:00Z",
        "2024-1-01T00:00:00Z0",
        "２024-01-01T00:00:00Z",      // full-width digit
        "2024-01-01T0a:00:00Z",
        std::string("2024-01-01T00:00:00\0", 20),
    };
    // Several of these have the full twenty characters, so length alone cannot refuse them; the
    // last ends in a NUL where the Z belongs.
    for (const std::string& text : refused) EXPECT_EQ(iso8601::parse(text), std::nullopt) << testing::PrintToString(text);
}

}  // namespace
}  // namespace sorvanti

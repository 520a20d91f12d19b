/*
 * Fixes which strings parseNumber accepts as a whole and which it answers with nullopt.
 */
#include "SorvantiSupport/DecimalText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorvanti {
namespace {

TEST(DecimalTextTests, acceptsPlainDecimalNumbers) {
    // Underflow is accepted, so "1e-400" gives 0.0, while the overflowing "1e999" is refused
    // below.
    const std::vector<std::pair<std::string, double>> cases = {
        {"900", 900.0}, {"1", 1.0},      {"1.5", 1.5},   {"5.", 5.0},       {".5", 0.5},
        {"1e2", 100.0}, {"1E2", 100.0},  {"2.5e-1", 0.25}, {"1e+2", 100.0}, {"86400", 86400.0},
        {"0", 0.0},     {"1e-400", 0.0}, {"000.25", 0.25},
    };
    for (const auto& [text, value] : cases) {
        const auto parsed = decimal::parseNumber(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
}

TEST(DecimalTextTests, refusesEverythingElse) {
    // A sign is refused in front but allowed in an exponent, as in "2.5e-1". The explicit length
    // keeps the NUL byte; without it the string would be the valid "1".
    const std::vector<std::string> cases = {
        "",     " 1",    "1 ",   "+1",  "-1",   "0x10", "0X1p3", "inf", "nan",  "INF",
        "e2",   "1e",    "1e+",  ".",   "1..2", "1,5",  "1e2.5", "1\n", "1e999", "infinity",
        std::string("1\0", 2),
    };
    for (const auto& text : cases) {
        EXPECT_EQ(decimal::parseNumber(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace sorvanti

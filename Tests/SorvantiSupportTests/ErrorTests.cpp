/*
 * Checks that an error type built from a list of case names can describe itself and be looked up
 * by name, and that checked arithmetic reports or clamps values that do not fit.
 */
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Error.h"

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

class SampleError : public Error {
    SORVANTI_ERROR_CASES(SampleError, storage, unsafePath, limitExceeded)
};

TEST(ErrorTests, caseNamesAndPayloadsDescribeThemselves) {
    SampleError storage(SampleError::Case::storage, "5");
    EXPECT_EQ(storage.caseName(), "storage");
    EXPECT_EQ(storage.describe(), "storage(5)");
    EXPECT_STREQ(storage.what(), "SampleError.storage(5)");
    SampleError last(SampleError::Case::limitExceeded);
    EXPECT_EQ(last.describe(), "limitExceeded");
    EXPECT_TRUE(last == SampleError::Case::limitExceeded);
    // The payload takes part in equality, so the same case with "5" and with "6" differs.
    EXPECT_FALSE(storage == SampleError(SampleError::Case::storage, "6"));
}

TEST(ErrorTests, casesAreReadBackOnlyFromTheirExactNames) {
    EXPECT_EQ(SampleError::caseNamed("storage"), SampleError::Case::storage);
    EXPECT_EQ(SampleError::caseNamed("limitExceeded"), SampleError::Case::limitExceeded);
    // Lookup takes the whole name: "unsafe" is only a prefix of unsafePath, and stray spaces or
    // capitals are not forgiven.
    for (const char* text : {"", "Storage", " storage", "unsafe", "limitExceeded ", "storage, unsafePath"}) {
        EXPECT_FALSE(SampleError::caseNamed(text).has_value()) << text;
    }
}

TEST(CheckedMathTests, overflowIsReportedNotWrapped) {
    EXPECT_FALSE(checked::add<int64_t>(INT64_MAX, 1).has_value());
    EXPECT_EQ(checked::multiply<int64_t>(48000, 86400).value(), 4147200000);
    // The true sum lies four above the limit; wrapping would give 3.
    EXPECT_EQ(checked::saturatingAdd<uint32_t>(UINT32_MAX - 1, 5), UINT32_MAX);
    EXPECT_FALSE(checked::toInteger<int64_t>(1.5).has_value());
    EXPECT_FALSE(checked::toInteger<int64_t>(9.3e18).has_value());
    // The lower bound, minus two to the 63rd, is exact as a double and therefore accepted.
    EXPECT_EQ(checked::toInteger<int64_t>(-9.223372036854775808e18).value(), INT64_MIN);
    EXPECT_FALSE(checked::toInteger<uint8_t>(256.0).has_value());
    EXPECT_EQ(checked::toInteger<uint8_t>(255.0).value(), 255);
}

}  // namespace
}  // namespace sorvanti

#include "SorvantiSupport/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanti {
namespace {

TEST(TextTests, validUTF8RefusesOverlongsSurrogatesAndTruncation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},                // é
        {"\xE3\x80\x80", true},            // U+3000
        {"\xF0\x9F\x8E\xB5", true},        // U+1F3B5
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xC0\xAF", false},               // overlong "/"
        {"\xE0\x80\xAF", false},           // overlong "/"
        {"\xED\xA0\x80", false},           // U+D800
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xC3", false},                   // truncated
        {"a\x80", false},                  // lone continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(text::isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextTests, trimsUnicodeWhiteSpaceAndLineBreaks) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"\t\n\v\f\r lobby \r\n", "lobby"},
        {"\xC2\xA0lobby\xC2\xA0", "lobby"},             // U+00A0 no-break space (Zs)
        {"\xE3\x80\x80" "ロビー" "\xE3\x80\x80", "ロビー"},  // U+3000 ideographic space
        {"\xC2\x85lobby\xC2\x85", "lobby"},             // U+0085 next line
        {"\xE2\x80\xA8lobby\xE2\x80\xA9", "lobby"},     // U+2028, U+2029
        {"a b\tc", "a b\tc"},                           // inner space kept
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},       // U+200B is Cf, not white space
        {" \xFF ", "\xFF"},                             // invalid byte kept
        {std::string(" \0 ", 3), std::string("\0", 1)}, // NUL is not white space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::trimmed(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(text::isBlank(c.input), c.expected.empty()) << testing::PrintToString(c.input);
    }
}

TEST(TextTests, controlCharactersAndOptionalFormatCharacters) {
    struct Case {
        std::string input;
        bool control;
        bool controlOrFormat;
    };
    const std::vector<Case> cases = {
        {"Lobby 1", false, false},
        {"line\nbreak", true, true},
        {"tab\there", true, true},
        {"del\x7F", true, true},
        {"\xC2\x85", true, true},                       // U+0085 is Cc
        {"zero\xE2\x80\x8Bwidth", false, true},         // U+200B is Cf
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", false, true},  // ZWJ U+200D is Cf
        {"\xEF\xBB\xBF", false, true},                  // U+FEFF
        {"caf\xC3\xA9", false, false},
        {"bad\xC3", true, true},                        // invalid UTF-8 counts as control
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::containsControl(c.input), c.control) << testing::PrintToString(c.input);
        EXPECT_EQ(text::containsControl(c.input, true), c.controlOrFormat) << testing::PrintToString(c.input);
    }
}

TEST(TextTests, controlAndFormatSetsEndExactlyAtTheirRangeEdges) {
    struct Case {
        char32_t scalar;
        bool control;
        bool controlOrFormat;
    };
    const std::vector<Case> cases = {
        {0x1F, true, true},      {0x20, false, false},    {0x7E, false, false},   {0x7F, true, true},
        {0x9F, true, true},      {0xA0, false, false},    {0xAC, false, false},   {0xAD, false, true},
        {0x2064, false, true},   {0x2065, false, false},  {0x2066, false, true},  {0xFFFB, false, true},
        {0xFFFC, false, false},  {0x110BD, false, true},  {0x1D17A, false, true}, {0x1D17B, false, false},
        {0xE0000, false, false}, {0xE0001, false, true},  {0xE007F, false, true}, {0xE0080, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::isControlScalar(c.scalar), c.control) << std::hex << static_cast<unsigned>(c.scalar);
        EXPECT_EQ(text::isControlScalar(c.scalar, true), c.controlOrFormat) << std::hex << static_cast<unsigned>(c.scalar);
    }
}

const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
const std::string kJapanFlag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
const std::string kDecomposedE = "e\xCC\x81";                 // e + U+0301
const std::string kHangulJamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // 한 as L V T jamo

TEST(TextTests, countsExtendedGraphemeClusters) {
    struct Case {
        std::string input;
        std::size_t characters;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"caf" + kDecomposedE, 4},
        {kFamily, 1},
        {kJapanFlag + kJapanFlag, 2},
        {kHangulJamo, 1},
        {"\xED\x95\x9C\xEA\xB5\xAD", 2},  // 한국 precomposed
        {"\r\n", 1},
        {"ロビー", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(text::characterCount(c.input), c.characters) << testing::PrintToString(c.input);
}

TEST(TextTests, prefixNeverSplitsACluster) {
    const std::string mixed = "a" + kDecomposedE + kFamily + kJapanFlag + kHangulJamo + "z";
    EXPECT_EQ(text::prefixCharacters(mixed, 0), "");
    EXPECT_EQ(text::prefixCharacters(mixed, 1), "a");
    EXPECT_EQ(text::prefixCharacters(mixed, 2), "a" + kDecomposedE);
    EXPECT_EQ(text::prefixCharacters(mixed, 3), "a" + kDecomposedE + kFamily);
    EXPECT_EQ(text::prefixCharacters(mixed, 4), "a" + kDecomposedE + kFamily + kJapanFlag);
    EXPECT_EQ(text::prefixCharacters(mixed, 5), "a" + kDecomposedE + kFamily + kJapanFlag + kHangulJamo);
    EXPECT_EQ(text::prefixCharacters(mixed, 6), mixed);
    EXPECT_EQ(text::prefixCharacters(mixed, 600), mixed);
    for (std::size_t n = 0; n <= 6; ++n) {
        const std::string prefix = text::prefixCharacters(mixed, n);
        EXPECT_TRUE(text::isValidUTF8(prefix));
        EXPECT_EQ(text::characterCount(prefix), n);
    }
}

TEST(TextTests, clusterFunctionsAcceptInvalidBytesWithoutReadingPastThem) {
    const std::string broken = "ab\xFF\xC3";
    EXPECT_EQ(text::prefixCharacters(broken, 100), broken);
    EXPECT_GE(text::characterCount(broken), 3u);
}

}  // namespace
}  // namespace sorvanti

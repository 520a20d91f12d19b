/*
 * Pins the exact bytes that writeJson produces, and the texts that jsonQuoted and printableLine
 * make for messages. Documents are built as JsonValue trees, written and compared with literals.
 * Several tests then parse the text again, so writer and reader are held to each other. Refusals
 * are checked by catching JsonError and comparing its case and its path to the offending value.
 */
#include "SorvantiSupport/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvanti {
namespace {

// Keys go in out of order and differ in case, so sorted output can come only from the writer's or
// the value's byte ordering: "Alpha" (0x41) before "alpha" (0x61) before "zulu".
JsonValue nestedDocument() {
    JsonValue inner = JsonValue::object();
    inner["zulu"] = "z";
    inner["Alpha"] = 1;
    inner["alpha"] = 2;
    JsonValue element = JsonValue::object();
    element["path"] = "assets/a.caf";
    element["gain"] = -1.5;
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = 1;
    document["\xC3\xA9t\xC3\xA9"] = true;  // "été": its first byte 0xC3 sorts after every ASCII key
    document["inner"] = inner;
    // Puts an object, a null and both kinds of empty container inside an array, to check sorting
    // below an array and the short forms {} and [].
    document["list"] = JsonValue::array({element, nullptr, JsonValue::object(), JsonValue::array()});
    // A whole double is written without a fraction, so this appears as 2 in the expected texts.
    document["a"] = 2.0;
    return document;
}

TEST(JsonWriterTests, compactBytesSortKeysAtEveryDepth) {
    // The expected text is two joined literals because a raw literal would keep \xC3 as four
    // characters; only the ordinary one turns it into a byte.
    EXPECT_EQ(writeJson(nestedDocument()),
              R"({"a":2,"inner":{"Alpha":1,"alpha":2,"zulu":"z"},"list":[{"gain":-1.5,"path":"assets/a.caf"},null,{},[]],"schemaVersion":1,)"
              "\"\xC3\xA9t\xC3\xA9\":true}");
}

TEST(JsonWriterTests, prettyBytesUseTwoSpaceIndentWithoutTrailingLineFeed) {
    EXPECT_EQ(writeJson(nestedDocument(), JsonStyle::pretty),
              "{\n"
              "  \"a\": 2,\n"
              "  \"inner\": {\n"
              "    \"Alpha\": 1,\n"
              "    \"alpha\": 2,\n"
              "    \"zulu\": \"z\"\n"
              "  },\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"gain\": -1.5,\n"
              "      \"path\": \"assets/a.caf\"\n"
              "    },\n"
              "    null,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"schemaVersion\": 1,\n"
              "  \"\xC3\xA9t\xC3\xA9\": true\n"
              "}");
    // An empty root stays on one line in pretty style, and a scalar root gets no line break
    // either.
    EXPECT_EQ(writeJson(JsonValue::object(), JsonStyle::pretty), "{}");
    EXPECT_EQ(writeJson(JsonValue("x"), JsonStyle::pretty), "\"x\"");
}

TEST(JsonWriterTests, slashesAreRawUnlessEscapingIsAsked) {
    const JsonValue value = JsonValue::array({"a/b", "//"});
    EXPECT_EQ(writeJson(value), R"(["a/b","//"])");
    EXPECT_EQ(writeJson(value, JsonStyle::compact, JsonSlashes::escaped), R"(["a\/b","\/\/"])");
    // Slash escaping does not depend on the style, and each slash is escaped on its own: "//"
    // becomes "\/\/".
    EXPECT_EQ(writeJson(value, JsonStyle::pretty, JsonSlashes::escaped), "[\n  \"a\\/b\",\n  \"\\/\\/\"\n]");
}

TEST(JsonWriterTests, numbersUseIntegersOrTheShortestRoundTrippingText) {
    struct Case {
        JsonValue value;
        std::string text;
    };
    // Whole doubles stay plain digits even at 2^53 (9007199254740992), while 1e22 takes an
    // exponent. The integer limits must not pass through double: 18446744073709551615 would round
    // to 2^64.
    const std::vector<Case> cases = {
        {2.0, "2"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e-7, "1e-07"},
        {1e22, "1e+22"},
        {4147200000.0, "4147200000"},
        {1700000000.0, "1700000000"},
        {1e15, "1000000000000000"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {1700000000.125, "1700000000.125"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        // Negative zero keeps its sign, as strtod reads "-0" back.
        {-0.0, "-0"},
        {0, "0"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {4147200000LL, "4147200000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeJson(c.value), c.text);
        // Integer values are left out, and so is zero of either sign, since 0.0 == -0.0. Negative
        // zero has its own read-back test below.
        if (c.value.is_number_float() && c.value != -0.0) {
            // The comparison is exact, not approximate: the shortened text must parse to the very
            // same double. number() also has to accept integer text, as 2.0 was written as "2".
            EXPECT_EQ(JsonValueReader::parse(c.text).number(), JsonValueReader(c.value).number()) << c.text;
        }
    }
}

// The text "-0" has no fraction or exponent, so it is read as an integer, which has no negative
// zero. The sign is therefore in the text but not in the integer read back.
TEST(JsonWriterTests, negativeZeroReadsBackAsAnIntegerZero) {
    const JsonValueReader reader = JsonValueReader::parse(writeJson(JsonValue(-0.0)));
    EXPECT_EQ(reader.int64(), 0);
    EXPECT_EQ(reader.number(), 0.0);
}

TEST(JsonWriterTests, nonFiniteNumbersAreRefusedWithTheirPath) {
    // JSON has no spelling for NaN or the infinities, so the writer must throw instead of
    // producing text no parser accepts.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonValue document = JsonValue::object();
        // The finite 1.0 takes index 0, so the expected path ends in [1] and proves that the array
        // position is tracked.
        document["plan"]["gains"] = JsonValue::array({1.0, bad});
        try {
            writeJson(document);
            FAIL() << "non-finite number written";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), JsonError::Case::nonFinite);
            EXPECT_EQ(error.path(), "plan.gains[1]");
        }
    }
}

TEST(JsonWriterTests, stringsEscapeQuotesBackslashesAndControlCharactersOnly) {
    struct Case {
        std::string input;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"\x7f", "\"\x7f\""},                                     // DEL is not escaped
        {"caf\xC3\xA9 \xE3\x83\xAD\xE3\x83\x93\xE3\x83\xBC", "\"caf\xC3\xA9 \xE3\x83\xAD\xE3\x83\x93\xE3\x83\xBC\""},
        {"\xE2\x80\xA8\xF0\x9F\x8E\xB5", "\"\xE2\x80\xA8\xF0\x9F\x8E\xB5\""},  // U+2028 and emoji raw
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeJson(JsonValue(c.input)), c.text);
        EXPECT_EQ(jsonQuoted(c.input), c.text);  // a message quotes in the writer's bytes
        // Reading back must restore the input bytes, including the NUL.
        EXPECT_EQ(JsonValueReader::parse(c.text).string(), c.input);
    }
    // Keys go through the same escaping as values.
    JsonValue keyed = JsonValue::object();
    keyed["a\nb"] = "\x01";
    EXPECT_EQ(writeJson(keyed), R"({"a\nb":"\u0001"})");
}

TEST(JsonWriterTests, invalidUTF8InStringsOrKeysIsRefused) {
    JsonValue badValue = JsonValue::object();
    // 0xC3 opens a two-byte sequence that the end of the string cuts short; 0xFF in the key below
    // can never occur in UTF-8.
    badValue["name"] = "bad\xC3";
    JsonValue badKey = JsonValue::object();
    badKey["inner"]["k\xFF"] = 1;
    // The path of a bad key holds its raw bytes, so the error's path may itself be invalid UTF-8.
    // It needs jsonQuoted or printableLine before it is shown.
    for (const auto& [document, path] : {std::pair{badValue, "name"}, std::pair{badKey, "inner.k\xFF"}}) {
        try {
            writeJson(document);
            FAIL() << "invalid UTF-8 written";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), JsonError::Case::invalidUTF8);
            EXPECT_EQ(error.path(), path);
        }
    }
}

// A quoted text never throws and never holds a control character below U+0020; bytes that
// are not UTF-8 (a file name, say) each stand as U+FFFD.
TEST(JsonWriterTests, quotedTextsTakeAnyBytes) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string quoted;
    };
    // Replacement goes byte by byte here: the three bytes of the surrogate ED A0 80 give three
    // U+FFFD, and the overlong C0 AF gives two and never turns into a slash. Controls after bad
    // bytes are still escaped.
    const Case cases[] = {
        {"/p/audio.json", R"("/p/audio.json")"},  // slashes raw
        {"a\nFAKE: second line\x1b[31m", R"("a\nFAKE: second line\u001b[31m")"},
        {"bad\xC3", "\"bad" + replacement + "\""},                       // cut short
        {"\xFF\xFEk", "\"" + replacement + replacement + "k\""},         // one each
        {"\xC0\xAF\n", "\"" + replacement + replacement + "\\n\""},    // overlong "/"
        {"\xED\xA0\x80", "\"" + replacement + replacement + replacement + "\""},  // a surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.input), c.quoted) << c.input;
}

// The last step before a free-form text is printed: controls escaped once, what jsonQuoted
// wrote left as it is, everything else kept.
TEST(JsonWriterTests, printableLinesHoldNoControlCharacter) {
    struct Case {
        std::string line;
        std::string printed;
    };
    // Quotes and backslashes pass unchanged, which is what keeps jsonQuoted output from being
    // escaped twice. Unlike jsonQuoted, this also escapes DEL and the C1 controls: C2 9B is U+009B
    // and is escaped, while C2 A0 is U+00A0, just past that range, and stays.
    const Case cases[] = {
        {"plain: caf\xC3\xA9 \\ \"x\"", "plain: caf\xC3\xA9 \\ \"x\""},
        {"two\nlines\r\t\x1b[31m", R"(two\nlines\r\t\u001b[31m)"},
        {std::string("nul\0end", 7), R"(nul\u0000end)"},
        {"del\x7f c1\xC2\x85\xC2\x9b", R"(del\u007f c1\u0085\u009b)"},
        {"\xC2\xA0 and \xC2\xBF stay", "\xC2\xA0 and \xC2\xBF stay"},  // not controls
        {"bad\xC2", "bad\xEF\xBF\xBD"},
        {"key " + jsonQuoted("a\nb\x1b"), R"(key "a\nb\u001b")"},  // not escaped twice
    };
    for (const Case& c : cases) EXPECT_EQ(printableLine(c.line), c.printed) << c.line;
}

// An empty optional adds no key at all, rather than a key with null.
TEST(JsonWriterTests, setIfPresentLeavesAbsentValuesOut) {
    JsonValue document = JsonValue::object();
    setIfPresent(document, "present", std::optional<std::string>("x"));
    setIfPresent(document, "absent", std::optional<int>());
    EXPECT_EQ(writeJson(document), R"({"present":"x"})");
}

// The comparison is on bytes, not values: 2.0 is written as "2" and may come back as an integer,
// yet it writes the same text again. The pretty form must also parse to the same compact bytes.
TEST(JsonWriterTests, writtenDocumentsReadBackToTheSameBytes) {
    const std::string compact = writeJson(nestedDocument());
    EXPECT_EQ(writeJson(parseJson(compact)), compact);
    EXPECT_EQ(writeJson(parseJson(writeJson(nestedDocument(), JsonStyle::pretty))), compact);
}

}  // namespace
}  // namespace sorvanti

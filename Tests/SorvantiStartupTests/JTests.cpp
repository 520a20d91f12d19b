/*
 * Checks the launcher's JSON type J as reader, writer and value. Malformed text goes through
 * failureOf, which turns a thrown Failure into its code, so a table can pair each input with the
 * expected result. The writer tests compare exact bytes, because output is sorted and compact and
 * keeps numbers as they were spelled. The value tests build on that: equality compares number
 * spelling, and integer() accepts a narrower set than the parser does.
 */
#include <gtest/gtest.h>

#include <string>

#include "SorvantiStartup/J.h"

namespace sorvanti {
namespace {

// Catches Failure alone, so any other exception type escapes and fails the test instead of passing
// as a code.
std::string failureOf(std::string_view text) {
    try {
        J::parse(text);
    } catch (const Failure& failure) {
        return failure.code;
    }
    return "accepted";
}

// nested(3) gives "[[[]]]": the depth is the number of opening brackets.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// numbers(3) gives "[1,1,1]", which holds four values once the array itself is counted.
std::string numbers(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += i == 0 ? "1" : ",1";
    return text + "]";
}

TEST(JReader, EdgeCasesGiveTheirCodes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The budget rows sit on both sides of a limit of 16384 values, containers included:
    // numbers(16383) is 16383 + 1 and passes, one more fails. Inside an object, 16382 numbers plus
    // array plus object again make 16384, so the key is not counted. Depth passes at 41 and fails
    // at 42. After a comma the reader insists on a value or a key, hence json_number for "[1,]"
    // and json_string for an object. A repeated key is reported before its missing colon.
    const Case cases[] = {
        {"", "json_eof"},
        {" \t\r\n", "json_eof"},
        {"{ }", "accepted"},
        {"[ ]", "accepted"},
        {"[1,]", "json_number"},
        {"[1 2]", "json_array"},
        {"[1", "json_array"},
        {"{\"a\" 1}", "json_colon"},
        {"{\"a\"", "json_colon"},
        {"{\"a\":1 \"b\":2}", "json_object"},
        {"{\"a\":1", "json_object"},
        {"{1:2}", "json_string"},
        {"{\"a\":1,}", "json_string"},
        {"{\"a\":1,\"a\":2}", "duplicate_key"},
        {"{\"a\":1,\"a\" 2}", "duplicate_key"},
        {"01", "json_number"},
        {"1.", "json_number"},
        {"-", "json_number"},
        {"+1", "json_number"},
        {".5", "json_number"},
        {"1e", "json_number"},
        {"]", "json_number"},
        {",", "json_number"},
        {"x", "json_number"},
        {"1e400", "json_nonfinite"},
        {"-1e400", "json_nonfinite"},
        {"1e-400", "accepted"},
        {"1E2", "accepted"},
        {"-0", "accepted"},
        {"tru", "json_literal"},
        {"nul", "json_literal"},
        {"nullx", "json_trailing"},
        {"truex", "json_trailing"},
        {"null  \n", "accepted"},
        {"1 2", "json_trailing"},
        {"\"a\tb\"", "json_control"},
        {"\"a\\tb\"", "accepted"},
        {"\"abc", "json_string"},
        {"\"abc\\", "json_escape"},
        {nested(41), "accepted"},
        {nested(42), "json_budget"},
        {numbers(16383), "accepted"},
        {numbers(16384), "json_budget"},
        {"{\"k\":" + numbers(16382) + "}", "accepted"},
        {"{\"k\":" + numbers(16383) + "}", "json_budget"},
    };
    for (const Case& c : cases) {
        // The budget texts run to more than 32000 characters, so the message shows just the first
        // 60.
        EXPECT_EQ(failureOf(c.text), c.expected) << c.text.substr(0, 60);
    }
}

// Reported as a cut-off string is: every reader of the launcher promises Failure codes only.
TEST(JReader, BadEscapesAndInvalidUTF8AreStringFailures) {
    for (std::string text : {"\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00x\"", "\"\xff\"",
                             "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "{\"k\\ud800\":1}"}) {
        EXPECT_EQ(failureOf(text), "json_string") << text;
    }
    // The pair d83d, de00 joins to U+1F600, written as the four bytes F0 9F 98 80.
    EXPECT_EQ(*J::parse("\"\\ud83d\\ude00\\u00e9\\/\"").asString(), "\xF0\x9F\x98\x80\xC3\xA9/");
}

TEST(JWriter, CanonicalBytes) {
    J value = J::object({{"b", J::number(std::int64_t{1})},
                         {"a", J::array({J::boolean(true), J::null()})}});
    EXPECT_EQ(value.text(), "{\"a\":[true,null],\"b\":1}");
    // Bytes below 0x20 are escaped, while the slash, non-ASCII text and 0x7f pass through
    // unchanged.
    EXPECT_EQ(J::string("\x1f/\xC3\xA9\x7f").text(), "\"\\u001f/\xC3\xA9\x7f\"");
    EXPECT_EQ(J::string("\b\t\n\f\r\"\\\x01").text(), "\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\"");
    // Numbers keep their source spelling; reformatting 1.50 as 1.5 would change the bytes.
    EXPECT_EQ(J::parse("[1E2,-0,1.50]").text(), "[1E2,-0,1.50]");
    EXPECT_EQ(J::parse(" { \"z\" : [ ] , \"a\" : { } } ").text(), "{\"a\":{},\"z\":[]}");
}

TEST(JWriter, SortedCompactDocumentsRoundTripByteForByte) {
    // These texts are already in the writer's own form, with sorted keys and no spaces; otherwise
    // the byte comparison could not hold.
    const std::string documents[] = {
        "{\"a\":[true,false,null,{}],\"b\":\"x/y\\n\",\"c\":{\"d\":-1.5e-3}}",
        "[\"\\u0000\",\"\xE3\x81\x82\",0]",
        "\"plain\"",
    };
    for (const std::string& text : documents) {
        J value = J::parse(text);
        EXPECT_EQ(value.text(), text);
        EXPECT_EQ(J::parse(value.text()), value);
    }
}

TEST(JValue, EqualityFollowsLiteralText) {
    EXPECT_NE(J::parse("1"), J::parse("1.0"));
    EXPECT_EQ(J::parse("{\"a\":1,\"b\":2}"), J::parse("{\"b\":2,\"a\":1}"));
    EXPECT_NE(J::parse("\"1\""), J::parse("1"));
    EXPECT_EQ(J::null(), J::parse("null"));
}

TEST(JValue, IntegerAcceptsOnlyCanonicalSafeIntegers) {
    // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer
    // exactly.
    EXPECT_EQ(J::parse("9007199254740991").integer(), 9007199254740991);
    EXPECT_EQ(J::parse("-9007199254740991").integer(), -9007199254740991);
    EXPECT_EQ(J::parse("0").integer(), 0);
    // "-0", "1.0" and "1e3" are whole numbers in value but not in canonical spelling. The
    // twenty-digit number exceeds 64 bits and must give the same code, not wrap.
    for (std::string text : {"9007199254740992", "-9007199254740992", "-0", "1.0", "1e3",
                             "\"5\"", "99999999999999999999", "true"}) {
        try {
            J::parse(text).integer();
            // Without this line an accepted text would pass unnoticed, since no exception means no
            // check.
            ADD_FAILURE() << text << " accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code, "json_integer") << text;
        }
    }
}

}  // namespace
}  // namespace sorvanti

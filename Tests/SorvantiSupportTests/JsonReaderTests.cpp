/*
 * Feeds JSON text to the strict parser and to the typed readers on top of it, and compares the
 * error case and the path of what they throw. Parsing comes first: bad syntax, bad UTF-8, repeated
 * keys and too much depth are refused there. A reader for an object or array element then checks
 * presence, type and range when a value is asked for, and carries its path from the root along, so
 * that a deep failure names its place.
 */
#include "SorvantiSupport/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sorvanti {
namespace {

using namespace std::string_literals;

// Runs `body` and returns the JsonError it throws; fails the test when it throws none.
JsonError thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const JsonError& error) {
        return error;
    }
    // Records the failure without leaving, because a function that returns a value cannot use
    // FAIL; the error returned below lets the caller's comparisons go on.
    ADD_FAILURE() << "no JsonError thrown";
    return JsonError(JsonError::Case::invalidSyntax, "<none>");
}

TEST(JsonReaderTests, parsingRefusesAnythingButOneStrictDocument) {
    struct Case {
        std::string bytes;
        JsonError::Case expected;
        std::string path;
    };
    // For syntax errors the path is a byte position counted from 1, with 0 for empty input: in "{}
    // x" the x is byte 4. For a repeated key it is the key's place, with array indexes counted
    // from 0. Invalid UTF-8 gives no path. [1e400] stops at 6, the number's last digit, because
    // its value overflows a double.
    const std::vector<Case> cases = {
        {"", JsonError::Case::invalidSyntax, "0"},
        {"{} x", JsonError::Case::invalidSyntax, "4"},
        {"{}{}", JsonError::Case::invalidSyntax, "3"},
        {"[1,]", JsonError::Case::invalidSyntax, "4"},
        {"{'a':1}", JsonError::Case::invalidSyntax, "2"},
        {"// note\n{}", JsonError::Case::invalidSyntax, "1"},
        {"NaN", JsonError::Case::invalidSyntax, "1"},
        {"[1e400]", JsonError::Case::invalidSyntax, "6"},
        {"01", JsonError::Case::invalidSyntax, "2"},
        {"\"a\nb\"", JsonError::Case::invalidSyntax, "3"},  // raw control character in a string
        {R"("\x")", JsonError::Case::invalidSyntax, "3"},
        {R"("\ud800")", JsonError::Case::invalidSyntax, "8"},  // lone surrogate escape
        {"\"bad\xC3\"", JsonError::Case::invalidUTF8, ""},
        {"{\"k\xFF\":1}", JsonError::Case::invalidUTF8, ""},
        {"[\"\xED\xA0\x80\"]", JsonError::Case::invalidUTF8, ""},        // encoded surrogate
        {"{\"a\":1,\"b\":2,\"a\":3}", JsonError::Case::duplicateKey, "a"},
        {R"({"x":[{"k":1},{"k":1,"j":{},"k":2}]})", JsonError::Case::duplicateKey, "x[1].k"},
        {R"({"o":{"p":{"q":null,"q":null}}})", JsonError::Case::duplicateKey, "o.p.q"},
        {"{\"\xC3\xA9\":1,\"\xC3\xA9\":1}", JsonError::Case::duplicateKey, "\xC3\xA9"},
        // A NUL byte ends nothing: the input is read to its full length.
        {"{\"a\":1}\0garbage"s, JsonError::Case::invalidSyntax, "8"},
        {"{\"a\":1}\0"s, JsonError::Case::invalidSyntax, "8"},
        {"{\"a\":1} \0"s, JsonError::Case::invalidSyntax, "9"},
        {"\0"s, JsonError::Case::invalidSyntax, "1"},
        {"1\0"s, JsonError::Case::invalidSyntax, "2"},
        {"[1,\0]"s, JsonError::Case::invalidSyntax, "4"},
        {"\"a\0b\""s, JsonError::Case::invalidSyntax, "3"},
        {"{\"a\":1,\"a\":2}\0"s, JsonError::Case::duplicateKey, "a"},
    };
    for (const Case& c : cases) {
        const JsonError error = thrownBy([&] { parseJson(c.bytes); });
        EXPECT_EQ(error.errorCase(), c.expected) << testing::PrintToString(c.bytes) << " " << error.what();
        EXPECT_EQ(error.path(), c.path) << testing::PrintToString(c.bytes);
    }
    // Keys that differ only by escaping are the same key.
    EXPECT_EQ(thrownBy([] { parseJson(R"({"a/b":1,"a\/b":2})"); }).errorCase(), JsonError::Case::duplicateKey);
}

TEST(JsonReaderTests, nestingIsBoundedSoHostileInputCannotExhaustTheStack) {
    // Depth counts open brackets, so nested(2) is "[[]]".
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is still accepted; one level more is refused.
    EXPECT_NO_THROW(parseJson(nested(kJsonMaxDepth)));
    const JsonError error = thrownBy([&] { parseJson(nested(kJsonMaxDepth + 1)); });
    EXPECT_EQ(error.errorCase(), JsonError::Case::tooDeep);
    // So deep an input must be cut off at the limit while it is being parsed, not after recursion
    // has followed it down.
    EXPECT_EQ(thrownBy([&] { parseJson(nested(100000)); }).errorCase(), JsonError::Case::tooDeep);
    // The path names the first container beyond the limit. The object, its array and the inner
    // object use three levels and the array at b the fourth, so kJsonMaxDepth - 3 further arrays
    // reach one level too many. The brackets are never closed, so the depth error has to come
    // before the syntax error.
    EXPECT_EQ(thrownBy([] { parseJson(R"({"a":[{"b":)" + std::string(200, '[')); }).path(), "a[0].b" + [] {
        std::string path;
        for (std::size_t i = 0; i < kJsonMaxDepth - 3; ++i) path += "[0]";
        return path;
    }());
}

TEST(JsonReaderTests, acceptsWhiteSpaceAroundTheDocumentAndAByteOrderMark) {
    EXPECT_EQ(JsonObjectReader::parse(" \n\t{\"a\" : 1}\r\n ").int64("a"), 1);
    // The three leading bytes are the UTF-8 byte order mark; they are skipped and do not count as
    // content.
    EXPECT_EQ(JsonObjectReader::parse("\xEF\xBB\xBF{\"a\":1}").int64("a"), 1);
}

TEST(JsonReaderTests, integerGettersAcceptOnlyIntegersInRange) {
    // An empty expectation means that the getter must succeed.
    struct Case {
        std::string number;
        std::function<void(const JsonObjectReader&)> read;
        std::optional<JsonError::Case> expected;
    };
    // Captures the bounds by value, as the returned function outlives this call.
    const auto int64 = [](std::int64_t min, std::int64_t max) {
        return [=](const JsonObjectReader& r) { r.int64("n", min, max); };
    };
    const auto anyInt64 = [](const JsonObjectReader& r) { r.int64("n"); };
    const auto anyUInt64 = [](const JsonObjectReader& r) { r.uint64("n"); };
    const auto anyInt32 = [](const JsonObjectReader& r) { r.int32("n"); };
    const auto anyUInt8 = [](const JsonObjectReader& r) { r.integer<std::uint8_t>("n"); };
    // Written form decides the type: 1.0 and 1e0 are doubles and so of the wrong type, whole or
    // not. Size decides the range: 9223372036854775808 still fits an unsigned 64-bit integer, so
    // int64 calls it out of range. Both bounds are inclusive, as int64(1, 1) accepts 1 but neither
    // 0 nor 2.
    const std::vector<Case> cases = {
        {"1", anyInt64, std::nullopt},
        {"-1", anyInt64, std::nullopt},
        {"1.5", anyInt64, JsonError::Case::wrongType},
        {"1.0", anyInt64, JsonError::Case::wrongType},
        {"1e0", anyInt64, JsonError::Case::wrongType},
        {"-0.0", anyInt64, JsonError::Case::wrongType},
        {"\"1\"", anyInt64, JsonError::Case::wrongType},
        {"true", anyInt64, JsonError::Case::wrongType},
        {"null", anyInt64, JsonError::Case::wrongType},
        {"9223372036854775807", anyInt64, std::nullopt},
        {"9223372036854775808", anyInt64, JsonError::Case::outOfRange},
        {"-9223372036854775808", anyInt64, std::nullopt},
        {"18446744073709551615", anyUInt64, std::nullopt},
        {"18446744073709551616", anyUInt64, JsonError::Case::wrongType},  // beyond 64 bits: a double
        {"-1", anyUInt64, JsonError::Case::outOfRange},
        {"2147483647", anyInt32, std::nullopt},
        {"2147483648", anyInt32, JsonError::Case::outOfRange},
        {"-2147483649", anyInt32, JsonError::Case::outOfRange},
        {"255", anyUInt8, std::nullopt},
        {"256", anyUInt8, JsonError::Case::outOfRange},
        {"1", int64(1, 1), std::nullopt},
        {"0", int64(1, 1), JsonError::Case::outOfRange},
        {"2", int64(1, 1), JsonError::Case::outOfRange},
        {"4147200000", int64(0, 4147200000), std::nullopt},
        {"4147200001", int64(0, 4147200000), JsonError::Case::outOfRange},
    };
    for (const Case& c : cases) {
        const JsonObjectReader reader = JsonObjectReader::parse("{\"n\":" + c.number + "}");
        if (!c.expected) {
            EXPECT_NO_THROW(c.read(reader)) << c.number;
            continue;
        }
        const JsonError error = thrownBy([&] { c.read(reader); });
        EXPECT_EQ(error.errorCase(), *c.expected) << c.number;
        EXPECT_EQ(error.path(), "n") << c.number;
    }
    // The table looks only at errors; here the returned values are compared, including one above
    // the signed range.
    const JsonObjectReader reader = JsonObjectReader::parse(R"({"big":18446744073709551615,"neg":-7})");
    EXPECT_EQ(reader.uint64("big"), 18446744073709551615ULL);
    EXPECT_EQ(reader.int64("neg"), -7);
    EXPECT_EQ(reader.integer<std::int16_t>("neg"), -7);
}

TEST(JsonReaderTests, numbersBooleansAndStringsRefuseOtherTypes) {
    const JsonObjectReader reader = JsonObjectReader::parse(
        R"({"int":2,"float":-0.25,"big":1e300,"yes":true,"zero":0,"text":"true","list":[1],"object":{}})");
    // An integer is accepted here too and comes back as a double.
    EXPECT_EQ(reader.number("int"), 2.0);
    EXPECT_EQ(reader.number("float"), -0.25);
    EXPECT_EQ(reader.number("big"), 1e300);
    EXPECT_EQ(reader.number("float", -1.0, 0.0), -0.25);
    EXPECT_EQ(thrownBy([&] { reader.number("float", 0.0, 1.0); }).errorCase(), JsonError::Case::outOfRange);
    EXPECT_EQ(thrownBy([&] { reader.number("text"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_TRUE(reader.boolean("yes"));
    // No conversion takes place: neither 0 nor the text "true" counts as a boolean.
    EXPECT_EQ(thrownBy([&] { reader.boolean("zero"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(thrownBy([&] { reader.boolean("text"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(reader.string("text"), "true");
    EXPECT_EQ(thrownBy([&] { reader.string("int"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(thrownBy([&] { reader.object("list"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(thrownBy([&] { reader.array("object"); }).errorCase(), JsonError::Case::wrongType);
    // Well-formed JSON whose root is no object passes the syntax check and fails on type.
    EXPECT_EQ(thrownBy([] { JsonObjectReader::parse("[1]"); }).errorCase(), JsonError::Case::wrongType);
}

TEST(JsonReaderTests, optionalMeansAbsentOrNullButNotTheWrongType) {
    const JsonObjectReader reader = JsonObjectReader::parse(R"({"null":null,"text":"x","number":1.5})");
    // An absent key and a null look the same to the optional getters.
    EXPECT_EQ(reader.optionalString("absent"), std::nullopt);
    EXPECT_EQ(reader.optionalString("null"), std::nullopt);
    EXPECT_EQ(reader.optionalString("text"), "x");
    EXPECT_EQ(reader.optionalInt64("null"), std::nullopt);
    EXPECT_EQ(reader.optionalNumber("number"), 1.5);
    EXPECT_EQ(reader.optionalBoolean("absent"), std::nullopt);
    EXPECT_FALSE(reader.optionalObject("null").has_value());
    EXPECT_FALSE(reader.optionalArray("absent").has_value());
    // A value that is present must still have the right type; 1.5 is not quietly turned into an
    // empty result.
    EXPECT_EQ(thrownBy([&] { reader.optionalString("number"); }).errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(thrownBy([&] { reader.optionalInt64("number"); }).errorCase(), JsonError::Case::wrongType);
    // A required key holding null is present but not of the asked type.
    EXPECT_EQ(thrownBy([&] { reader.string("null"); }).errorCase(), JsonError::Case::wrongType);
    // Absence and a wrong type stay separate cases, so a caller can tell them apart.
    const JsonError missing = thrownBy([&] { reader.string("absent"); });
    EXPECT_EQ(missing.errorCase(), JsonError::Case::missingKey);
    EXPECT_EQ(missing.path(), "absent");
}

TEST(JsonReaderTests, exactKeySetRejectsMissingAndExtraKeys) {
    struct Case {
        std::string document;
        std::optional<JsonError::Case> expected;
        std::string path;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","size":1})", std::nullopt, ""},
        {R"({"id":"a","size":1,"note":"n"})", std::nullopt, ""},
        {R"({"id":"a","size":1,"note":null})", std::nullopt, ""},
        {R"({"id":"a"})", JsonError::Case::missingKey, "inner.size"},
        {R"({"id":"a","size":1,"extra":0})", JsonError::Case::unexpectedKey, "inner.extra"},
        {R"({"size":1,"extra":0})", JsonError::Case::missingKey, "inner.id"},
    };
    for (const Case& c : cases) {
        // Wrapping the document in an outer object shows that the paths include the parent key, as
        // in inner.size.
        const JsonObjectReader outer = JsonObjectReader::parse(R"({"inner":)" + c.document + "}");
        const JsonObjectReader inner = outer.object("inner");
        // id and size must be present, note may be, and nothing else is allowed. When one key is
        // missing and another is extra, the missing one is reported.
        const auto check = [&] { inner.requireExactKeys({"id", "size"}, {"note"}); };
        if (!c.expected) {
            EXPECT_NO_THROW(check()) << c.document;
            continue;
        }
        const JsonError error = thrownBy(check);
        EXPECT_EQ(error.errorCase(), *c.expected) << c.document;
        EXPECT_EQ(error.path(), c.path) << c.document;
    }
}

TEST(JsonReaderTests, requiredKeysModeIgnoresUnknownKeys) {
    const JsonObjectReader reader = JsonObjectReader::parse(R"({"schemaVersion":1,"future":{"x":[1,2]},"name":"n"})");
    // Without a call to requireExactKeys, the unknown "future" is no obstacle to reading the
    // others.
    EXPECT_EQ(reader.int64("schemaVersion", 1, 1), 1);
    EXPECT_EQ(reader.string("name"), "n");
    EXPECT_TRUE(reader.contains("future"));
    // Keys come back sorted, not in document order, which began with schemaVersion.
    EXPECT_EQ(reader.keys(), (std::vector<std::string>{"future", "name", "schemaVersion"}));
    EXPECT_EQ(reader.size(), 3u);
}

TEST(JsonReaderTests, arrayElementsReportTheirPath) {
    const JsonObjectReader reader = JsonObjectReader::parse(
        R"({"plan":{"tracks":[{"id":"a","gain":-1.5},{"id":"b","gain":"loud"}]},"ids":["a",2]})");
    const std::vector<JsonValueReader> tracks = reader.object("plan").array("tracks");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].object().string("id"), "a");
    EXPECT_EQ(tracks[0].object().number("gain"), -1.5);
    // The getter is given only "gain"; the rest of the path was gathered by object, array and
    // index on the way down.
    const JsonError error = thrownBy([&] { tracks[1].object().number("gain"); });
    EXPECT_EQ(error.errorCase(), JsonError::Case::wrongType);
    EXPECT_EQ(error.path(), "plan.tracks[1].gain");
    EXPECT_STREQ(error.what(), "JsonError.wrongType(plan.tracks[1].gain)");
    const std::vector<JsonValueReader> ids = reader.array("ids");
    EXPECT_EQ(ids[0].string(), "a");
    // An array may mix types; the error comes when the number 2 is read as a string.
    EXPECT_EQ(thrownBy([&] { ids[1].string(); }).path(), "ids[1]");
}

TEST(JsonReaderTests, readersOutliveTheirParentsAndCopyOutValues) {
    std::optional<JsonValueReader> element;
    {
        const JsonObjectReader reader = JsonObjectReader::parse(R"({"list":[{"k":"v"}]})");
        // Kept beyond the reader and the vector it came from, which are gone by the closing brace;
        // the element must own or share what it reads.
        element = reader.array("list").at(0);
    }
    EXPECT_EQ(element->object().string("k"), "v");
    EXPECT_EQ(element->path(), "list[0]");
    // Writing the element back gives its own subtree, in compact form.
    EXPECT_EQ(writeJson(element->json()), R"({"k":"v"})");
}

}  // namespace
}  // namespace sorvanti

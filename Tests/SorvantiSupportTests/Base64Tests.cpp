#include "SorvantiSupport/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanti {
namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Tests, encodesAndDecodesTheRfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(plain), encoded);
        const auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(asText(*decoded), plain);
    }
}

TEST(Base64Tests, everyByteValueRoundTripsThroughTheWholeAlphabet) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    for (std::size_t length = 0; length <= 6; ++length) {
        const std::vector<std::uint8_t> cut(bytes.end() - static_cast<std::ptrdiff_t>(length), bytes.end());
        EXPECT_EQ(base64::decode(base64::encode(cut)), cut);
    }
    const std::string text = base64::encode(bytes);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(base64::decode(text), bytes);
}

TEST(Base64Tests, decodingRefusesAnythingButTheCanonicalPaddedForm) {
    const std::vector<std::string> refused = {
        "Zg",          // padding missing
        "Zg=",         // padding short
        "Zm9",         // length not a multiple of four
        "Zg==Zg==",    // padding before the end
        "Z===",        // too much padding
        "=Zg=",        // padding first
        "Zm=v",        // padding inside a group
        "Zm9v\n",      // line break
        " Zm9v",       // white space
        "Zm 9v",
        "Zm9-",        // URL-safe alphabet
        "Zm9_",
        "Zm9\xC3\xA9", // non-ASCII
        std::string("Zm9\0", 4),
        "Zh==",        // unused bits set ("Zg==" is canonical)
        "Zm9=",        // unused bits set ("Zm8=" is canonical)
    };
    for (const std::string& text : refused) EXPECT_FALSE(base64::decode(text).has_value()) << testing::PrintToString(text);
}

}  // namespace
}  // namespace sorvanti

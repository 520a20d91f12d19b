#include "SorvantiSupport/RandomBytes.h"
#include "SorvantiSupport/Uuid.h"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

TEST(UuidTests, parseAndFormatRoundTrip) {
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    std::optional<UUID> fromUpper = UUID::parse(upper);
    std::optional<UUID> fromLower = UUID::parse(lower);
    ASSERT_TRUE(fromUpper && fromLower);
    EXPECT_EQ(*fromUpper, *fromLower);
    EXPECT_EQ(fromUpper->uppercaseString(), upper);
    EXPECT_EQ(fromUpper->lowercaseString(), lower);
    EXPECT_EQ(fromUpper->bytes()[0], 0xE6);
    EXPECT_EQ(fromUpper->bytes()[15], 0x5F);
    EXPECT_EQ(UUID().uppercaseString(), "00000000-0000-0000-0000-000000000000");
    // Mixed case is one UUID too, unless a case is required.
    EXPECT_EQ(UUID::parse("E621e1f8-C36C-495a-93FC-0C247A3E6E5F"), fromUpper);
}

TEST(UuidTests, requiredLetterCase) {
    using LC = UUID::LetterCase;
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const std::string digitsOnly = "12345678-1234-1234-1234-123456789012";
    EXPECT_TRUE(UUID::parse(upper, LC::requireUppercase));
    EXPECT_FALSE(UUID::parse(lower, LC::requireUppercase));
    EXPECT_TRUE(UUID::parse(lower, LC::requireLowercase));
    EXPECT_FALSE(UUID::parse(upper, LC::requireLowercase));
    EXPECT_FALSE(UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5F", LC::requireLowercase));
    EXPECT_TRUE(UUID::parse(digitsOnly, LC::requireLowercase));
    EXPECT_TRUE(UUID::parse(digitsOnly, LC::requireUppercase));
}

TEST(UuidTests, refusesAnythingButTheCanonicalForm) {
    const char* refused[] = {
        "",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // 35
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // 37
        "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",    // dash moved
        "E621E1F8-C36C-495A93FC-0-C247A3E6E5F",    // dash moved
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",    // non-hex
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",    // wrong separator
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
        "{621E1F8-C36C-495A-93FC-0C247A3E6E5}",    // braces at the right length
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",
        "E621E1F80C36C0495A093FC00C247A3E6E5F",    // no dashes
        "E621E1F8C36C495A93FC0C247A3E6E5F",        // 32 digits
        "0x21E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E\xC3\xA9",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(UUID::parse(text)) << text;
    }
    // An embedded NUL makes the right length but is not a digit.
    EXPECT_FALSE(UUID::parse(std::string_view("E621E1F8-C36C-495A-93FC-0C247A3E6E\0F", 36)));
}

TEST(UuidTests, randomIsVersion4WithTheRFCVariantAndDiffers) {
    std::set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        UUID uuid = UUID::random();
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(uuid.uppercaseString()[14], '4');
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTests, derivedMatchesIndependentVectors) {
    // Output of derived_uuid_vector.py in this folder (python3 hashlib); re-run it to check.
    struct Case {
        std::string domain;
        std::string uuid;
    };
    const Case cases[] = {
        {"", "E3B0C442-98FC-8C14-9AFB-F4C8996FB924"},
        {"sorvanti-journal:1F0C6A3E-8E2B-4C1D-9A77-3B5E2D4C6F10:42",
         "F2ADB408-C235-8A5F-8A6F-80CCC7323EFC"},
        // Its digest's byte 8 is 0xF9: the variant bits must change it to 0xB9.
        {"caf\xC3\xA9\n", "7B49B9E0-63BD-81A4-B925-2B413261F555"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UUID::derived(std::string_view(c.domain)).uppercaseString(), c.uuid) << c.domain;
        EXPECT_EQ(UUID::derived(Sha256::digest(std::string_view(c.domain))).uppercaseString(), c.uuid);
    }
}

TEST(UuidTests, ordersByBytesLikeItsText) {
    UUID a = *UUID::parse("00000000-0000-0000-0000-0000000000FF");
    UUID b = *UUID::parse("00000000-0000-0000-0000-000000000100");
    UUID c = *UUID::parse("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(a, c);
    EXPECT_LT(a.uppercaseString(), b.uppercaseString());
    std::unordered_set<UUID> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
}

TEST(RandomBytesTests, deliversTheAskedCount) {
    EXPECT_TRUE(randomBytes(0).empty());
    std::vector<std::uint8_t> bytes = randomBytes(4096);
    ASSERT_EQ(bytes.size(), 4096u);
    // 4096 random bytes with fewer than 200 distinct values would be a broken generator.
    EXPECT_GT(std::set<std::uint8_t>(bytes.begin(), bytes.end()).size(), 200u);
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

}  // namespace
}  // namespace sorvanti

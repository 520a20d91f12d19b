#include "SorvantiSupport/UrlParts.h"

#include <gtest/gtest.h>

namespace sorvanti::url {
namespace {

TEST(UrlPartsTests, SplitsWhatOriginRulesLookAt) {
    auto parts = parse("https://user:secret@example.test:8443/api/v1?x=1#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, (Parts{.scheme = "https",
                             .hasUserInfo = true,
                             .host = "example.test",
                             .port = "8443",
                             .path = "/api/v1",
                             .hasQuery = true,
                             .hasFragment = true}));
    EXPECT_EQ(parse("https://example.test"),
              (Parts{.scheme = "https", .hasUserInfo = false, .host = "example.test", .port = std::nullopt,
                     .path = "", .hasQuery = false, .hasFragment = false}));
    parts = parse("https://[::1]:443/#");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "[::1]");
    EXPECT_EQ(parts->port, "443");
    EXPECT_TRUE(parts->hasFragment);
    parts = parse("https:///path?");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "");
    EXPECT_TRUE(parts->hasQuery);
    EXPECT_EQ(parse("https://a%2Fb/"), (Parts{.scheme = "https", .hasUserInfo = false, .host = "a%2Fb",
                                             .port = std::nullopt, .path = "/", .hasQuery = false,
                                             .hasFragment = false}));
}

TEST(UrlPartsTests, RefusesTextsThatAreNoURL) {
    for (const char* text : {"", "example.test", "https:example.test", "://example.test", "1https://a",
                             "ht tp://a", "https://exa mple.test", "https://a/b c", "https://a\t", "https://a/\xc3\xa9",
                             "https://a/%zz", "https://a/%4", "https://a:44a/", "https://[::1/", "https://[::1]x/",
                             "https://a]b/", "https://a/<b>", "https://a/{b}", "https://a/\\b"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

}  // namespace
}  // namespace sorvanti::url

/*
 * Compares file URLs built from paths with their expected text: bytes a URL path may hold stay as
 * they are, others become a percent sign and two upper-case hex digits.
 */
#include "SorvantiSupport/FileURL.h"

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

TEST(FileURL, EncodesEveryByteAPathDoesNotKeep) {
    const struct {
        std::string path;
        std::string url;
    } cases[] = {
        {"/srv/store/a-b_c.d~e/playback.caf", "file:///srv/store/a-b_c.d~e/playback.caf"},
        {"/srv/My Hotel/x", "file:///srv/My%20Hotel/x"},
        {"/a/!$&'()*+,;=:@", "file:///a/!$&'()*+,;=:@"},
        {"/a/%?#[]\"<>\\^`{|}", "file:///a/%25%3F%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/ホテル", "file:///%E3%83%9B%E3%83%86%E3%83%AB"},
        {"/a/\x01\x7f", "file:///a/%01%7F"},
    };
    // Encoding works on UTF-8 bytes, not characters: ホ is three bytes and becomes %E3%83%9B.
    for (const auto& c : cases) EXPECT_EQ(fileURLString(c.path), c.url) << c.path;
}

TEST(FileURL, RelativePathIsTakenFromTheWorkingDirectory) {
    const std::string url = fileURLString("x/y");
    EXPECT_EQ(url, fileURLString(std::filesystem::current_path() / "x/y"));
    EXPECT_EQ(url.rfind("file:///", 0), 0u);
}

}  // namespace
}  // namespace sorvanti

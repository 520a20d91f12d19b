#include "SorvantiSupport/Zlib.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvanti {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ZlibTest, RoundTripsEveryFraming) {
    const auto plain = bytesOf(std::string(5000, 'a') + "tail");
    for (auto format : {ZlibFormat::zlib, ZlibFormat::gzip, ZlibFormat::raw}) {
        const auto packed = zlib::deflate(plain, format);
        std::size_t consumed = 0;
        EXPECT_EQ(zlib::inflate(packed, format, plain.size(), &consumed), plain);
        EXPECT_EQ(consumed, packed.size());
        EXPECT_THROW(zlib::inflate(packed, format, plain.size() - 1), ZlibError);
        const std::vector<std::uint8_t> cut(packed.begin(), packed.end() - 3);
        EXPECT_THROW(zlib::inflate(cut, format, plain.size()), ZlibError);
    }
    // The zlib framing of both calls is the same format.
    EXPECT_EQ(zlib::inflate(zlib::compress(plain), ZlibFormat::zlib, plain.size()), plain);
}

TEST(ZlibTest, UncompressReportsProducedAndConsumed) {
    const auto plain = bytesOf("hello, hello, hello");
    auto packed = zlib::compress(plain);
    auto exact = zlib::uncompress(packed, plain.size());
    EXPECT_EQ(exact.code, 0);
    EXPECT_EQ(exact.output, plain);
    EXPECT_EQ(exact.consumed, packed.size());

    packed.push_back(0);
    auto trailing = zlib::uncompress(packed, plain.size());
    EXPECT_EQ(trailing.code, 0);
    EXPECT_EQ(trailing.consumed, packed.size() - 1);
    packed.pop_back();

    EXPECT_NE(zlib::uncompress(packed, plain.size() - 1).code, 0);
    const auto gzip = zlib::deflate(plain, ZlibFormat::gzip);
    EXPECT_NE(zlib::uncompress(gzip, plain.size()).code, 0);
}

TEST(ZlibTest, DeflateOnceFitsTheWholeStreamOrSaysSo) {
    const auto text = bytesOf(std::string(5000, 'a') + "tail");
    for (const auto& input : {text, std::vector<std::uint8_t>()}) {
        const auto packed = zlib::deflateOnce(input, ZlibFormat::gzip, 1, 4096);
        EXPECT_TRUE(packed.streamEnded);
        EXPECT_EQ(packed.unconsumed, 0u);
        EXPECT_EQ(zlib::inflate(packed.output, ZlibFormat::gzip, 1 << 20), input);
    }
    const auto cramped = zlib::deflateOnce(text, ZlibFormat::gzip, 1, 8);
    EXPECT_FALSE(cramped.streamEnded);
    EXPECT_LE(cramped.output.size(), 8u);
}

}  // namespace
}  // namespace sorvanti

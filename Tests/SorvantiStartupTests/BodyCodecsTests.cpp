/*
 * Checks the codec for event bodies from three sides: what compressBody writes, what
 * inflateBounded accepts, and when the compressed form is worth keeping. The bodies are generated,
 * so a result can be compared byte for byte. Gzip input is made with the zlib wrapper, because
 * compressBody gives zlib streams. Refusals are compared by their failure code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "SorvantiStartup/BodyCodecs.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti {
namespace {

using testing::codeOf;

std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    // 7 and 26 share no factor, so the text runs through all 26 letters (a, h, o, v, c and so on)
    // before it repeats.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
}

std::string gzipOf(const std::string& text) {
    const auto packed = zlib::deflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                      ZlibFormat::gzip, 1);
    return std::string(packed.begin(), packed.end());
}

TEST(BodyCodecsTest, CompressedBodyIsALevelOneZlibStreamThatRestoresExactly) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{200}, std::size_t{8192}}) {
        const std::string body = patterned(size);
        const std::string stream = compressBody(body);
        ASSERT_GE(stream.size(), 2u);
        // The zlib header of the fastest level: what readers of the journal expect to find.
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x01);
        EXPECT_EQ(inflateBounded(stream, size, false), body);
    }
    // Zero works as a limit, and an empty body still becomes a stream of its own; an empty input
    // is refused in the next test.
    EXPECT_EQ(inflateBounded(compressBody(""), 0, false), "");
}

TEST(BodyCodecsTest, InflationAcceptsOnlyOneCompleteStreamWithinTheLimit) {
    const std::string body = patterned(8192);
    const std::string zlibStream = compressBody(body);
    const std::string gzipStream = gzipOf(body);
    struct Case {
        const char* name;
        std::string input;
        std::size_t limit;
        bool gzip;
        std::string expected;
    };
    // Without its last byte the zlib stream still holds the whole body, but not its whole
    // checksum. The limit of 131072 is far above the 8192 + 4 bytes of the two gzip members, so
    // there the second member is refused and not the size.
    const std::vector<Case> cases = {
        {"exactly the limit", zlibStream, 8192, false, "ok"},
        {"one byte over the limit", zlibStream, 8191, false, "compressed_integrity"},
        {"a trailing byte", zlibStream + "x", 8192, false, "compressed_integrity"},
        {"the last byte missing", zlibStream.substr(0, zlibStream.size() - 1), 8192, false, "compressed_integrity"},
        {"gzip read as zlib", gzipStream, 8192, false, "compressed_integrity"},
        {"zlib read as gzip", zlibStream, 8192, true, "compressed_integrity"},
        {"empty zlib input", "", 8192, false, "compressed_integrity"},
        {"empty gzip input", "", 8192, true, "compressed_integrity"},
        {"one gzip member", gzipStream, 8192, true, "ok"},
        {"a second gzip member", gzipStream + gzipOf("more"), 131072, true, "compressed_integrity"},
        {"corrupt data", zlibStream.substr(0, 2) + std::string(40, '\xff'), 8192, false, "compressed_integrity"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(codeOf([&] { output = inflateBounded(c.input, c.limit, c.gzip); }), c.expected) << c.name;
        if (c.expected == "ok") {
            EXPECT_EQ(output, body) << c.name;
        }
    }
}

TEST(BodyCodecsTest, CompressedFormIsAdmittedOnlyWhenItSavesMoreThan48Bytes) {
    struct Case {
        std::size_t body;
        std::size_t compressed;
        bool admitted;
    };
    // The pairs lie on both sides of the bound: 200 - 151 = 49 is admitted, 200 - 152 = 48 is not.
    // A form longer than the body (300 against 10) must fail too, where a plain unsigned
    // subtraction would wrap round to a huge saving.
    for (const auto& c : std::vector<Case>{{200, 151, true},
                                           {200, 152, false},
                                           {60, 11, true},
                                           {60, 12, false},
                                           {40, 1, false},
                                           {10, 300, false},
                                           {0, 0, false}}) {
        EXPECT_EQ(admitsCompressedBody(c.body, c.compressed), c.admitted) << c.body << " " << c.compressed;
    }
}

}  // namespace
}  // namespace sorvanti

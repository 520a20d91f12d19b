#include "SorvantiStartup/BodyCodecs.h"

#include <cstdint>
#include <span>

#include "SorvantiStartup/Failure.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string compressBody(std::string_view body) {
    try {
        auto stream = zlib::compress(bytesOf(body), 1);
        return std::string(stream.begin(), stream.end());
    } catch (const ZlibError&) {
        throw Failure("compress_failed");
    }
}

std::string inflateBounded(std::string_view compressed, std::size_t limit, bool gzip) {
    zlib::SingleInflateResult result;
    try {
        result = zlib::inflateOnce(bytesOf(compressed), gzip ? ZlibFormat::gzip : ZlibFormat::zlib, limit + 1);
    } catch (const ZlibError&) {
        throw Failure("inflate_init");
    }
    if (!result.streamEnded || result.unconsumed != 0 || result.output.size() > limit) {
        throw Failure("compressed_integrity");
    }
    return std::string(result.output.begin(), result.output.end());
}

bool admitsCompressedBody(std::size_t bodyLength, std::size_t compressedLength) {
    return compressedLength < bodyLength && bodyLength - compressedLength > 48;
}

}  // namespace sorvanti

/*
 * Wraps zlib's C calls as functions that take byte spans and return vectors. compress and
 * uncompress use zlib's one-call functions, while deflate, inflate and the two Once functions each
 * drive a z_stream of their own, so calls share no mutable state. In those four, windowBits picks
 * the framing and the stream is ended before a result is returned. deflate and inflate throw when
 * the stream does not finish; the Once functions and uncompress report that in their result
 * instead.
 */
#include "SorvantiSupport/Zlib.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace sorvanti {

ZlibError ZlibError::make(Case errorCase, int code) {
    // Only `failure` carries a text, the code in decimal: make(failure, -3) gets "-3", the other
    // cases an empty one.
    ZlibError error(errorCase, errorCase == Case::failure ? std::to_string(code) : std::string());
    error.code_ = code;
    return error;
}

namespace zlib {
namespace {

// zlib reads the framing out of the window size: 15 is the largest window (32 KiB) with a zlib
// header, 16 more (31) selects gzip, and a negative value means raw data without header or
// checksum. Inflating with the largest window also accepts streams made with a smaller one.
int windowBits(ZlibFormat format) {
    switch (format) {
    case ZlibFormat::zlib: return 15;
    case ZlibFormat::gzip: return 15 + 16;
    case ZlibFormat::raw: return -15;
    }
    return 15;
}

// zlib counts in uInt; inputs here are documents and bodies, far below 4 GiB.
uInt checkedUInt(std::size_t size) {
    // A bare cast would wrap: with a 32-bit uInt, 4 GiB + 5 bytes would become 5 and zlib would
    // see only those. The code thrown here is chosen by this function, not returned by a zlib
    // call.
    if (size > std::numeric_limits<uInt>::max()) throw ZlibError::make(ZlibError::Case::failure, Z_BUF_ERROR);
    return static_cast<uInt>(size);
}

}  // namespace

std::size_t compressBound(std::size_t size) { return ::compressBound(static_cast<uLong>(size)); }

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, int level) {
    std::vector<std::uint8_t> output(compressBound(input.size()));
    // In and out: the room available before the call, the bytes written after it. The buffer has
    // the bound's size, so compress2 does not run out of room.
    uLongf size = output.size();
    const int code = ::compress2(output.data(), &size, input.data(), input.size(), level);
    if (code != Z_OK) throw ZlibError::make(ZlibError::Case::failure, code);
    output.resize(size);
    return output;
}

UncompressResult uncompress(std::span<const std::uint8_t> input, std::size_t outputSize) {
    UncompressResult result;
    result.output.resize(outputSize);
    // uncompress2 refuses a null destination even for zero bytes.
    std::uint8_t spare = 0;
    // Both counts go in as limits and come back as the bytes really written and read.
    uLongf produced = outputSize;
    uLong consumed = input.size();
    static const std::uint8_t empty = 0;
    result.code = ::uncompress2(outputSize == 0 ? &spare : result.output.data(), &produced,
                                input.empty() ? &empty : input.data(), &consumed);
    // With no output asked for, zlib was given the spare byte, so its count is set aside and the
    // resize below cannot grow `output`.
    result.produced = outputSize == 0 ? 0 : produced;
    result.consumed = consumed;
    result.output.resize(result.produced);
    return result;
}

std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> input, ZlibFormat format,
                                  int level) {
    z_stream stream{};
    int code = ::deflateInit2(&stream, level, Z_DEFLATED, windowBits(format), 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) throw ZlibError::make(ZlibError::Case::failure, code);
    // deflateBound needs the initialised stream, since the bound depends on its level and framing.
    // With this much room a single Z_FINISH call can end the stream, so there is no loop.
    std::vector<std::uint8_t> output(::deflateBound(&stream, input.size()) + 32);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = checkedUInt(input.size());
    stream.next_out = output.data();
    stream.avail_out = checkedUInt(output.size());
    code = ::deflate(&stream, Z_FINISH);
    const std::size_t size = stream.total_out;
    ::deflateEnd(&stream);
    if (code != Z_STREAM_END) throw ZlibError::make(ZlibError::Case::failure, code);
    output.resize(size);
    return output;
}

std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> input, ZlibFormat format,
                                  std::size_t maximumOutput, std::size_t* consumed) {
    z_stream stream{};
    int code = ::inflateInit2(&stream, windowBits(format));
    if (code != Z_OK) throw ZlibError::make(ZlibError::Case::failure, code);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = 0;
    std::size_t remainingInput = input.size();
    std::vector<std::uint8_t> output;
    std::uint8_t chunk[16384];
    for (;;) {
        // Refills only the count, in steps of at most 1 GiB because avail_in is a uInt. next_in
        // stays as it is: zlib has moved it forward and the input is contiguous. 2.5 GiB goes in
        // as 1, 1 and 0.5.
        if (stream.avail_in == 0 && remainingInput > 0) {
            const auto take = std::min<std::size_t>(remainingInput, 1u << 30);
            stream.avail_in = static_cast<uInt>(take);
            remainingInput -= take;
        }
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        code = ::inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        // Tested before the insert, so `output` never passes the bound. With a maximum of 20000, a
        // first full chunk (16384) is kept and a second one (32768 in all) throws; exactly 20000
        // bytes pass.
        if (output.size() + produced > maximumOutput) {
            ::inflateEnd(&stream);
            throw ZlibError::make(ZlibError::Case::outputTooLarge);
        }
        output.insert(output.end(), chunk, chunk + produced);
        if (code == Z_STREAM_END) break;
        // Z_BUF_ERROR means the call made no progress. With no input left that cannot change, so
        // the stream is cut short; empty input ends here in the first round.
        if (code == Z_BUF_ERROR && stream.avail_in == 0 && remainingInput == 0) {
            ::inflateEnd(&stream);
            throw ZlibError::make(ZlibError::Case::truncated);
        }
        if (code != Z_OK && code != Z_BUF_ERROR) {
            ::inflateEnd(&stream);
            throw ZlibError::make(ZlibError::Case::failure, code);
        }
    }
    // Leaves out what was never handed over and what zlib left unread: a 100-byte stream followed
    // by 20 other bytes gives 120 - 0 - 20 = 100.
    if (consumed != nullptr) *consumed = input.size() - remainingInput - stream.avail_in;
    ::inflateEnd(&stream);
    return output;
}

SingleInflateResult inflateOnce(std::span<const std::uint8_t> input, ZlibFormat format, std::size_t capacity) {
    z_stream stream{};
    const int code = ::inflateInit2(&stream, windowBits(format));
    if (code != Z_OK) throw ZlibError::make(ZlibError::Case::failure, code);
    SingleInflateResult result;
    result.output.resize(capacity);
    // zlib wants a valid pointer even for an empty buffer.
    std::uint8_t spare = 0;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = checkedUInt(input.size());
    stream.next_out = capacity == 0 ? &spare : result.output.data();
    stream.avail_out = checkedUInt(capacity);
    // Corrupt data, missing input and a full buffer all give false. For an expected 100 bytes and
    // a capacity of 101, a 150-byte content fills all 101 and does not end.
    result.streamEnded = ::inflate(&stream, Z_FINISH) == Z_STREAM_END;
    result.unconsumed = stream.avail_in;
    result.output.resize(capacity - stream.avail_out);
    ::inflateEnd(&stream);
    return result;
}

SingleDeflateResult deflateOnce(std::span<const std::uint8_t> input, ZlibFormat format, int level,
                                std::size_t capacity) {
    z_stream stream{};
    const int code = ::deflateInit2(&stream, level, Z_DEFLATED, windowBits(format), 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) throw ZlibError::make(ZlibError::Case::failure, code);
    SingleDeflateResult result;
    result.output.resize(capacity);
    std::uint8_t spare = 0;
    // An empty span may hold a null pointer; this gives zlib a real address, and avail_in of 0
    // keeps it from being read.
    static const std::uint8_t empty = 0;
    stream.next_in = const_cast<Bytef*>(input.empty() ? &empty : input.data());
    stream.avail_in = checkedUInt(input.size());
    stream.next_out = capacity == 0 ? &spare : result.output.data();
    stream.avail_out = checkedUInt(capacity);
    result.streamEnded = ::deflate(&stream, Z_FINISH) == Z_STREAM_END;
    // deflate counts input as read once it has buffered it, so this may be 0 although the output
    // was cut short. Only `streamEnded` tells whether the output is a whole stream.
    result.unconsumed = stream.avail_in;
    result.output.resize(capacity - stream.avail_out);
    ::deflateEnd(&stream);
    return result;
}

}  // namespace zlib
}  // namespace sorvanti

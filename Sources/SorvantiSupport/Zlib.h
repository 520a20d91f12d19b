#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "SorvantiSupport/Error.h"

// The one wrapper of zlib. Stateless functions, callable from any thread.
namespace sorvanti {

// failure: zlib returned this (negative) code; outputTooLarge: the inflated data would exceed
// the caller's bound; truncated: the stream ended before its end marker.
class ZlibError : public Error {
public:
    SORVANTI_ERROR_CASES(ZlibError, failure, outputTooLarge, truncated)
    static ZlibError make(Case errorCase, int code = 0);
    int code() const noexcept { return code_; }

private:
    int code_ = 0;
};

enum class ZlibFormat {
    zlib,  // RFC 1950
    gzip,  // RFC 1952
    raw,   // RFC 1951, no framing
};

namespace zlib {

// Upper bound of compress() output for `size` input bytes.
std::size_t compressBound(std::size_t size);

// One-call zlib-format compression (level 0-9, -1 default). Throws ZlibError::failure.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, int level = -1);

// Result of one-call decompression into a buffer of exactly `outputSize` bytes.
struct UncompressResult {
    int code = 0;                     // zlib's result code (0 on success)
    std::size_t produced = 0;         // output bytes written
    std::size_t consumed = 0;         // input bytes read
    std::vector<std::uint8_t> output; // `produced` bytes
};
// zlib-format only (uncompress2); never grows the buffer and never throws for bad data.
UncompressResult uncompress(std::span<const std::uint8_t> input, std::size_t outputSize);

// Streaming compression into a whole buffer in the given framing.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> input, ZlibFormat format,
                                  int level = -1);
// Inflates one complete stream. Throws `outputTooLarge` past `maximumOutput` bytes,
// `truncated` if the stream does not end, `failure` on corrupt data. Bytes after the stream's
// end are reported through `consumed` (when given), not as an error.
std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> input, ZlibFormat format,
                                  std::size_t maximumOutput, std::size_t* consumed = nullptr);

// Outcome of `inflateOnce`. Corrupt or truncated data is not an error: it shows as
// `streamEnded` false.
struct SingleInflateResult {
    bool streamEnded = false;          // the call reached the stream's end marker
    std::size_t unconsumed = 0;        // input bytes the call left unread
    std::vector<std::uint8_t> output;  // the bytes produced, at most `capacity`
};
// Exactly one inflate call with Z_FINISH over the whole input into one buffer of `capacity`
// bytes: no loop and no growth, so memory is bounded before any data is seen. A caller that
// must tell "exactly n bytes" from "more" passes n + 1. Throws `failure` only when the stream
// cannot be initialised.
SingleInflateResult inflateOnce(std::span<const std::uint8_t> input, ZlibFormat format, std::size_t capacity);

// Outcome of `deflateOnce`: an input that does not fit shows as `streamEnded` false.
struct SingleDeflateResult {
    bool streamEnded = false;          // the call wrote the stream's end
    std::size_t unconsumed = 0;        // input bytes the call left unread
    std::vector<std::uint8_t> output;  // the bytes produced, at most `capacity`
};
// Exactly one deflate call with Z_FINISH over the whole input into one buffer of `capacity`
// bytes (memory level 8, default strategy), so the output is bounded before any input is
// seen. Throws `failure` only when the stream cannot be initialised.
SingleDeflateResult deflateOnce(std::span<const std::uint8_t> input, ZlibFormat format, int level,
                                std::size_t capacity);

}  // namespace zlib
}  // namespace sorvanti

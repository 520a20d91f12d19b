#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The two byte codecs of journal maintenance: the zlib form that replaces an archived event body
// inside the journal (body codec 1), and bounded inflation, which restores such a body and
// unpacks the vault's gzip packet files. Stateless; any thread may call. Bytes travel as
// std::string, like every file and body of the launcher.
namespace sorvanti {

// Stored `body_codec` values.
inline constexpr std::int64_t plainBodyCodec = 0;
inline constexpr std::int64_t compressedBodyCodec = 1;

// The zlib stream (RFC 1950, level 1) of the whole body, made in one call. Failure
// "compress_failed".
std::string compressBody(std::string_view body);

// Inflates a complete zlib (or, with `gzip`, gzip) stream in one call into a buffer of
// `limit` + 1 bytes. Succeeds only when the stream ends, no input byte is left over and at most
// `limit` bytes came out; never returns partial output. Failure "inflate_init" or
// "compressed_integrity".
std::string inflateBounded(std::string_view compressed, std::size_t limit, bool gzip);

// The admission rule of compaction: a compressed form replaces a body only when it saves more
// than 48 bytes.
bool admitsCompressedBody(std::size_t bodyLength, std::size_t compressedLength);

}  // namespace sorvanti

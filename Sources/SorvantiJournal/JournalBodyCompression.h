#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Restores archived journal bodies (layout version 2, codec 1). The journal never compresses;
// only the maintenance writes archived bodies. Stateless; any thread may call.
namespace sorvanti::JournalBodyCompression {

// Inflates a zlib stream (RFC 1950) that must hold exactly `length` (1..8192) bytes and end
// with the input, whose SHA-256 must equal `sha256` (32 bytes); `receipt` must be 64 lower-case
// hexadecimal characters. Returns the plain body; every failure is JournalError(invalidDatabase).
std::vector<std::uint8_t> decode(std::span<const std::uint8_t> stored, std::int64_t length,
                                 std::span<const std::uint8_t> sha256, std::string_view receipt);

}  // namespace sorvanti::JournalBodyCompression

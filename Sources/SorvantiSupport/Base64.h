#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4). Pure functions, any
// thread.
namespace sorvanti::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Decodes only the canonical form `encode` produces: a length that is a multiple of four,
// padding present where due and only at the end, no white space or line breaks, no character
// outside the alphabet, and zero bits in the unused low bits of the last character. Anything
// else gives nullopt. "" decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace sorvanti::base64

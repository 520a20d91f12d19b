#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

// A 128-bit universally unique identifier held as its 16 bytes in text order. Compares by
// bytes, which is also the order of its canonical text. A plain value; any thread may use it.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Which letter case `parse` accepts for the hexadecimal digits.
    enum class LetterCase { any, requireLowercase, requireUppercase };

    // The nil UUID (all zero bytes).
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4, RFC 4122 variant) UUID from the cryptographic generator. Throws
    // RandomBytesError when the generator fails.
    static UUID random();

    // The UUID derived from a digest: its first 16 bytes with the version nibble set to 8 and
    // the RFC 4122 variant bits.
    static UUID derived(const Sha256Digest& digest);
    // The UUID derived from the SHA-256 of `domainBytes` (hashed exactly as given).
    static UUID derived(std::string_view domainBytes);

    // Strict parse of the canonical 36-character form 8-4-4-4-12 hexadecimal digits; no braces,
    // prefix, white space or other grouping. Returns nothing when the text is not exactly that
    // or a letter breaks the required case.
    static std::optional<UUID> parse(std::string_view text, LetterCase letterCase = LetterCase::any);

    // Canonical 36-character text, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uppercaseString() const;
    // Canonical 36-character text, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f".
    std::string lowercaseString() const;

    const Bytes& bytes() const noexcept { return bytes_; }

    friend constexpr bool operator==(const UUID&, const UUID&) = default;
    friend constexpr std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

}  // namespace sorvanti

template <>
struct std::hash<sorvanti::UUID> {
    std::size_t operator()(const sorvanti::UUID& uuid) const noexcept;
};

/*
 * Makes UUIDs from random bytes, a SHA-256 digest or text, and writes them back as text. Both
 * generated kinds pass through withVersionAndVariant, while parse keeps whatever version and
 * variant bits it reads. Parsing and formatting both put the high nibble first, so formatted text
 * parses back to the same bytes.
 */
#include "SorvantiSupport/Uuid.h"

#include <algorithm>

#include "SorvantiSupport/RandomBytes.h"

namespace sorvanti {

namespace {

constexpr std::size_t textLength = 36;

// Each dash follows a group of digits: 8, then 8 + 1 + 4 = 13, 18 and 23.
bool isDashPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

// The value of one hexadecimal digit allowed by the case rule, or -1.
int digitValue(char c, UUID::LetterCase letterCase) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f' && letterCase != UUID::LetterCase::requireUppercase) {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F' && letterCase != UUID::LetterCase::requireLowercase) {
        return c - 'A' + 10;
    }
    return -1;
}

// Overwrites six bits and keeps the rest: with version 4, 0xAB in byte 6 becomes 0x4B, and 0xFF in
// byte 8 becomes 0xBF.
UUID withVersionAndVariant(UUID::Bytes bytes, std::uint8_t version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::string format(const UUID::Bytes& bytes, const char* digits) {
    std::string text;
    text.reserve(textLength);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte indexes, not text positions: 4 bytes make the first 8 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

UUID UUID::random() {
    Bytes bytes{};
    fillRandomBytes(bytes);
    return withVersionAndVariant(bytes, 4);
}

UUID UUID::derived(const Sha256Digest& digest) {
    Bytes bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return withVersionAndVariant(bytes, 8);
}

UUID UUID::derived(std::string_view domainBytes) { return derived(Sha256::digest(domainBytes)); }

std::optional<UUID> UUID::parse(std::string_view text, LetterCase letterCase) {
    if (text.size() != textLength) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < textLength; ++i) {
        char c = text[i];
        if (isDashPosition(i)) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int value = digitValue(c, letterCase);
        if (value < 0) {
            return std::nullopt;
        }
        // The nibble count skips dashes, so two digits share a byte: "E6" first stores 0xE0, then
        // 0xE6.
        std::uint8_t& byte = bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    // 36 characters less 4 dashes leave 32 digits, so all 16 bytes have been written here.
    return UUID(bytes);
}

std::string UUID::uppercaseString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace sorvanti

std::size_t std::hash<sorvanti::UUID>::operator()(const sorvanti::UUID& uuid) const noexcept {
    // The bytes are already well mixed (random or digest-derived); fold them with FNV-1a.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint8_t byte : uuid.bytes()) {
        // The unsigned product wraps modulo 2 to the 64th, as the fold expects.
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 text rules shared by every component. Strings compare by bytes.
namespace sorvanti::text {

// Decodes the scalar at `offset` and advances past it; nullopt (offset unchanged) when the bytes
// there are not well-formed UTF-8 (Unicode Table 3-7).
std::optional<char32_t> decodeScalar(std::string_view bytes, std::size_t& offset);
// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// The bytes with each one that does not belong to a well-formed sequence written as U+FFFD
// instead; well-formed UTF-8 comes back unchanged.
std::string replacingInvalidUTF8(std::string_view bytes);

// Removes leading and trailing "white space and line breaks": Unicode category Z plus
// U+0009-U+000D and U+0085. Invalid UTF-8 is left as it is.
std::string_view trimmed(std::string_view text);
// True when nothing is left after trimming.
bool isBlank(std::string_view text);

// True when the scalar is a control character (category Cc), or also a format character
// (category Cf) when includeFormat is set. Both sets come from one static table (Unicode 15.0),
// not from the linked ICU, so the answer is the same on every machine.
bool isControlScalar(char32_t scalar, bool includeFormat = false);
// True when any scalar is isControlScalar(). Invalid UTF-8 counts as containing a control.
bool containsControl(std::string_view text, bool includeFormat = false);

// True when the two texts are canonically equivalent (equal after Unicode normalisation form
// C): "é" as one scalar equals "e" followed by the combining acute. Texts that are not valid
// UTF-8 are equal only byte for byte.
bool canonicallyEquivalent(std::string_view left, std::string_view right);

// ASCII letters A-Z become a-z; every other byte is kept.
std::string asciiLowercased(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters, ICU).
std::size_t characterCount(std::string_view text);
// The first `count` characters, never splitting a cluster.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace sorvanti::text

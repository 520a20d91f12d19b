/*
 * Checks, trims, cuts and compares UTF-8 text. Validation, replacement, trimming and the control
 * check walk the bytes through decodeScalar, which moves the offset only on success, so each loop
 * decides for itself what a bad byte means. Counting and cutting by character go through
 * forEachClusterEnd, which lends the text to a per-thread ICU iterator and detaches it afterwards.
 * Canonical comparison converts both texts to UTF-16 and normalises them with ICU.
 */
#include "SorvantiSupport/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sorvanti::text {

// The offset must be below bytes.size(), because the lead byte is read before any length check.
// For E2 82 AC the scalar grows from 0x2 to 0x82 to 0x20AC, and the offset moves by 3.
std::optional<char32_t> decodeScalar(std::string_view bytes, std::size_t& offset) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t remaining = bytes.size() - offset;
    const unsigned char lead = at(offset);
    if (lead < 0x80) {
        ++offset;
        return lead;
    }
    std::size_t length = 0;
    char32_t scalar = 0;
    // These bounds narrow the second byte only; later bytes take the full range 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;       // overlong
        if (lead == 0xED) high = 0x9F;      // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;       // overlong
        if (lead == 0xF4) high = 0x8F;      // above U+10FFFF
    } else {
        return std::nullopt;
    }
    if (remaining < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char byte = at(offset + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (byte < min || byte > max) return std::nullopt;
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    offset += length;
    return scalar;
}

namespace {

bool isTrimmable(char32_t scalar) {
    // Tabs, line breaks and U+0085 have category Cc, so the category test below would miss them.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// One character-break iterator per thread: creating one loads rules, and they are not shareable.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU character break iterator unavailable");
        return made;
    }();
    return *iterator;
}

// Calls `boundary(byteOffset)` for each cluster end until it returns false.
template <typename Visit>
void forEachClusterEnd(std::string_view text, Visit boundary) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU text unavailable");
    // The whole thread shares this iterator, so a visitor must not start another walk: that would
    // replace the text under this one.
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error("ICU text unavailable");
    }
    // first() rests at offset 0, which ends no cluster, so reporting starts with next(). Over
    // UTF-8 the positions are byte offsets and can cut the string directly.
    iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
        if (!boundary(static_cast<std::size_t>(end))) break;
    }
    // Detach the text before closing it so the cached iterator holds no dangling pointer.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    iterator.setText(empty, status);
    utext_close(utext);
    utext_close(empty);
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (!decodeScalar(bytes, offset)) return false;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t start = offset;
        if (decodeScalar(bytes, offset)) {
            result.append(bytes, start, offset - start);
        } else {
            result += "\xEF\xBF\xBD";
            // Skips a single byte, so valid text after a broken lead survives: E2 41 becomes
            // U+FFFD followed by "A".
            ++offset;
        }
    }
    return result;
}

// Returns a view into the input, which must outlive it. For " a b " first becomes 1 and last 4,
// giving "a b"; the inner space stays because last moves on at each kept unit.
std::string_view trimmed(std::string_view text) {
    std::size_t first = text.size();  // start of the first kept unit
    std::size_t last = 0;             // end of the last kept unit
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const std::optional<char32_t> scalar = decodeScalar(text, offset);
        if (!scalar) ++offset;  // an invalid byte is kept as it is
        if (!scalar || !isTrimmable(*scalar)) {
            // The text size serves as "nothing kept yet", since no unit can start there.
            if (first == text.size()) first = start;
            last = offset;
        }
    }
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last - first);
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

bool isControlScalar(char32_t scalar, bool includeFormat) {
    // Cc is fixed by the standard: C0, DEL and C1.
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    if (!includeFormat) return false;
    // Cf as of Unicode 15.0, held here rather than asked of the linked ICU, so that whether a
    // text is accepted does not change with the library version of the machine reading it.
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range format[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    // Both bounds count: U+200D lies in 200B to 200F, so the joiner used in emoji sequences is a
    // format character.
    return std::any_of(std::begin(format), std::end(format),
                       [&](const Range& range) { return scalar >= range.first && scalar <= range.last; });
}

bool containsControl(std::string_view text, bool includeFormat) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::optional<char32_t> scalar = decodeScalar(text, offset);
        if (!scalar || isControlScalar(*scalar, includeFormat)) return true;
    }
    return false;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t taken = 0;
    // The visitor records a boundary before it compares the count, so without this exit a count of
    // zero would still take the first cluster.
    if (count == 0) return {};
    forEachClusterEnd(text, [&](std::size_t boundary) {
        end = boundary;
        // Ends the walk at the wanted boundary. A text with fewer clusters runs to its end and is
        // returned whole.
        return ++taken < count;
    });
    return std::string(text.substr(0, end));
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Every byte of a multi-byte UTF-8 sequence has its high bit set, so none can match this
        // range.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool canonicallyEquivalent(std::string_view left, std::string_view right) {
    if (left == right) return true;
    // fromUTF8 replaces broken bytes with U+FFFD, which could make two different broken texts
    // compare equal.
    if (!isValidUTF8(left) || !isValidUTF8(right)) return false;
    // The StringPiece length below is an int32_t, and this is its largest value.
    constexpr std::size_t longest = 0x7fffffff;
    if (left.size() > longest || right.size() > longest) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const auto normalized = [&](std::string_view text) {
        return nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                              status);
    };
    const icu::UnicodeString a = normalized(left);
    const icu::UnicodeString b = normalized(right);
    // Both normalisations share one status, so a failure in either makes the answer false.
    return U_SUCCESS(status) && a == b;
}

}  // namespace sorvanti::text

/*
 * Checks the whole text against a small grammar by hand, then lets from_chars compute the value,
 * and settles out-of-range results from the text itself.
 */
#include "SorvantiSupport/DecimalText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace sorvanti::decimal {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parseNumber(std::string_view text) {
    std::size_t i = 0;
    std::size_t mantissaDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++mantissaDigits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++mantissaDigits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "e5"
    // stop here.
    if (mantissaDigits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
        // An exponent mark needs at least one digit after its optional sign: "1e" and "1e+" are
        // refused.
        if (exponentDigits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    // from_chars is locale independent; the grammar above already excludes what it would add.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value,
                                        std::chars_format::general);
    if (result.ptr != text.data() + text.size()) return std::nullopt;
    // from_chars leaves value untouched here and does not say which way the range was missed, so
    // the text decides: "1e-400" gives 0.0, "1e400" gives nullopt.
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is not a finite number.
        bool allZero = true;
        // Only the mantissa is scanned, because a zero mantissa is zero whatever its exponent.
        for (char c : text.substr(0, text.find_first_of("eE"))) {
            if (isDigit(c) && c != '0') allZero = false;
        }
        if (allZero) return 0.0;
        const auto exponentAt = text.find_first_of("eE");
        if (exponentAt != std::string_view::npos && text.substr(exponentAt + 1).starts_with('-')) return 0.0;
        return std::nullopt;
    }
    if (result.ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace sorvanti::decimal

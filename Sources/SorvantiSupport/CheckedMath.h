#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

// Checked integer arithmetic: an overflow gives nullopt instead of trapping or wrapping.
namespace sorvanti::checked {

template <typename T>
std::optional<T> add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <typename T>
std::optional<T> subtract(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <typename T>
std::optional<T> multiply(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Saturating forms for counters that must never wrap.
template <typename T>
T saturatingAdd(T a, T b) {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return (b > 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <typename T>
void saturatingIncrement(T& counter) {
    counter = saturatingAdd<T>(counter, T{1});
}

// A double becomes an integer only when it is finite, integral or truncatable as asked, and in
// range. `exact` demands an integral value.
template <typename I>
std::optional<I> toInteger(double value, bool exact = true) {
    static_assert(std::is_integral_v<I>);
    if (!std::isfinite(value)) return std::nullopt;
    double t = std::trunc(value);
    if (exact && t != value) return std::nullopt;
    // The range test works on doubles: max() itself may not be representable, so compare with
    // the first power of two beyond the range.
    constexpr double upper = std::is_signed_v<I> ? -static_cast<double>(std::numeric_limits<I>::min())
                                                 : 2.0 * (static_cast<double>(std::numeric_limits<I>::max() / 2 + 1));
    constexpr double lower = static_cast<double>(std::numeric_limits<I>::min());
    if (t < lower || t >= upper) return std::nullopt;
    return static_cast<I>(t);
}

// Ceiling of a non-negative finite double into int64, if it fits.
inline std::optional<std::int64_t> ceilToInt64(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return toInteger<std::int64_t>(std::ceil(value));
}

}  // namespace sorvanti::checked

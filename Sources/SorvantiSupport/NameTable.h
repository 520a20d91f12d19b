#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

// Fixed tables that pair each case of an enumeration with its stored name, read both ways.
namespace sorvanti::names {

template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// The name of `value`; empty when the table lacks it.
template <typename E, std::size_t N>
constexpr std::string_view nameOf(const Table<E, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    return {};
}

// The case named exactly `text`; none for any other text.
template <typename E, std::size_t N>
constexpr std::optional<E> valueOf(const Table<E, N>& table, std::string_view text) {
    for (const auto& [v, name] : table) {
        if (name == text) return v;
    }
    return std::nullopt;
}

// Names listed in the order of the enumeration's cases (case i has names[i]).
template <std::size_t N>
using OrderedNames = std::array<std::string_view, N>;

// The case whose name is exactly `text`, by position; none for any other text.
template <typename E, std::size_t N>
constexpr std::optional<E> caseNamed(const OrderedNames<N>& names, std::string_view text) {
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == text) return static_cast<E>(index);
    }
    return std::nullopt;
}

}  // namespace sorvanti::names

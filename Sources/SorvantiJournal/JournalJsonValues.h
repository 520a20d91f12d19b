#pragma once

#include <optional>
#include <string_view>

#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

// Typed readers for the values the journal's JSON documents share. Pure; any thread.
namespace sorvanti {

// A UUID text in either letter case; JsonError wrongType (with the value's path) otherwise.
inline UUID uuidValue(const JsonValueReader& value) {
    const auto parsed = UUID::parse(value.string());
    if (!parsed) throw JsonError(JsonError::Case::wrongType, value.path());
    return *parsed;
}

inline UUID uuidValue(const JsonObjectReader& object, std::string_view key) { return uuidValue(object.value(key)); }

// The case whose text form the value is; JsonError wrongType for any other text.
template <typename Enum>
Enum enumValue(const JsonValueReader& value, std::optional<Enum> (*fromText)(std::string_view)) {
    const auto parsed = fromText(value.string());
    if (!parsed) throw JsonError(JsonError::Case::wrongType, value.path());
    return *parsed;
}

}  // namespace sorvanti

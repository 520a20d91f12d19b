#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Json.h"

// The JSON form of a journal event body, used by JournalEvent, and the readers of UUID and
// enumeration texts shared by the journal's JSON documents.
namespace sorvanti {

// The member `key` as a UUID text (any letter case); wrongType with its path otherwise.
UUID journalUUIDValue(const JsonObjectReader& object, std::string_view key);

// The value as the case named by its text; wrongType with its path for any other text.
template <typename Enum>
Enum journalEnumValue(const JsonValueReader& value, std::optional<Enum> (*fromText)(std::string_view)) {
    const auto parsed = fromText(value.string());
    if (!parsed) throw JsonError(JsonError::Case::wrongType, value.path());
    return *parsed;
}

// Compact JSON, keys sorted by their bytes, absent fields left out. No validation; texts must
// be UTF-8 (JsonError otherwise).
std::vector<std::uint8_t> journalBodyJson(const JournalEvent& event);
// Throws JsonError when the bytes are not an event body.
JournalEvent journalEventFromBodyJson(std::span<const std::uint8_t> body);

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiJournal/JournalJsonValues.h"
#include "SorvantiSupport/Json.h"

// The JSON form of a journal event body, used by JournalEvent.
namespace sorvanti {

// Compact JSON, keys sorted by their bytes, absent fields left out. No validation; texts must
// be UTF-8 (JsonError otherwise).
std::vector<std::uint8_t> journalBodyJson(const JournalEvent& event);
// Throws JsonError when the bytes are not an event body.
JournalEvent journalEventFromBodyJson(std::span<const std::uint8_t> body);

}  // namespace sorvanti

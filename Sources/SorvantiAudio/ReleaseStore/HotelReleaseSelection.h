#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The installed selection: which published release the hotel plays, and the one before it.
// Also the token by which the system names the release that is playing; compared field by field.
// Stored as "current.json" of a release store; the store checks the values it reads.
struct HotelReleaseSelection {
    std::int64_t schemaVersion = 1;
    std::string hotelID{};
    std::int64_t generation = 0;
    std::string currentReleaseID{};
    std::optional<std::string> previousReleaseID{};

    bool operator==(const HotelReleaseSelection&) const = default;

    // The JSON object; "previousReleaseID" left out when there is none.
    JsonValue toJson() const;
    // Compact, keys sorted, slashes raw: the bytes of "current.json".
    std::string encoded() const;
    // Requires every key but "previousReleaseID" (absent or null: none) with its JSON type and
    // ignores others. Throws JsonError; values are not checked here.
    static HotelReleaseSelection decode(std::string_view bytes);
    // The same for an object inside another document.
    static HotelReleaseSelection fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti

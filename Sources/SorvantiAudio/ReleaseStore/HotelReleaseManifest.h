#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The "manifest.json" of a published release: its programme and, in ascending order of
// sourceSHA256, the manifest of every asset its playlists use. The release ID is the SHA-256 of
// the stored bytes. A plain value compared field by field; rules are checked by the store.
struct HotelReleaseManifest {
    static constexpr std::int64_t maximumBytes = 16777216;
    // The programme definition alone, encoded as in the manifest.
    static constexpr std::int64_t maximumProgramBytes = 1048576;

    std::int64_t schemaVersion = 1;
    LocalHotelProgramDefinition program;
    std::vector<AssetManifest> assets{};

    friend bool operator==(const HotelReleaseManifest&, const HotelReleaseManifest&) = default;

    // {"assets": [...], "program": {...}, "schemaVersion": 1}. Throws JsonError nonFinite for a
    // non-finite number.
    JsonValue toJson() const;
    // The canonical bytes: compact, keys sorted at every level, slashes raw. Throws as toJson,
    // and JsonError invalidUTF8 for a text that is not UTF-8.
    std::string encoded() const;
    // Requires the three keys with their JSON types (keys of the record inside them likewise)
    // and ignores others. Throws JsonError, and ScheduleError for a schedule that is not one.
    static HotelReleaseManifest decode(std::string_view bytes);
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvanti {

// The installed selection: which published release the hotel plays, and the one before it.
// Also the token by which the system names the release that is playing; compared field by field.
struct HotelReleaseSelection {
    std::int64_t schemaVersion = 1;
    std::string hotelID;
    std::int64_t generation = 0;
    std::string currentReleaseID;
    std::optional<std::string> previousReleaseID;

    bool operator==(const HotelReleaseSelection&) const = default;
};

}  // namespace sorvanti

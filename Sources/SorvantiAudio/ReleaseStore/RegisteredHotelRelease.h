#pragma once

#include <cstdint>
#include <string>

namespace sorvanti {

// The result of registering a release.
struct RegisteredHotelRelease {
    std::string releaseID;
    // True when the release was already published and nothing was copied.
    bool reused = false;
    std::int64_t assetCount = 0;

    bool operator==(const RegisteredHotelRelease&) const = default;
};

}  // namespace sorvanti

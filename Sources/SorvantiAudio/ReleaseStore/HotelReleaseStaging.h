#pragma once

#include <cstdint>
#include <filesystem>

namespace sorvanti {

// One operation's working directory "staging/<UPPER-CASE UUID>/" of a release store, removed
// with everything in it when the object goes, whatever the outcome (a failing removal is
// ignored). A directory renamed away (a publication) is simply gone by then. Used by the store's
// writing operations on their own thread.
class HotelReleaseStaging {
public:
    // Lists `stagingRoot` and creates a fresh directory in it. Throws HotelReleaseError
    // limitExceeded when it already holds `maximumEntries` entries or more (leftovers of
    // crashes included), storage(errno) when mkdir fails, and what listing throws.
    HotelReleaseStaging(const std::filesystem::path& stagingRoot, std::int64_t maximumEntries);
    ~HotelReleaseStaging();
    HotelReleaseStaging(const HotelReleaseStaging&) = delete;
    HotelReleaseStaging& operator=(const HotelReleaseStaging&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace sorvanti

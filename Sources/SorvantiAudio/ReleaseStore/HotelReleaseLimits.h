#pragma once

#include <cstdint>

namespace sorvanti {

// The bounds one release store enforces. A value in hand is always within its ranges: the
// constructor refuses anything else. Plain value; any thread.
class HotelReleaseLimits {
public:
    static constexpr std::int64_t largestReleaseBytes = std::int64_t{1} << 40;
    static constexpr std::int64_t largestCount = 1024;
    static constexpr std::int64_t largestReserveFreeBytes = (std::int64_t{1} << 61) - 1;

    // Named fields, so that four integers cannot be swapped by position.
    struct Values {
        // Release manifest plus, per asset, its source, PCM and manifest bytes: 1 ... 2^40.
        std::int64_t maximumReleaseBytes;
        // Published releases: 1 ... 1024.
        std::int64_t maximumReleases;
        // Entries of "staging/", leftovers of crashed operations included: 1 ... 1024.
        std::int64_t maximumStagingEntries;
        // Free bytes every write must leave on the file system: 0 ... 2^61 - 1.
        std::int64_t reserveFreeBytes;
    };

    // Throws HotelReleaseError::invalidLimits when a field is outside its range.
    explicit HotelReleaseLimits(const Values& values);

    // What the player and the asset tool use: 64 GiB per release, 32 releases, 32 staging
    // entries, 1 GiB reserve.
    static HotelReleaseLimits standard();

    std::int64_t maximumReleaseBytes() const { return values_.maximumReleaseBytes; }
    std::int64_t maximumReleases() const { return values_.maximumReleases; }
    std::int64_t maximumStagingEntries() const { return values_.maximumStagingEntries; }
    std::int64_t reserveFreeBytes() const { return values_.reserveFreeBytes; }

private:
    Values values_;
};

// How much memory a release prepared for playing may need, as the metadata estimate of its
// verification. Plain value; any thread.
class HotelReleasePreparationLimits {
public:
    static constexpr std::int64_t smallestMetadataBytes = 8192;
    static constexpr std::int64_t largestMetadataBytes = 33554432;

    // Throws HotelReleaseError::invalidLimits outside 8192 ... 33554432.
    explicit HotelReleasePreparationLimits(std::int64_t maximumMetadataBytes);

    std::int64_t maximumMetadataBytes() const { return maximumMetadataBytes_; }

private:
    std::int64_t maximumMetadataBytes_;
};

}  // namespace sorvanti

/*
 * Checks store and preparation limits once, on construction, so that code holding such a value
 * need not test the ranges again.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"

#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"

namespace sorvanti {
namespace {

// Both ends are included.
bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

}  // namespace

HotelReleaseLimits::HotelReleaseLimits(const Values& values) : values_(values) {
    // The reserve alone may be zero; the other three must be at least 1.
    if (!within(values.maximumReleaseBytes, 1, largestReleaseBytes) ||
        !within(values.maximumReleases, 1, largestCount) || !within(values.maximumStagingEntries, 1, largestCount) ||
        !within(values.reserveFreeBytes, 0, largestReserveFreeBytes)) {
        throw HotelReleaseError(HotelReleaseError::Case::invalidLimits);
    }
}

HotelReleaseLimits HotelReleaseLimits::standard() {
    // The shift needs the 64-bit operand: 64 << 30 is 68719476736, too large for a 32-bit int.
    return HotelReleaseLimits({.maximumReleaseBytes = std::int64_t{64} << 30,
                               .maximumReleases = 32,
                               .maximumStagingEntries = 32,
                               .reserveFreeBytes = std::int64_t{1} << 30});
}

HotelReleasePreparationLimits::HotelReleasePreparationLimits(std::int64_t maximumMetadataBytes)
    : maximumMetadataBytes_(maximumMetadataBytes) {
    if (!within(maximumMetadataBytes, smallestMetadataBytes, largestMetadataBytes)) {
        throw HotelReleaseError(HotelReleaseError::Case::invalidLimits);
    }
}

}  // namespace sorvanti

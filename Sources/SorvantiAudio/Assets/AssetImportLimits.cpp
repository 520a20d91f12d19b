/*
 * Stores the three bounds of an import and then range-checks them, so that a finished object holds
 * only values in range.
 */
#include "SorvantiAudio/Assets/AssetImportLimits.h"

#include "SorvantiAudio/Assets/AssetImportError.h"

namespace sorvanti {

AssetImportLimits::AssetImportLimits(std::int64_t maximumSourceBytes, std::int64_t maximumOutputFrames,
                                     std::int64_t freeSpaceReserveBytes)
    : maximumSourceBytes_(maximumSourceBytes),
      maximumOutputFrames_(maximumOutputFrames),
      freeSpaceReserveBytes_(freeSpaceReserveBytes) {
    // A source or output limit of 0 is refused, while a reserve of 0 is accepted.
    if (maximumSourceBytes < 1 || maximumSourceBytes > largestSourceBytes || maximumOutputFrames < 1 ||
        maximumOutputFrames > largestOutputFrames || freeSpaceReserveBytes < 0 ||
        freeSpaceReserveBytes > largestReserveBytes) {
        throw AssetImportError(AssetImportError::Case::invalidLimits);
    }
}

}  // namespace sorvanti

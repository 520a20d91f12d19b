#pragma once

#include <cstdint>

namespace sorvanti {

// The bounds of one import. Valid by construction.
class AssetImportLimits {
public:
    static constexpr std::int64_t largestSourceBytes = std::int64_t{1} << 40;
    // One day at 48 kHz.
    static constexpr std::int64_t largestOutputFrames = 4147200000;
    static constexpr std::int64_t largestReserveBytes = std::int64_t{1} << 40;

    // Throws AssetImportError::invalidLimits unless maximumSourceBytes is in [1, 2^40],
    // maximumOutputFrames in [1, 4147200000] and freeSpaceReserveBytes in [0, 2^40].
    AssetImportLimits(std::int64_t maximumSourceBytes, std::int64_t maximumOutputFrames,
                      std::int64_t freeSpaceReserveBytes);

    // Largest source accepted, in bytes.
    std::int64_t maximumSourceBytes() const noexcept { return maximumSourceBytes_; }
    // Largest output accepted, in 48 kHz frames.
    std::int64_t maximumOutputFrames() const noexcept { return maximumOutputFrames_; }
    // Free space that must remain on the store's volume beyond what the import writes.
    std::int64_t freeSpaceReserveBytes() const noexcept { return freeSpaceReserveBytes_; }

    friend bool operator==(const AssetImportLimits&, const AssetImportLimits&) = default;

private:
    std::int64_t maximumSourceBytes_;
    std::int64_t maximumOutputFrames_;
    std::int64_t freeSpaceReserveBytes_;
};

}  // namespace sorvanti

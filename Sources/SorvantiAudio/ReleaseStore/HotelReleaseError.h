#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The error of the release store and of every release package reader. Three cases carry a
// value: storage (the errno of a failed system call), publicationUncertain (the release ID) and
// activationUncertain (the selection being installed). Use the make... factories for those, so
// that the typed value and the payload text agree; equality compares case and payload text,
// which holds every field of the value.
class HotelReleaseError : public Error {
    SORVANTI_ERROR_CASES(HotelReleaseError, storage, publicationUncertain, activationUncertain, invalidLimits,
                         invalidIdentity, wrongHotel, unsafePath, foreignStore, alreadyOpen, closed,
                         invalidManifest, corruptRelease, invalidSelection, staleSelection, noPreviousRelease,
                         limitExceeded, insufficientSpace)

public:
    static HotelReleaseError makeStorage(std::int32_t errorNumber);
    static HotelReleaseError makePublicationUncertain(std::string releaseID);
    static HotelReleaseError makeActivationUncertain(HotelReleaseSelection selection);

    // The errno of storage; 0 for other cases.
    std::int32_t errorNumber() const noexcept { return errorNumber_; }
    // The release ID of publicationUncertain; empty for other cases.
    const std::string& releaseID() const noexcept { return releaseID_; }
    // The selection of activationUncertain; none for other cases.
    const std::optional<HotelReleaseSelection>& selection() const noexcept { return selection_; }

private:
    std::int32_t errorNumber_ = 0;
    std::string releaseID_;
    std::optional<HotelReleaseSelection> selection_;
};

}  // namespace sorvanti

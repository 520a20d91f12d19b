#pragma once

#include <optional>

#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"

namespace sorvanti {

// What the release update bridge tells a playback target about the release store: which
// selection the store holds, and a release prepared for that selection. Implemented by
// reference-type targets (the release plan controller, the calendar player); every operation
// runs on the owner's thread.
class HotelReleaseUpdateTarget {
public:
    virtual ~HotelReleaseUpdateTarget() = default;

    // The selection the target plays or has accepted last; none when it plays no release.
    virtual std::optional<HotelReleaseSelection> targetReleaseSelection() const = 0;
    // The store selection the target was last told about; none when it tracks no store.
    virtual std::optional<HotelReleaseSelection> observedReleaseSelection() const = 0;
    // The store holds `selection` now. Throws the target's refusal.
    virtual void observeReleaseSelection(const HotelReleaseSelection& selection) = 0;
    // A release prepared for the observed selection. Throws the target's refusal; a refusal of
    // type HotelReleasePlanFailure or HotelReleaseHandoffError is the bridge's to record as its
    // needs-attention failure.
    virtual void offerPreparedRelease(const SelectedHotelRelease& release) = 0;
};

}  // namespace sorvanti

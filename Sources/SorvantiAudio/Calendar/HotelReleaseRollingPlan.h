#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// The failures of the release plan components (rolling plan, plan limits, plan controller).
class HotelReleasePlanFailure : public Error {
    SORVANTI_ERROR_CASES(HotelReleasePlanFailure, invalidLimits, retentionLimit, closed, unknownContent)
};

// How far a continuous release plan reaches and when it is renewed: a plan submitted at frame F
// covers [F, F + horizonFrames) and is due again once production reaches the installed end
// minus refreshLeadFrames. A value in hand is always valid (the constructor refuses anything
// else); plain value, any thread. Build operations copy it onto the producer's queue, so
// `horizon(at:)` depends on its arguments alone.
class HotelReleaseRollingPlan {
public:
    // One day at 48000 Hz.
    static constexpr std::int64_t largestHorizonFrames = 4147200000;
    static constexpr std::int64_t sampleRate = 48000;

    // Named fields, so that the two frame counts cannot be swapped by position.
    struct Values {
        // 2 ... 4147200000.
        std::int64_t horizonFrames;
        // 1 ... horizonFrames - 1.
        std::int64_t refreshLeadFrames;
    };

    // Throws HotelReleasePlanFailure::invalidLimits outside the ranges above.
    explicit HotelReleaseRollingPlan(const Values& values);

    std::int64_t horizonFrames() const { return values_.horizonFrames; }
    std::int64_t refreshLeadFrames() const { return values_.refreshLeadFrames; }

    // [frame, frame + horizonFrames) at 48000 Hz. Throws PlaybackPlanningError::invalidHorizon
    // for a negative frame and BufferWindowError::positionLimitReached when the end does not
    // fit a signed 64-bit frame; never clamps.
    PlaybackPlanningHorizon horizon(std::int64_t frame) const;

    friend bool operator==(const HotelReleaseRollingPlan& a, const HotelReleaseRollingPlan& b) {
        return a.values_.horizonFrames == b.values_.horizonFrames &&
               a.values_.refreshLeadFrames == b.values_.refreshLeadFrames;
    }

private:
    Values values_;
};

// How far production has eaten into the installed plan horizon. Raw values equal the case names.
enum class HotelReleasePlanningCoverage { finite, unplanned, current, renewalDue, overdue };

std::string_view rawValue(HotelReleasePlanningCoverage coverage);
// The case whose raw value is exactly `text` (letter case included); none for any other text.
std::optional<HotelReleasePlanningCoverage> hotelReleasePlanningCoverage(std::string_view text);

// The coverage verdict from its inputs, in this order: a finite extent is `finite`; a
// transport snapshot of another generation or output than the adopted one, no installed
// horizon, or producer statistics that are missing or of another generation are `unplanned`;
// then with T the installed through frame and P the produced frames: P >= T `overdue`,
// P >= T - refreshLeadFrames `renewalDue`, else `current`. Pure.
HotelReleasePlanningCoverage judgePlanningCoverage(const PlaybackExtent& extent,
                                                   const HotelReleasePlanTransportSnapshot& snapshot,
                                                   std::uint64_t generation, const HotelReleasePlanOutput& output,
                                                   const std::optional<PlaybackPlanningHorizon>& installed,
                                                   std::int64_t refreshLeadFrames);

}  // namespace sorvanti

// Hashes the raw text, so that equal cases hash alike wherever the text is the key.
template <>
struct std::hash<sorvanti::HotelReleasePlanningCoverage> {
    std::size_t operator()(sorvanti::HotelReleasePlanningCoverage coverage) const noexcept {
        return std::hash<std::string_view>{}(sorvanti::rawValue(coverage));
    }
};

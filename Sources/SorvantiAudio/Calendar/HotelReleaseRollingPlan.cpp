/*
 * Computes how far a continuous plan reaches and judges how much of the installed reach production
 * has used up. The constructor fixes a horizon and a lead, horizon turns a frame into a range, and
 * the coverage verdict compares produced frames with the end of such a range.
 */
#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"

#include <limits>

#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

// Must keep the order of the enum, whose values index this table.
constexpr names::OrderedNames<5> coverageNames{"finite", "unplanned", "current", "renewalDue", "overdue"};

}  // namespace

HotelReleaseRollingPlan::HotelReleaseRollingPlan(const Values& values) : values_(values) {
    // The lead is at least 1 and stays below the horizon, which is why the smallest horizon is 2.
    // A horizon of 2 with a lead of 1 passes; a lead of 2 is refused.
    if (values.horizonFrames < 2 || values.horizonFrames > largestHorizonFrames || values.refreshLeadFrames < 1 ||
        values.refreshLeadFrames >= values.horizonFrames) {
        throw HotelReleasePlanFailure(HotelReleasePlanFailure::Case::invalidLimits);
    }
}

PlaybackPlanningHorizon HotelReleaseRollingPlan::horizon(std::int64_t frame) const {
    if (frame < 0) throw PlaybackPlanningError(PlaybackPlanningError::Case::invalidHorizon);
    // Subtracts from the maximum because adding to the frame first could overflow. A frame whose
    // end lands exactly on the maximum is still accepted.
    if (frame > std::numeric_limits<std::int64_t>::max() - values_.horizonFrames) {
        throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    }
    return PlaybackPlanningHorizon(frame, frame + values_.horizonFrames, sampleRate);
}

std::string_view rawValue(HotelReleasePlanningCoverage coverage) {
    return coverageNames[static_cast<std::size_t>(coverage)];
}

std::optional<HotelReleasePlanningCoverage> hotelReleasePlanningCoverage(std::string_view text) {
    return names::caseNamed<HotelReleasePlanningCoverage>(coverageNames, text);
}

HotelReleasePlanningCoverage judgePlanningCoverage(const PlaybackExtent& extent,
                                                   const HotelReleasePlanTransportSnapshot& snapshot,
                                                   std::uint64_t generation, const HotelReleasePlanOutput& output,
                                                   const std::optional<PlaybackPlanningHorizon>& installed,
                                                   std::int64_t refreshLeadFrames) {
    using Coverage = HotelReleasePlanningCoverage;
    if (extent.isFinite()) return Coverage::finite;
    // The missing source is tested before its generation is read, so the dereference is never
    // reached without statistics.
    if (snapshot.generation != generation || snapshot.output != output || !installed || !snapshot.source ||
        snapshot.source->generation != generation) {
        return Coverage::unplanned;
    }
    const std::int64_t through = installed->throughFrame;
    const std::int64_t produced = snapshot.source->producedFrames;
    // Tested before the renewal check, which an overdue plan would also meet. With an end of
    // 480000 and a lead of 48000, 431999 produced frames are current, 432000 are due for renewal
    // and 480000 are overdue.
    if (produced >= through) return Coverage::overdue;
    // A valid horizon's through frame is above 0 and the lead below the horizon: no overflow.
    if (produced >= through - refreshLeadFrames) return Coverage::renewalDue;
    return Coverage::current;
}

}  // namespace sorvanti

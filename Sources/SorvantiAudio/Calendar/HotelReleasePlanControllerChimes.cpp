// Reserved chimes of the release plan controller: admission, state, withdrawal and the chime part
// of plan builds.

#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"

#include <algorithm>

namespace sorvanti {
namespace {

void require(bool condition) {
    if (!condition) throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::invalidReservation);
}

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// The first frame after the chime, for values already checked to be in range (no overflow).
std::int64_t endOf(const ReservedChimePlan& plan) {
    return plan.frame + plan.fadeOutFrames + plan.clipFrames + plan.resumeFadeInFrames;
}

}  // namespace

// Every check runs before the list is touched, so a refused chime leaves chimes_ as it was.
// Besides the failure thrown by require, errors from the frame mapping or the horizon pass through
// to the caller.
void HotelReleasePlanController::acceptReservedChime(const ReservedChimePlan& plan) {
    requireOpen();
    const HotelReleasePlanTransportSnapshot snapshot = transport_->releasePlanSnapshot();
    // The transport and its producer count generations separately, so both must match the adopted
    // one before producedFrames can be relied on below.
    require(snapshot.source && snapshot.generation == generation_ && snapshot.source->generation == generation_ &&
            snapshot.output == output_);
    require(plan.generation == generation_ && !needsClear_ && mapping_ && lastObservation_ &&
            mapping_->anchor().outputEpoch() == plan.epoch &&
            plan.hotelID == retained_->newest().selection.hotelID);
    require(chimes_.size() < maximumReservedChimes);
    const std::int64_t produced = snapshot.source->producedFrames;
    require(plan.frame >= produced && plan.frame < chimeFrameLimit &&
            within(plan.fadeOutFrames, 0, maximumChimeFadeFrames) &&
            within(plan.resumeFadeInFrames, 0, maximumChimeFadeFrames) &&
            within(plan.clipFrames, 1, maximumChimeClipFrames));
    // Summed only after the range checks, since endOf adds its four fields without guarding
    // against overflow.
    const std::int64_t end = endOf(plan);
    for (const ChimeEntry& entry : chimes_) {
        require(entry.plan.requestID != plan.requestID);
        // Ranges are half-open, so chimes may touch but not overlap. With an entry covering 1000
        // to 1600, a chime starting at 1600 passes, while one covering 1500 to 2000 gives 1500
        // against 1600 and is refused.
        require(std::max(entry.plan.frame, plan.frame) >= std::min(endOf(entry.plan), end));
    }
    const std::int64_t expected = mapping_->frame(plan.startsAt, produced, *lastObservation_);
    // The start time marks the first clip frame, not the start of the fade. A chime at frame 1000
    // with a 200 frame fade-out must map to exactly 1200.
    require(expected == plan.frame + plan.fadeOutFrames);
    const PlaybackExtent extent = transport_->extent();
    const std::optional<std::int64_t> finiteEnd = extent.endFrame();
    const std::int64_t limit = finiteEnd ? *finiteEnd : rollingPlan_.horizon(produced).throughFrame;
    require(end <= limit);
    chimes_.push_back(ChimeEntry{.plan = plan, .state = ReservedChimePlanState::pending});
    invalidate(false);
}

std::optional<ReservedChimePlanState> HotelReleasePlanController::reservedChimeState(const UUID& requestID) const {
    for (const ChimeEntry& entry : chimes_) {
        if (entry.plan.requestID == requestID) return entry.state;
    }
    return std::nullopt;
}

void HotelReleasePlanController::withdrawReservedChimes() {
    const bool live = std::any_of(chimes_.begin(), chimes_.end(), [](const ChimeEntry& entry) {
        return entry.state != ReservedChimePlanState::withdrawn;
    });
    // An empty list, or one holding only withdrawn entries, invalidates nothing.
    if (live) invalidate(true);
}

void appendReservedChimeCommands(std::vector<PCMPlaybackCommand>& commands,
                                 const std::vector<std::pair<ReservedChimePlan, bool>>& chimes,
                                 std::int64_t firstUnpreparedFrame) {
    for (const auto& [plan, installed] : chimes) {
        // With 5000 as the first unprepared frame, a chime at 5000 is appended. One at 4999 is
        // skipped if installed and throws otherwise; commands appended before the throw stay in
        // the vector.
        if (plan.frame >= firstUnpreparedFrame) {
            commands.push_back(plan.command());
        } else if (!installed) {
            // A chime admitted but never installed whose start is already rendered cannot be
            // played as reserved.
            throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::missedBoundary);
        }
    }
}

}  // namespace sorvanti

/*
 * Ties planned audio to a wall time and frame chosen in advance, and converts both ways between
 * the two. Each start holds its current position and a reference position that projections copy
 * unchanged. Both conversions count whole seconds from that reference and add only the rest as a
 * fraction, so a chain of projections gives the same times as a single one.
 */
#include "SorvantiCore/PlaybackPlannedStart.h"

#include <cmath>

#include "SorvantiCore/PlaybackFrameTime.h"

namespace sorvanti {

namespace {

using C = PlaybackClockError::Case;

PlaybackExtent oneDayExtent(std::int64_t sampleRate) {
    // This runs before the delegated constructor's own checks, so the rate must be tested here to
    // keep the multiplication below within range.
    if (!isPlaybackSampleRate(sampleRate)) throw PlaybackClockError(C::invalidObservation);
    return PlaybackExtent::finite(sampleRate * playbackPlanningDaySeconds);
}

// B may lie up to one second before the wall time, hence a day and a second.
constexpr double projectionReach = static_cast<double>(playbackPlanningDaySeconds) + 1;

}  // namespace

PlaybackPlannedStart::PlaybackPlannedStart(WallInstant wallTime, std::int64_t frame, std::int64_t sampleRate,
                                           PlaybackExtent extent)
    : wallTime_(wallTime), frame_(frame), sampleRate_(sampleRate), extent_(extent), referenceWallTime_(wallTime),
      referenceFrame_(frame) {
    // The continuous case is tested first because its end frame is absent and must not be
    // dereferenced.
    const bool extentOK = extent.isContinuous() || (*extent.endFrame() > 0 && frame < *extent.endFrame());
    if (!std::isfinite(wallTime) || !isPlaybackSampleRate(sampleRate) || frame < 0 || !extentOK) {
        throw PlaybackClockError(C::invalidObservation);
    }
}

PlaybackPlannedStart::PlaybackPlannedStart(WallInstant wallTime, std::int64_t frame, std::int64_t sampleRate)
    : PlaybackPlannedStart(wallTime, frame, sampleRate, oneDayExtent(sampleRate)) {}

PlaybackPlannedStart PlaybackPlannedStart::projected(std::int64_t toFrame) const {
    if (!extent_.isContinuous() || toFrame < frame_) throw PlaybackClockError(C::invalidObservation);
    PlaybackPlannedStart result = *this;
    const std::int64_t distance = toFrame - referenceFrame_;
    const std::int64_t wholeSeconds = distance / sampleRate_;
    const std::int64_t remainder = distance % sampleRate_;
    result.frame_ = toFrame;
    // With the reference at frame 0 and a rate of 48000, frame 120000 is 2 whole seconds plus
    // 24000 / 48000, so 2.5 s after the reference time.
    result.wallTime_ = (referenceWallTime_ + static_cast<double>(wholeSeconds)) +
                       static_cast<double>(remainder) / static_cast<double>(sampleRate_);
    return result;
}

std::int64_t PlaybackPlannedStart::frame(WallInstant instant, std::int64_t firstUnpreparedFrame) const {
    if (!std::isfinite(instant) || firstUnpreparedFrame < frame_) throw PlaybackClockError(C::invalidObservation);
    const double seconds = instant - wallTime_;
    if (!(seconds >= 0)) throw PlaybackClockError(C::eventBeforeAnchor);
    if (seconds > static_cast<double>(playbackPlanningDaySeconds)) throw PlaybackClockError(C::horizonExceeded);
    // The start instant returns its stored frame directly, because the ceiling of a rounded wall
    // time could land one frame later.
    if (instant == wallTime_) {
        if (firstUnpreparedFrame == frame_) return frame_;
        throw PlaybackClockError(C::alreadyPrepared);
    }
    // Steps back to the last whole second at or before this start. With the reference at frame 0,
    // a rate of 48000 and this start at 120000, the base is frame 96000 at reference + 2 s; an
    // instant at reference + 3 s then gives 96000 + 48000 = 144000.
    const std::int64_t wholeSeconds = (frame_ - referenceFrame_) / sampleRate_;
    const std::int64_t baseFrame = referenceFrame_ + wholeSeconds * sampleRate_;
    const WallInstant baseTime = referenceWallTime_ + static_cast<double>(wholeSeconds);
    const double offset = instant - baseTime;
    if (!std::isfinite(offset) || offset < 0 || offset > projectionReach) throw PlaybackClockError(C::horizonExceeded);
    std::optional<std::int64_t> result = frameAfter(baseFrame, offset, sampleRate_);
    if (!result) throw PlaybackClockError(C::horizonExceeded);
    // The end frame is exclusive, so an instant landing exactly on it is already out of reach.
    if (extent_.isFinite() && *result >= *extent_.endFrame()) throw PlaybackClockError(C::horizonExceeded);
    if (*result < firstUnpreparedFrame) throw PlaybackClockError(C::alreadyPrepared);
    return *result;
}

}  // namespace sorvanti

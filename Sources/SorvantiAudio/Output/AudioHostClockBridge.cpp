/*
 * Ties wall time to host ticks through one paired capture and uses that pair to date renders,
 * schedule starts and build evidence readings. capture brackets a wall read with two host reads,
 * and the constructor checks the bracket and keeps its midpoint. From there evidenceReading builds
 * on observation, which builds on projectedWallTime, so the limits of each apply to the ones above
 * it. validateStartDeadline needs no bridge and compares host times directly.
 */
#include "SorvantiAudio/Output/AudioHostClockBridge.h"

#include <cmath>

#include "SorvantiAudio/Output/AudioPlaybackPosition.h"
#include "SorvantiPlatform/AudioHostTime.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {
using F = AudioHostClockFailure;
}

AudioHostClockBridge::AudioHostClockBridge(WallInstant wallTime, std::uint64_t hostBefore, std::uint64_t hostAfter)
    : wallTime_(wallTime) {
    // The order test has to come before the subtraction, which is unsigned and would wrap to a
    // huge span.
    if (!std::isfinite(wallTime) || hostAfter < hostBefore) throw F(F::Case::invalidCapture);
    const double span = AudioHostTime::secondsForHostTime(hostAfter - hostBefore);
    if (span > maximumCaptureSpan) throw F(F::Case::slowCapture);
    // Adding half the difference avoids the overflow that summing both reads could cause. Reads of
    // 100 and 105 give 102.
    hostTime_ = hostBefore + (hostAfter - hostBefore) / 2;
    captureSpanSeconds_ = span;
}

AudioHostClockBridge AudioHostClockBridge::capture(const Clock& clock) {
    std::optional<double> ignored;
    return capture(clock, ignored);
}

AudioHostClockBridge AudioHostClockBridge::capture(const Clock& clock, std::optional<double>& measuredSpan) {
    // The wall read has to stay between the host reads; only then does their midpoint lie within
    // about half the span of it, 0.005 s at the limit.
    const std::uint64_t before = clock.hostTicks();
    const WallInstant wall = clock.wallNow();
    const std::uint64_t after = clock.hostTicks();
    // Stored before the constructor can throw, so the caller learns the span of a capture refused
    // as slow. Host reads that run backwards leave the value as it was.
    if (after >= before) measuredSpan = AudioHostTime::secondsForHostTime(after - before);
    return AudioHostClockBridge(wall, before, after);
}

double AudioHostClockBridge::seconds(std::uint64_t from, std::uint64_t to) {
    // Subtracts the smaller tick count from the larger because the type is unsigned: from 10 to 4
    // takes 6 ticks and negates the result.
    return to >= from ? AudioHostTime::secondsForHostTime(to - from) : -AudioHostTime::secondsForHostTime(from - to);
}

WallInstant AudioHostClockBridge::projectedWallTime(std::uint64_t hostTime) const {
    // Negative for a host time before the capture, so a past render gets an earlier wall time. The
    // limit holds in both directions.
    const double d = seconds(hostTime_, hostTime);
    if (std::fabs(d) > maximumProjection) throw F(F::Case::projectionTooFar);
    return wallTime_ + d;
}

std::uint64_t AudioHostClockBridge::futureHostTime(WallInstant target) const {
    const double s = target - wallTime_;
    // The finite test is needed for NaN, which would slip through both comparisons. A target 2 s
    // ahead passes, one 40 s ahead does not.
    if (!std::isfinite(s) || s < minimumStartLead || s > maximumStartLead) throw F(F::Case::invalidStartTime);
    const auto result = checked::add(hostTime_, AudioHostTime::hostTimeForSeconds(s));
    if (!result) throw F(F::Case::invalidStartTime);
    return *result;
}

PlaybackClockObservation AudioHostClockBridge::observation(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                                           const UUID& epoch, double ioBufferDuration) const {
    // A duration that is not finite or not above 0 adds no allowance. With 0.1 s the limit becomes
    // 0.35 s, so a render 0.3 s away passes that would otherwise be stale.
    const double cycle = std::isfinite(ioBufferDuration) && ioBufferDuration > 0 ? ioBufferDuration : 0;
    if (std::fabs(seconds(renderHostTime, hostTime_)) > maximumRenderAge + cycle) throw F(F::Case::staleRenderTime);
    // Wall time and uptime both describe the moment of the render, not that of the capture.
    return PlaybackClockObservation(projectedWallTime(renderHostTime), AudioHostTime::secondsForHostTime(renderHostTime),
                                    playerFrame, epoch);
}

NativeAudioEvidenceReading AudioHostClockBridge::evidenceReading(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                                                 const UUID& epoch, std::int64_t submittedFrames,
                                                                 const PlaybackExtent& extent,
                                                                 std::optional<double> reportedLatency,
                                                                 double ioBufferDuration) const {
    // Runs first, so a player frame that fails the coverage check is reported even when the render
    // is stale as well.
    const std::int64_t through = AudioPlaybackPosition::coverage(playerFrame, submittedFrames, extent);
    auto observed = observation(renderHostTime, playerFrame, epoch, ioBufferDuration);
    // An unusable latency is dropped and the rest of the reading is kept.
    if (reportedLatency && !(std::isfinite(*reportedLatency) && *reportedLatency > 0)) reportedLatency.reset();
    return NativeAudioEvidenceReading{
        NativeAudioClockReading{std::move(observed), wallTime_, renderHostTime, captureSpanSeconds_,
                                seconds(renderHostTime, hostTime_), reportedLatency},
        through};
}

NativeAudioEvidenceReading AudioHostClockBridge::evidenceReading(std::uint64_t renderHostTime, std::int64_t playerFrame,
                                                                 const UUID& epoch, std::int64_t submittedFrames,
                                                                 std::int64_t totalFrames,
                                                                 std::optional<double> reportedLatency) const {
    // Leaves the I/O buffer duration at its default of 0, so this form gives the render's age no
    // extra allowance.
    return evidenceReading(renderHostTime, playerFrame, epoch, submittedFrames, PlaybackExtent::finite(totalFrames),
                           reportedLatency);
}

void AudioHostClockBridge::validateStartDeadline(std::uint64_t start, std::uint64_t now,
                                                 std::optional<std::uint64_t> lastRenderHostTime) {
    // A last render ahead of now becomes the reference. With now at 1.00 s and the render at 1.02
    // s, a start at 1.06 s has a lead of only 0.04 s and is refused, though it lies 0.06 s after
    // now.
    const std::uint64_t reference = lastRenderHostTime && *lastRenderHostTime > now ? *lastRenderHostTime : now;
    const double x = seconds(reference, start);
    // A start in the past gives a negative lead and so also counts as a missed deadline.
    if (x < minimumStartLead) throw F(F::Case::missedStartDeadline);
    if (x > maximumStartLead) throw F(F::Case::invalidStartTime);
}

}  // namespace sorvanti

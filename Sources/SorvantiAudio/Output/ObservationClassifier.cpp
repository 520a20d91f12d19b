/*
 * Maps failed clock reads and implausible observations to reject reasons. acquisition rethrows the
 * captured error to learn its type, then lets a helper refine the reason by error case and, for
 * some cases, by the probe step. validation compares an observation with its output, the delivered
 * range and the previous observation, and returns the first reason that applies, so the order of
 * its checks decides what is reported.
 */
#include "SorvantiAudio/Output/ObservationClassifier.h"

#include <cmath>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiCore/BufferWindowError.h"

namespace sorvanti {

namespace {

using R = ObservationRejectReason;
using Step = NativeEvidenceReadProbe::Step;

R sessionReason(const AudioSessionFailure& error, std::optional<Step> step) {
    using C = AudioSessionFailure::Case;
    switch (error.errorCase()) {
    case C::invalidState: return R::sessionNotRunning;
    case C::engineStopped: return R::engineStopped;
    case C::configurationChanged:
        // An absent step compares unequal to every Step, so it gives the general reason.
        return step == Step::configurationAfterConversion ? R::configurationChangedDuringConversion
                                                          : R::configurationChanged;
    case C::unavailableClock:
    case C::invalidProducer:
    // These cases leave the switch and end as unclassified, like any value not listed.
    case C::producerNotReady: break;
    }
    return R::unclassifiedAcquisition;
}

R hostClockReason(const AudioHostClockFailure& error, std::optional<Step> step) {
    using C = AudioHostClockFailure::Case;
    switch (error.errorCase()) {
    case C::invalidCapture: return R::invalidCapture;
    case C::slowCapture: return R::slowCapture;
    case C::projectionTooFar: return R::projectionTooFar;
    case C::staleRenderTime: return R::staleRenderTime;
    case C::requiresDeviceOutput: return R::requiresDeviceOutput;
    // One error case stands for three reasons, told apart by the step reached: conversion,
    // sampleRate, or anything else including no step.
    case C::invalidPlayerTime:
        if (step == Step::conversion) return R::coverageOutsideSubmitted;
        if (step == Step::sampleRate) return R::sampleRateMismatch;
        return R::invalidPlayerPosition;
    case C::invalidStartTime:
    case C::missedStartDeadline: break;
    }
    return R::unclassifiedAcquisition;
}

}  // namespace

ObservationRejectReason ObservationClassifier::acquisition(const std::exception_ptr& error,
                                                           std::optional<Step> step) noexcept {
    // Needed before the rethrow, which requires a non-null pointer.
    if (!error) return R::unclassifiedAcquisition;
    try {
        std::rethrow_exception(error);
    } catch (const AudioSessionFailure& e) {
        return sessionReason(e, step);
    } catch (const AudioHostClockFailure& e) {
        return hostClockReason(e, step);
    } catch (const OutputDeviceFailure& e) {
        return e.errorCase() == OutputDeviceFailure::Case::unavailable ? R::outputDeviceUnavailable
                                                                        : R::outputDeviceMismatch;
    } catch (const PlaybackClockError& e) {
        // Any other case leaves the handler and reaches the final return; the same holds for
        // BufferWindowError below.
        if (e.errorCase() == PlaybackClockError::Case::invalidObservation) return R::invalidObservationValue;
    } catch (const BufferWindowError& e) {
        if (e.errorCase() == BufferWindowError::Case::positionLimitReached) return R::positionLimit;
    } catch (...) {
    }
    return R::unclassifiedAcquisition;
}

std::optional<ObservationRejectReason> ObservationClassifier::validation(
    const PlaybackClockObservation& observation, const UUID& outputEpoch, std::uint64_t outputGeneration,
    std::uint64_t sourceGeneration, std::int64_t originFrame, std::int64_t deliveredFrames,
    const std::optional<PlaybackClockObservation>& previous) noexcept {
    if (observation.outputEpoch() != outputEpoch) return R::epochMismatch;
    if (outputGeneration != sourceGeneration) return R::generationMismatch;
    if (observation.frame() < originFrame) return R::beforeOrigin;
    // Both bounds are inclusive: with origin 100 and 500 delivered, frames 100 and 500 pass, while
    // 99 and 501 are refused.
    if (observation.frame() > deliveredFrames) return R::beyondDelivered;
    const double milliseconds = observation.wallTime() * 1000;
    // The finite check is needed because NaN would pass both comparisons. A wall time of
    // 4102444800 s gives exactly the limit and is refused.
    if (!std::isfinite(milliseconds) || milliseconds < 0 || milliseconds >= wallTimeLimitMilliseconds) {
        return R::invalidWallTime;
    }
    // The first observation has nothing to regress from, so it is accepted here.
    if (!previous) return std::nullopt;
    if (observation.frame() < previous->frame()) return R::frameRegression;
    // An ordinary comparison: a value that is not a number never counts as a regression.
    if (observation.uptime() < previous->uptime()) return R::uptimeRegression;
    return std::nullopt;
}

}  // namespace sorvanti

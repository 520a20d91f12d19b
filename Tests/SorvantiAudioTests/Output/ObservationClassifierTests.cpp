/*
 * Checks two static functions of ObservationClassifier by running tables of cases. The acquisition
 * function turns a caught exception, plus the step a read had reached, into a reject reason, and
 * falls back to unclassifiedAcquisition for errors it has no reason for. The validation function
 * compares an observation that was read successfully with the epoch, generation, frame range, wall
 * time and previous observation, and returns the first reason that applies or nothing when it is
 * accepted. The classifier needs no audio fixture here, because its whole input is passed as
 * arguments.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/ObservationClassifier.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiPlatform/AudioHardwareProperties.h"

namespace sorvanti {
namespace {

using R = ObservationRejectReason;
using Step = NativeEvidenceReadProbe::Step;

// Wraps an error without throwing it. E is deduced from the argument, so the pointer holds the
// concrete class, and the classifier can tell the failure types apart when it rethrows or inspects
// it.
template <typename E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(ObservationClassifierTest, AcquisitionReasonFollowsTheErrorsTypeCaseAndStep) {
    using S = AudioSessionFailure::Case;
    using H = AudioHostClockFailure::Case;
    // A step of nullopt stands for a failure with no probe to say how far the read got. It is a
    // separate input from any real step, so several errors appear both with and without one.
    struct Row {
        std::string name;
        std::exception_ptr error;
        std::optional<Step> step;
        R expected;
    };
    // For most errors the type and case settle the reason, but two depend on the step. A
    // configurationChanged becomes configurationChangedDuringConversion only at
    // configurationAfterConversion. An invalidPlayerTime becomes coverageOutsideSubmitted at
    // conversion, sampleRateMismatch at sampleRate, and invalidPlayerPosition at complete or
    // without a probe. The last rows hold the fallback in place: an OSStatusError, a foreign
    // exception, a thrown int that does not derive from std::exception, and a null pointer must
    // all give unclassifiedAcquisition rather than escape.
    const std::vector<Row> rows = {
        {"session not running", thrown(AudioSessionFailure(S::invalidState)), Step::state, R::sessionNotRunning},
        {"engine stopped", thrown(AudioSessionFailure(S::engineStopped)), Step::engine, R::engineStopped},
        {"change seen first", thrown(AudioSessionFailure(S::configurationChanged)), Step::configuration,
         R::configurationChanged},
        {"change without probe", thrown(AudioSessionFailure(S::configurationChanged)), std::nullopt,
         R::configurationChanged},
        {"change after conversion", thrown(AudioSessionFailure(S::configurationChanged)),
         Step::configurationAfterConversion, R::configurationChangedDuringConversion},
        {"unavailable clock", thrown(AudioSessionFailure(S::unavailableClock)), std::nullopt,
         R::unclassifiedAcquisition},
        {"invalid producer", thrown(AudioSessionFailure(S::invalidProducer)), Step::state, R::unclassifiedAcquisition},
        {"producer not ready", thrown(AudioSessionFailure(S::producerNotReady)), std::nullopt,
         R::unclassifiedAcquisition},
        {"invalid capture", thrown(AudioHostClockFailure(H::invalidCapture)), Step::hostCapture, R::invalidCapture},
        {"slow capture", thrown(AudioHostClockFailure(H::slowCapture)), Step::hostCapture, R::slowCapture},
        {"projection", thrown(AudioHostClockFailure(H::projectionTooFar)), Step::conversion, R::projectionTooFar},
        {"stale render", thrown(AudioHostClockFailure(H::staleRenderTime)), Step::conversion, R::staleRenderTime},
        {"offline", thrown(AudioHostClockFailure(H::requiresDeviceOutput)), Step::mode, R::requiresDeviceOutput},
        {"player time at conversion", thrown(AudioHostClockFailure(H::invalidPlayerTime)), Step::conversion,
         R::coverageOutsideSubmitted},
        {"player time at sample rate", thrown(AudioHostClockFailure(H::invalidPlayerTime)), Step::sampleRate,
         R::sampleRateMismatch},
        {"player time after a complete read", thrown(AudioHostClockFailure(H::invalidPlayerTime)), Step::complete,
         R::invalidPlayerPosition},
        {"player time without probe", thrown(AudioHostClockFailure(H::invalidPlayerTime)), std::nullopt,
         R::invalidPlayerPosition},
        {"start time", thrown(AudioHostClockFailure(H::invalidStartTime)), std::nullopt, R::unclassifiedAcquisition},
        {"missed deadline", thrown(AudioHostClockFailure(H::missedStartDeadline)), std::nullopt,
         R::unclassifiedAcquisition},
        {"device unavailable", thrown(OutputDeviceFailure(OutputDeviceFailure::Case::unavailable)),
         Step::outputIdentity, R::outputDeviceUnavailable},
        {"other device", thrown(OutputDeviceFailure(OutputDeviceFailure::Case::differentDevice)),
         Step::outputIdentity, R::outputDeviceMismatch},
        {"invalid observation", thrown(PlaybackClockError(PlaybackClockError::Case::invalidObservation)),
         std::nullopt, R::invalidObservationValue},
        {"backwards clock", thrown(PlaybackClockError(PlaybackClockError::Case::backwardsClock)), Step::conversion,
         R::unclassifiedAcquisition},
        {"backwards clock without probe", thrown(PlaybackClockError(PlaybackClockError::Case::backwardsClock)),
         std::nullopt, R::unclassifiedAcquisition},
        {"position limit", thrown(BufferWindowError(BufferWindowError::Case::positionLimitReached)), std::nullopt,
         R::positionLimit},
        {"underrun", thrown(BufferWindowError(BufferWindowError::Case::underrun)), Step::complete,
         R::unclassifiedAcquisition},
        {"device read status", thrown(OSStatusError::make(audio::badObjectError)), Step::outputIdentity,
         R::unclassifiedAcquisition},
        {"foreign exception", thrown(std::runtime_error("x")), Step::conversion, R::unclassifiedAcquisition},
        {"not an exception", std::make_exception_ptr(42), std::nullopt, R::unclassifiedAcquisition},
        {"nothing", nullptr, std::nullopt, R::unclassifiedAcquisition},
    };
    for (const auto& row : rows) {
        // The trace puts the row's name into a failure message, since every row fails on the same
        // source line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ObservationClassifier::acquisition(row.error, row.step), row.expected);
    }
}

// Some rows break more than one rule at once, and the reason they expect fixes the order of the
// checks. A frame of 10 with a foreign epoch is also below the origin of 1000, yet the answer is
// epochMismatch. A reader of the diagnostics sees only the first broken rule, so reordering the
// checks changes what gets reported.
TEST(ObservationClassifierTest, ValidationChecksInOrderWithInclusiveBoundaries) {
    const UUID epoch = UUID::random();
    const UUID other = UUID::random();
    constexpr double wall = 1'700'000'000.0;
    // This limit is exclusive: the exact value is refused, and one millisecond less is accepted.
    constexpr double limitSeconds = 4'102'444'800.0;  // 2100-01-01T00:00:00Z
    struct Row {
        std::string name;
        // The braces in the rows give wall seconds, uptime, frame and epoch, in that order.
        PlaybackClockObservation observation;
        // Compared with the output's own generation, fixed at 2 in the call below, so the row with
        // 3 is a generationMismatch.
        std::uint64_t sourceGeneration;
        // With no previous observation the two regression checks have nothing to compare with, and
        // frame and uptime may take any value the other checks allow.
        std::optional<PlaybackClockObservation> previous;
        // An empty value means the observation is accepted. Both ends of the frame range are, 1000
        // and 5000, while 999 and 5001 are not. Equal frame and uptime also pass, so reading the
        // same position twice is no regression. A wall time of 1e308 seconds overflows a double
        // when turned into milliseconds and has to come out as invalidWallTime.
        std::optional<R> expected;
    };
    // The output: generation 2, origin 1000, delivered 5000.
    const std::vector<Row> rows = {
        {"wrong epoch before the origin", {wall, 10, 10, other}, 2, std::nullopt, R::epochMismatch},
        {"producer moved on", {wall, 10, 2000, epoch}, 3, std::nullopt, R::generationMismatch},
        {"before origin", {wall, 10, 999, epoch}, 2, std::nullopt, R::beforeOrigin},
        {"at origin", {wall, 10, 1000, epoch}, 2, std::nullopt, std::nullopt},
        {"at delivered", {wall, 10, 5000, epoch}, 2, std::nullopt, std::nullopt},
        {"beyond delivered", {wall, 10, 5001, epoch}, 2, std::nullopt, R::beyondDelivered},
        {"year 2100 exactly", {limitSeconds, 10, 2000, epoch}, 2, std::nullopt, R::invalidWallTime},
        {"a millisecond before 2100", {limitSeconds - 0.001, 10, 2000, epoch}, 2, std::nullopt, std::nullopt},
        {"before 1970", {-0.001, 10, 2000, epoch}, 2, std::nullopt, R::invalidWallTime},
        {"milliseconds overflow", {1e308, 10, 2000, epoch}, 2, std::nullopt, R::invalidWallTime},
        {"wall time checked before history", {limitSeconds, 10, 1500, epoch}, 2,
         PlaybackClockObservation(wall, 20, 2000, epoch), R::invalidWallTime},
        {"frame went back", {wall, 30, 1999, epoch}, 2, PlaybackClockObservation(wall, 20, 2000, epoch),
         R::frameRegression},
        {"frame before uptime", {wall, 5, 1999, epoch}, 2, PlaybackClockObservation(wall, 20, 2000, epoch),
         R::frameRegression},
        {"uptime went back", {wall, 19.5, 2500, epoch}, 2, PlaybackClockObservation(wall, 20, 2000, epoch),
         R::uptimeRegression},
        {"same frame and uptime", {wall, 20, 2000, epoch}, 2, PlaybackClockObservation(wall, 20, 2000, epoch),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixed arguments are the output's side of the comparison: its epoch, generation 2,
        // origin 1000 and delivered frame 5000. Only the observation, the source generation and
        // the history vary by row.
        EXPECT_EQ(ObservationClassifier::validation(row.observation, epoch, 2, row.sourceGeneration, 1000, 5000,
                                                    row.previous),
                  row.expected);
    }
}

}  // namespace
}  // namespace sorvanti

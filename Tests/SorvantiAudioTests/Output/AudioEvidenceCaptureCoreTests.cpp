/*
 * Drives one capture core through its public calls and checks what it remembers, counts and
 * reports. Each capture enters through record or recordUnavailable as observed, failed or
 * unavailable, and the core checks observed ones against the context's epoch, generations and
 * frame range. A later notification call reports the newest capture and its rejection, if any, and
 * closes the group counted so far. Order therefore matters throughout: whether a rejection is
 * reported or superseded depends on what comes before the next notification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SorvantiAudio/Output/AudioEvidenceCaptureCore.h"

namespace sorvanti {
namespace {

using R = ObservationRejectReason;
using Status = AudioEvidenceClockStatus;
using Step = NativeEvidenceReadProbe::Step;
using Input = AudioEvidenceCaptureInput;

// One output: epoch, generation 2 (the producer's too), origin 48000, 96000 frames delivered.
struct CoreTest : ::testing::Test {
    // Must stay declared before context, whose initializer copies it. The helper at stamps the
    // same epoch on its observations, so they pass the epoch check.
    UUID epoch = UUID::random();
    // Frames are absolute: 48000 itself is accepted, while 100000 is refused as past 96000 even
    // though it lies only 52000 after the origin. The fixture is rebuilt for each test, so a test
    // may edit this freely.
    AudioEvidenceCaptureContext context{.outputEpoch = epoch,
                                        .outputGeneration = 2,
                                        .originFrame = 48000,
                                        .sourceGeneration = 2,
                                        .deliveredFrames = 96000};
    AudioEvidenceCaptureCore core;

    PlaybackClockObservation at(std::int64_t frame, double uptime, double wall = 1'700'000'000.0) const {
        return PlaybackClockObservation(wall, uptime, frame, epoch);
    }
    // The fatal assertion leaves only this helper, not the calling test, so later expectations
    // still run after an unexpected rejection.
    void accept(std::int64_t frame, double uptime, std::optional<NativeEvidenceReadProbe> probe = std::nullopt) {
        core.record(Input::observed(at(frame, uptime)), probe, context);
        ASSERT_EQ(core.clockStatus(), Status::observed);
    }
    void failAcquisition(R reason = R::slowCapture, std::optional<NativeEvidenceReadProbe> probe = std::nullopt) {
        core.record(Input::failed(reason), probe, context);
    }
    const AudioEvidenceObservationDiagnostics& counters() const { return core.diagnostics().observation; }
    // Needs at least one logged rejection, since back on an empty list is undefined. The log keeps
    // early and late entries apart, and the newest sits in the early list only while the late one
    // is empty.
    const ObservationRejectionSnapshot& latestSnapshot() const {
        const auto& log = counters().log;
        return log.last().empty() ? log.first().back() : log.last().back();
    }
};

TEST_F(CoreTest, ANewCoresFirstNotificationCarriesNoCapture) {
    // The correlation reads as latest capture ID, notification sequence, captures since the
    // previous notification, and the rejection reason of the latest capture. With no capture yet,
    // ID and count are zero, but the sequence already starts at 1.
    EXPECT_EQ(core.notification(), (AudioEvidenceCorrelation{0, 1, 0, std::nullopt}));
    EXPECT_EQ(counters().notifications, 1u);
    EXPECT_EQ(counters().rejectedNotifications, 0u);
    EXPECT_EQ(core.clockStatus(), Status::unavailable);
}

TEST_F(CoreTest, TwoRejectionsBeforeANotificationSupersedeTheFirst) {
    failAcquisition(R::slowCapture);
    core.record(Input::observed(at(10, 5)), std::nullopt, context);  // before the origin
    EXPECT_EQ(counters().supersededRejections, 1u);
    // Capture 2 is the newest of two in notification 1, so its reason is the one reported;
    // slowCapture survives only in the counters.
    EXPECT_EQ(core.notification(), (AudioEvidenceCorrelation{2, 1, 2, R::beforeOrigin}));
    EXPECT_EQ(counters().rejectedNotifications, 1u);
    EXPECT_EQ(core.diagnostics().rejectedClockSamples, 2u);
    EXPECT_EQ(counters().acquisitionRejections, 1u);
    EXPECT_EQ(counters().validationRejections, 1u);

    // Once a notification carried it, a further rejection supersedes nothing.
    failAcquisition(R::staleRenderTime);
    EXPECT_EQ(counters().supersededRejections, 1u);
}

TEST_F(CoreTest, ARejectionReplacedByAnAcceptedOrEmptyCaptureIsSuperseded) {
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "unavailable");
        AudioEvidenceCaptureCore fresh;
        // Assigning a new core restarts IDs, sequence and counters, so both passes can expect the
        // same numbers.
        core = fresh;
        core.begin();
        failAcquisition();
        if (accepted) {
            accept(50000, 10);
        } else {
            core.recordUnavailable();
        }
        EXPECT_EQ(counters().supersededRejections, 1u);
        const auto correlation = core.notification();
        // The second capture clears the pending reason even when it is merely unavailable, so the
        // notification counts two captures but no rejection.
        EXPECT_EQ(correlation, (AudioEvidenceCorrelation{2, 1, 2, std::nullopt}));
        EXPECT_EQ(counters().rejectedNotifications, 0u);
        EXPECT_EQ(core.clockStatus(), accepted ? Status::observed : Status::unavailable);
    }
}

TEST_F(CoreTest, AFirstRejectedCaptureHasNoPreviousValidValuesAndAnAcquisitionOneNoCandidate) {
    core.begin();
    core.notification();
    // Takes capture ID 1 without being a rejection. The failure that follows is therefore capture
    // 2 but rejection ordinal 1, and both captures fall in the still pending notification 2.
    core.recordUnavailable();
    NativeEvidenceReadProbe probe(Step::hostCapture);
    probe.renderHostTime = 123;
    probe.captureSpanSeconds = 0.02;
    failAcquisition(R::slowCapture, probe);

    auto expected = ObservationRejectionSnapshot(ObservationStage::acquisition, R::slowCapture);
    expected.ordinal = 1;
    expected.captureID = 2;
    expected.notificationSequence = 2;
    expected.captureInNotification = 2;
    expected.outputGeneration = 2;
    expected.observedGeneration = 2;
    expected.originFrame = 48000;
    expected.deliveredFrames = 96000;
    expected.acquisitionStep = Step::hostCapture;
    expected.renderHostTime = 123;
    expected.captureSpanSeconds = 0.02;
    // Comparing the whole snapshot also checks that candidate and previous valid fields, not
    // assigned above, keep their constructed values.
    EXPECT_EQ(latestSnapshot(), expected);
}

TEST_F(CoreTest, AValidationRejectionNamesTheLastAcceptedCaptureAndKeepsItsObservation) {
    core.begin();
    accept(50000, 10);  // capture 1, no probe
    NativeEvidenceReadProbe probe(Step::complete);
    probe.renderHostTime = 900;
    probe.captureHostTime = 950;
    probe.playerSampleTime = 3000;
    accept(51000, 11, probe);  // capture 2, with its probe
    core.notification();

    context.sourceGeneration = 3;  // the producer was rewound meanwhile
    // Frame 52000 and uptime 12 both advance and lie in range, leaving source generation 3 against
    // output generation 2 as the only mismatch.
    core.record(Input::observed(at(52000, 12)), std::nullopt, context);
    const auto& s = latestSnapshot();
    EXPECT_EQ(s.stage, ObservationStage::validation);
    EXPECT_EQ(s.reason, R::generationMismatch);
    EXPECT_EQ(s.epochMatches, true);
    EXPECT_EQ(s.candidateFrame, 52000);
    EXPECT_EQ(s.candidateUptime, 12);
    EXPECT_EQ(s.candidateWallMilliseconds, 1'700'000'000'000.0);
    EXPECT_EQ(s.candidateNonFinite, std::nullopt);
    EXPECT_EQ(s.observedGeneration, 3u);
    EXPECT_EQ(s.previousValidFrame, 51000);
    EXPECT_EQ(s.previousValidUptime, 11);
    EXPECT_EQ(s.previousValidCaptureID, 2u);
    EXPECT_EQ(s.previousValidRenderHostTime, 900u);
    EXPECT_EQ(s.previousValidCaptureHostTime, 950u);
    EXPECT_EQ(s.previousValidPlayerSampleTime, 3000);
    EXPECT_EQ(s.acquisitionStep, std::nullopt);  // this capture came without a probe
    // A rejection changes the status but not the last accepted observation, which remains the
    // baseline for later captures.
    EXPECT_EQ(core.lastObservation(), at(51000, 11));
    EXPECT_EQ(core.clockStatus(), Status::rejected);
}

TEST_F(CoreTest, AnAcceptedCaptureWithoutAProbeLeavesThePreviousHostTimesAbsent) {
    core.begin();
    accept(50000, 10);
    // Frame 49999 is still past the origin and the uptime advances, so one frame below the
    // accepted 50000 is enough for a regression.
    core.record(Input::observed(at(49999, 11)), std::nullopt, context);
    const auto& s = latestSnapshot();
    EXPECT_EQ(s.reason, R::frameRegression);
    EXPECT_EQ(s.previousValidFrame, 50000);
    EXPECT_EQ(s.previousValidUptime, 10);
    EXPECT_EQ(s.previousValidCaptureID, 1u);
    EXPECT_EQ(s.previousValidRenderHostTime, std::nullopt);
    EXPECT_EQ(s.previousValidCaptureHostTime, std::nullopt);
    EXPECT_EQ(s.previousValidPlayerSampleTime, std::nullopt);
}

TEST_F(CoreTest, AWallTimeBeyondMillisecondsIsRecordedAsNotFinite) {
    // 1e308 seconds is a finite double, but multiplying by 1000 for milliseconds overflows to
    // infinity. The snapshot then leaves the value absent and sets the non-finite flag, while the
    // usable uptime is kept.
    core.record(Input::observed(at(50000, 10, 1e308)), std::nullopt, context);
    const auto& s = latestSnapshot();
    EXPECT_EQ(s.reason, R::invalidWallTime);
    EXPECT_EQ(s.candidateWallMilliseconds, std::nullopt);
    EXPECT_EQ(s.candidateUptime, 10);
    EXPECT_EQ(s.candidateNonFinite, true);

    // Another epoch is refused first and says so.
    core.record(Input::observed(PlaybackClockObservation(1e9, 10, 10, UUID::random())), std::nullopt, context);
    EXPECT_EQ(latestSnapshot().reason, R::epochMismatch);
    EXPECT_EQ(latestSnapshot().epochMatches, false);
}

TEST_F(CoreTest, EachOutputStartsWithoutHistoryWhileNumbersRunOn) {
    core.begin();
    accept(90000, 50);
    failAcquisition();
    core.end();
    // Ending the output drops its last capture and pending reason, so ID and count read zero
    // although two captures were made.
    EXPECT_EQ(core.notification(), (AudioEvidenceCorrelation{0, 1, 0, std::nullopt}));
    EXPECT_FALSE(core.lastObservation());

    core.begin();
    // Lower frame and uptime than the previous output's: no regression within this one.
    core.record(Input::observed(at(48000, 1)), std::nullopt, context);
    EXPECT_EQ(core.clockStatus(), Status::observed);
    // Capture IDs and notification sequence continue across outputs: this is capture 3 and
    // notification 2, with one capture in its group.
    EXPECT_EQ(core.notification(), (AudioEvidenceCorrelation{3, 2, 1, std::nullopt}));
    EXPECT_EQ(core.diagnostics().begunOutputs, 2u);
    EXPECT_EQ(core.diagnostics().endedOutputs, 1u);
    // Resetting does not count the pending rejection as superseded.
    EXPECT_EQ(counters().supersededRejections, 0u);
}

TEST_F(CoreTest, EveryCaptureIsCountedExactlyOnce) {
    core.begin();
    accept(50000, 1);
    // Passing an unavailable input to record and calling recordUnavailable count alike, each as
    // one capture and one unavailable sample.
    core.record(Input::unavailable(), std::nullopt, context);
    core.recordUnavailable();
    failAcquisition();
    core.record(Input::observed(at(100000, 2)), std::nullopt, context);  // beyond delivered
    accept(60000, 3);
    // A failed feed read has its own counter and is no capture, which is why attempts stay at 6:
    // two observed, two unavailable and one rejection of each kind.
    core.failedFeedRead();

    const auto& d = core.diagnostics();
    EXPECT_EQ(counters().captureAttempts, 6u);
    EXPECT_EQ(counters().observedCaptures, 2u);
    EXPECT_EQ(d.unavailableClockSamples, 2u);
    EXPECT_EQ(counters().acquisitionRejections, 1u);
    EXPECT_EQ(counters().validationRejections, 1u);
    EXPECT_EQ(d.rejectedClockSamples, 2u);
    EXPECT_EQ(d.failedFeedReads, 1u);
    EXPECT_EQ(counters().log.recorded, 2u);
    // Both rejections were replaced by the next capture before any notification.
    EXPECT_EQ(counters().supersededRejections, 2u);

    // Only the first call returns true; repeating it is harmless and tells the caller the run was
    // already ended.
    EXPECT_TRUE(core.runEnded());
    EXPECT_FALSE(core.runEnded());
    EXPECT_TRUE(core.diagnostics().runEnded);
}

TEST_F(CoreTest, TheNativeReadingTravelsWithItsObservation) {
    const auto observation = at(50000, 10);
    // The native clock reads frame 2000 where the observation has 50000, a difference equal to the
    // origin of 48000. The core must hand the reading back unchanged, not converted.
    const NativeAudioEvidenceReading reading{
        NativeAudioClockReading{PlaybackClockObservation(1'700'000'000.0, 10, 2000, epoch), 1'700'000'000.0, 7,
                                0.001, 0.002, std::nullopt},
        4096};
    core.record(Input::observed(observation, reading), std::nullopt, context);
    EXPECT_EQ(core.lastNativeReading(), reading);
    core.record(Input::observed(at(50001, 11)), std::nullopt, context);
    // An accepted capture without a reading clears the stored one, so a reading is never paired
    // with a newer observation.
    EXPECT_EQ(core.lastNativeReading(), std::nullopt);
}

}  // namespace
}  // namespace sorvanti

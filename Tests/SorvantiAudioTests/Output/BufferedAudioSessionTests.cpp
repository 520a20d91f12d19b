/*
 * Checks the rules a BufferedAudioSession keeps over its life: what construction accepts, when a
 * start fails, how clock reads and service() report faults, and how a programme ends. The fixture
 * supplies one simulated audio system per test, and the helpers build sessions on it. A session
 * goes from idle to running by start(), then to finished by finish() or to halted by a failed
 * start or a failed service(). Reads throw or return empty but leave a running session running,
 * and the probe from the last read shows the step it reached. Most tests play frames first and
 * then call service(), so that its counts match the device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/SimulatedAudio.h"
#include "SorvantiAudio/Output/ObservationClassifier.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiPlatform/AudioHostTime.h"

namespace sorvanti {
namespace {

using namespace testing;
using Mode = BufferedAudioSession::Mode;
using Step = NativeEvidenceReadProbe::Step;
using State = BufferedAudioSessionState;

// Converts a length of time to host ticks, for adding to or subtracting from now().
std::uint64_t ticks(double seconds) { return AudioHostTime::hostTimeForSeconds(seconds); }

// GoogleTest builds a new fixture for each test, so devices and clock start afresh there. Within
// one test, however, table rows that use this member share it, and a change made to a device by
// one row is still in force for the next.
struct SessionTest : ::testing::Test {
    fixtures::SimulatedAudio audio{capturingTopology()};

    // Fixes the rate at 48 kHz and the gain at 1.0; tests that vary either construct the session
    // themselves. A source can be passed in to limit how many frames are ready.
    std::unique_ptr<BufferedAudioSession> make(Mode mode, std::optional<std::string> uid,
                                               PlaybackExtent extent = PlaybackExtent::continuous(),
                                               BufferedAudioSession::AvailableProducer source = signalSource()) {
        return std::make_unique<BufferedAudioSession>(48000, extent, mode, std::move(uid), 1.0f, std::move(source),
                                                      audio.shared());
    }
    std::unique_ptr<BufferedAudioSession> headphones(PlaybackExtent extent = PlaybackExtent::continuous()) {
        return make(Mode::headphoneDevice, headphonesUID, extent);
    }
    // Reads the simulated host clock, which moves when a test plays frames or sets it, so
    // deadlines computed from it are repeatable.
    std::uint64_t now() { return audio.clock().hostTicks(); }
};

// Each row gives constructor arguments and the expected outcome. Gains other than 1 are for the
// trial mode, auditions must be finite and last one minute at most, and headphone modes need the
// connected headphones by UID. Rows that break one rule at a time show which error belongs to it;
// the row with a bad gain and a bad rate fixes the order of those two checks.
TEST_F(SessionTest, ConstructionChecksGainRateModeAndDevice) {
    struct Row {
        std::string name;
        Mode mode;
        std::optional<std::string> uid;
        float gain;
        PlaybackExtent extent;
        std::string expected;
        // The expected mixer volume, looked at just for rows that construct. It is not always the
        // gain: muted sessions have 0 and an audition has 0.125.
        float volume = 0;
        std::int64_t sampleRate = 48000;
        bool jackConnected = true;
    };
    // 2,880,000 frames, the longest audition accepted at this rate; the row with one frame more
    // must fail.
    const auto minute = PlaybackExtent::finite(48000 * 60);
    const auto continuous = PlaybackExtent::continuous();
    // NaN compares false with both bounds, so a check written as "gain <= 0 or gain > 1" would let
    // it through. The range check has to reject it as well.
    const float nan = std::nanf("");
    const std::vector<Row> rows = {
        {"trial gain in trial mode", Mode::headphoneTrialDevice, headphonesUID, 0.5f, continuous, "ok", 0.5f},
        {"full gain in trial mode", Mode::headphoneTrialDevice, headphonesUID, 1.0f, continuous, "ok", 1.0f},
        {"trial gain for headphones", Mode::headphoneDevice, headphonesUID, 0.5f, continuous,
         "AudioSessionFailure.invalidState"},
        {"trial gain muted", Mode::mutedDevice, std::nullopt, 0.5f, continuous, "AudioSessionFailure.invalidState"},
        {"trial gain offline", Mode::offline, std::nullopt, 0.5f, continuous, "AudioSessionFailure.invalidState"},
        {"gain 0", Mode::headphoneTrialDevice, headphonesUID, 0.0f, continuous, "AudioSessionFailure.invalidState"},
        {"gain above 1", Mode::headphoneTrialDevice, headphonesUID, 1.01f, continuous,
         "AudioSessionFailure.invalidState"},
        {"gain not a number", Mode::headphoneTrialDevice, headphonesUID, nan, continuous,
         "AudioSessionFailure.invalidState"},
        {"gain checked before the rate", Mode::mutedDevice, std::nullopt, nan, continuous,
         "AudioSessionFailure.invalidState", 0, 32000},
        {"unsupported rate", Mode::offline, std::nullopt, 1.0f, continuous, "AudioFileFailure.unsupportedFormat", 0,
         32000},
        {"44.1 kHz", Mode::mutedDevice, std::nullopt, 1.0f, continuous, "ok", 0, 44100},
        {"audition of one minute", Mode::headphoneAudition, headphonesUID, 1.0f, minute, "ok", 0.125f},
        {"audition a frame longer", Mode::headphoneAudition, headphonesUID, 1.0f,
         PlaybackExtent::finite(48000 * 60 + 1), "AudioSessionFailure.invalidState"},
        {"continuous audition", Mode::headphoneAudition, headphonesUID, 1.0f, continuous,
         "AudioSessionFailure.invalidState"},
        {"empty audition", Mode::headphoneAudition, headphonesUID, 1.0f, PlaybackExtent::finite(0),
         "AudioSessionFailure.invalidState"},
        {"headphones", Mode::headphoneDevice, headphonesUID, 1.0f, continuous, "ok", 1.0f},
        {"headphones without a UID", Mode::headphoneDevice, std::nullopt, 1.0f, continuous,
         "OutputDeviceFailure.unavailable"},
        {"headphones with an empty UID", Mode::headphoneDevice, "", 1.0f, continuous,
         "OutputDeviceFailure.unavailable"},
        {"headphone mode on the speaker", Mode::headphoneDevice, speakerUID, 1.0f, continuous,
         "OutputDeviceFailure.unavailable"},
        {"headphones with the jack pulled", Mode::headphoneTrialDevice, headphonesUID, 0.5f, continuous,
         "OutputDeviceFailure.unavailable", 0, 48000, false},
        {"offline with a UID", Mode::offline, speakerUID, 1.0f, continuous, "AudioSessionFailure.invalidState"},
        {"muted on a named device", Mode::mutedDevice, speakerUID, 1.0f, continuous, "ok", 0},
        {"muted on an unknown device", Mode::mutedDevice, "NoSuchDevice", 1.0f, continuous,
         "OutputDeviceFailure.unavailable"},
        {"offline ending at frame 0", Mode::offline, std::nullopt, 1.0f, PlaybackExtent::finite(0),
         "BufferWindowError.invalidConfiguration"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own audio system because the jack state is part of the row.
        fixtures::SimulatedAudio rowAudio(capturingTopology(row.jackConnected));
        std::unique_ptr<BufferedAudioSession> session;
        // The outcome is "ok" if nothing was thrown, otherwise the name of the error.
        EXPECT_EQ(outcomeOf([&] {
                      session = std::make_unique<BufferedAudioSession>(row.sampleRate, row.extent, row.mode, row.uid,
                                                                       row.gain, signalSource(), rowAudio.shared());
                  }),
                  row.expected);
        // When the constructor throws, the assignment never happens and the pointer stays null, so
        // there is nothing further to check.
        if (!session) continue;
        EXPECT_EQ(session->state(), State::idle);
        EXPECT_FALSE(session->engine().isRunning());
        EXPECT_EQ(session->engine().mainMixerNode().outputVolume(), row.volume);
        EXPECT_EQ(session->format(), AudioFormat::standard(static_cast<double>(row.sampleRate), 2));
        // The engine must really be on the requested device, not merely have accepted its UID.
        // Rows without a UID skip this.
        if (row.uid) {
            EXPECT_EQ(OutputDeviceInfo::actualOutput(session->engine()).uid, *row.uid);
        }
    }
}

// Both factories must apply the same limits: 1 and maximumTotalFrames are accepted, and the values
// just outside, 0 and maximumTotalFrames + 1, are refused.
TEST_F(SessionTest, FiniteFactoriesBoundTheFrameCount) {
    using Make = std::function<std::unique_ptr<BufferedAudioSession>(std::int64_t)>;
    const Make available = [&](std::int64_t total) {
        return BufferedAudioSession::makeFinite(48000, total, Mode::offline, std::nullopt, signalSource(),
                                                audio.shared());
    };
    // This kind of source returns exactly the frames it is asked for and has no way to say "not
    // yet".
    const Make alwaysReady = [&](std::int64_t total) {
        return BufferedAudioSession::makeFiniteAlwaysReady(
            48000, total, Mode::offline, std::nullopt,
            [](std::int64_t n) { return std::vector<StereoFrame>(static_cast<std::size_t>(n)); }, audio.shared());
    };
    for (const auto& make : {available, alwaysReady}) {
        EXPECT_EQ(outcomeOf([&] { make(0); }), "BufferWindowError.invalidConfiguration");
        EXPECT_EQ(outcomeOf([&] { make(BufferedAudioSession::maximumTotalFrames + 1); }),
                  "BufferWindowError.invalidConfiguration");
        // Only constructed, never started: the point is that the limit itself is accepted and kept
        // as the end frame.
        const auto longest = make(BufferedAudioSession::maximumTotalFrames);
        EXPECT_EQ(longest->window().extent().endFrame(), BufferedAudioSession::maximumTotalFrames);
        const auto shortest = make(1);
        shortest->start();
        // The submission is cut to the programme's length: one frame is counted, not a whole
        // block.
        EXPECT_EQ(shortest->window().submittedFrames(), 1);
    }
}

// Whatever the cause, a failed first start must leave the session halted, the engine stopped and
// no scheduled time behind. The rows hold functions rather than values so that each session and
// host time is made when its row runs.
TEST_F(SessionTest, EveryFailedStartHaltsAndStopsTheEngine) {
    struct Row {
        std::string name;
        std::function<std::unique_ptr<BufferedAudioSession>()> make;
        std::function<std::optional<std::uint64_t>()> hostTime;
        std::string expected;
    };
    // A limit of zero ready frames: the source has nothing to deliver, so start() cannot fill its
    // first block.
    auto never = std::make_shared<std::int64_t>(0);
    const auto none = [] { return std::optional<std::uint64_t>(); };
    const std::vector<Row> rows = {
        {"host time offline", [&] { return make(Mode::offline, std::nullopt); },
         [&] { return std::optional(now() + ticks(1)); }, "AudioHostClockFailure.requiresDeviceOutput"},
        {"host time too close", [&] { return headphones(); }, [&] { return std::optional(now() + ticks(0.02)); },
         "AudioHostClockFailure.missedStartDeadline"},
        {"host time too far", [&] { return headphones(); }, [&] { return std::optional(now() + ticks(31)); },
         "AudioHostClockFailure.invalidStartTime"},
        {"no first block", [&] { return make(Mode::headphoneDevice, headphonesUID, PlaybackExtent::continuous(),
                                             signalSource(never)); },
         none, "AudioSessionFailure.producerNotReady"},
        {"device gone before the start",
         [&] {
             // The device is removed after construction, which would otherwise refuse it with a
             // different error. This row comes last because the removal affects the shared audio
             // system, and a later row asking for headphones would fail to construct.
             auto session = headphones();
             audio.hardware().removeDevice(headphonesUID);
             return session;
         },
         none, "AudioEngineError.deviceUnavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = row.make();
        EXPECT_EQ(outcomeOf([&] { session->start(row.hostTime()); }), row.expected);
        EXPECT_EQ(session->state(), State::halted);
        EXPECT_EQ(session->supplyState(), BufferedAudioSupplyState::halted);
        EXPECT_FALSE(session->engine().isRunning());
        EXPECT_FALSE(session->scheduledStartHostTime());
        // Halted is final: even a plain start without a host time is refused, so a caller needs a
        // new session to try again.
        EXPECT_EQ(outcomeOf([&] { session->start(); }), "AudioSessionFailure.invalidState");
    }
}

// Unlike a failed first start, a call that is merely out of place must do no harm. A second
// start() and a finish() that comes too early both throw invalidState, and the session plays on.
TEST_F(SessionTest, ASecondStartLeavesTheSessionRunning) {
    auto session = headphones();
    session->start();
    // Starting queues four blocks, 16384 frames or about 0.34 s at 48 kHz. This is the reserve
    // that later service() calls top up.
    EXPECT_EQ(session->window().pendingBuffers(), 4);
    EXPECT_EQ(session->supplyState(), BufferedAudioSupplyState::ready);
    EXPECT_EQ(outcomeOf([&] { session->start(); }), "AudioSessionFailure.invalidState");
    EXPECT_EQ(session->state(), State::running);
    EXPECT_TRUE(session->engine().isRunning());
    EXPECT_EQ(outcomeOf([&] { session->finish(); }), "AudioSessionFailure.invalidState");
    EXPECT_EQ(session->state(), State::running);
}

// Between start and the first render there is no render time to read. That is a normal state: the
// read returns empty instead of throwing, and service() neither counts frames nor halts.
TEST_F(SessionTest, NothingIsReadOrObservedBeforeTheFirstRender) {
    auto session = headphones();
    session->start();
    EXPECT_FALSE(session->readNativeEvidenceClock());
    EXPECT_EQ(session->lastNativeEvidenceProbe(), NativeEvidenceReadProbe(Step::renderTime));
    session->service();
    EXPECT_EQ(session->window().renderedFrames(), 0);
    EXPECT_EQ(session->state(), State::running);
}

TEST_F(SessionTest, NativeReadsFollowThePlayerAndSampleTheLatencyOncePerSecond) {
    auto session = headphones();
    session->start();
    std::vector<int> withLatency;
    for (int step = 0; step < 13; ++step) {
        audio.play(headphonesUID, blockFrames);
        session->service();
        const auto reading = session->readNativeEvidenceClock();
        ASSERT_TRUE(reading);
        // The expected values come from the player node itself, so the reading is compared with an
        // independent conversion of the same render time.
        const auto render = session->node().lastRenderTime();
        const auto player = session->node().playerTime(*render);
        const auto& observation = reading->nativeClock.observation;
        EXPECT_EQ(observation.frame(), player->sampleTime);
        EXPECT_EQ(observation.frame(), (step + 1) * blockFrames);
        EXPECT_EQ(observation.outputEpoch(), session->outputEpoch());
        EXPECT_EQ(observation.uptime(), AudioHostTime::secondsForHostTime(render->hostTime));
        EXPECT_EQ(observation.wallTime(), audio.clock().wallNow());
        EXPECT_EQ(reading->programThroughFrame, observation.frame());
        // Nothing moves the clock between the render and the read, so both times are equal and the
        // delay is exactly 0.
        EXPECT_EQ(reading->nativeClock.renderHostTime, now());
        EXPECT_EQ(reading->nativeClock.renderToCaptureSeconds, 0);

        const auto& probe = *session->lastNativeEvidenceProbe();
        EXPECT_EQ(probe.step, Step::complete);
        EXPECT_EQ(probe.playerSampleTime, observation.frame());
        EXPECT_EQ(probe.submittedFrames, session->window().submittedFrames());
        EXPECT_EQ(probe.formatSampleRate, 48000);
        EXPECT_EQ(probe.captureHostTime, now());
        // The latency is optional in a reading. The steps where it appears are collected to check
        // the sampling interval as well as the value.
        if (const auto latency = reading->nativeClock.reportedOutputPresentationLatencySeconds) {
            EXPECT_EQ(*latency, 0.01);
            withLatency.push_back(step);
        }
    }
    // Steps are 4096 frames (85.3 ms) apart: the second read of the latency is due at step 12.
    EXPECT_EQ(withLatency, (std::vector<int>{0, 12}));
    EXPECT_EQ(session->readNativeClock()->observation.frame(), 13 * blockFrames);
}

// A read held up after it took the render time, as a busy machine holds a thread, while the
// device plays on: never paired with the later clock. Up to a quarter second late it still says
// when that render happened; later it is stale, and a read held up inside its clock capture is
// slow. The next read is a fresh one.
TEST_F(SessionTest, AReadHeldUpAfterTheRenderTimeKeepsThatTimeOrIsRefused) {
    using Gap = fixtures::SimulatedAudio::CaptureGap;
    // An empty refusal means the read succeeds. The step is where the read ended: conversion for a
    // stale render time, hostCapture for a slow capture.
    struct Row {
        const char* name;
        double seconds;
        Gap gap;
        std::optional<std::string> refusal;
        Step step;
    };
    const std::vector<Row> rows = {
        {"0.2 s before the capture", 0.2, Gap::beforeCapture, std::nullopt, Step::complete},
        {"0.3 s before the capture", 0.3, Gap::beforeCapture, "AudioHostClockFailure.staleRenderTime", Step::conversion},
        {"20 ms inside the capture", 0.02, Gap::insideCapture, "AudioHostClockFailure.slowCapture", Step::hostCapture},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = headphones();
        session->start();
        audio.play(headphonesUID, blockFrames);
        // Refills the queue to four blocks before the delay. The longest gap, 0.3 s, plays 14400
        // frames, less than the 16384 queued, so the session does not run dry while the read is
        // held up.
        session->service();
        // Taken before the delay, to be compared with the render time that the held-up read
        // reports.
        const std::uint64_t rendered = now();
        const WallInstant renderedWall = audio.clock().wallNow();

        audio.delayNextClockReading(headphonesUID, row.seconds, row.gap);
        std::optional<NativeAudioEvidenceReading> reading;
        const std::string outcome = outcomeOf([&] { reading = session->readNativeEvidenceClock(); });
        EXPECT_GT(audio.hardware().renderedFrames(headphonesUID), blockFrames);  // played on meanwhile
        EXPECT_EQ(session->lastNativeEvidenceProbe()->step, row.step);
        // The probe keeps the render time even when the read is refused, so a refusal can still be
        // traced to its render.
        EXPECT_EQ(session->lastNativeEvidenceProbe()->renderHostTime, rendered);
        if (row.refusal) {
            EXPECT_EQ(outcome, *row.refusal);
        } else {
            ASSERT_TRUE(reading);
            const PlaybackClockObservation& observation = reading->nativeClock.observation;
            EXPECT_EQ(observation.frame(), blockFrames);
            EXPECT_EQ(observation.uptime(), AudioHostTime::secondsForHostTime(rendered));
            // The wall clock moved in 5 ms steps: to within their rounding.
            EXPECT_NEAR(observation.wallTime(), renderedWall, 1e-5);
            EXPECT_NEAR(reading->nativeClock.renderToCaptureSeconds, row.seconds, 1e-6);
        }

        // The delay applied to one clock reading. After this service() the next read must succeed
        // with a later frame and no delay.
        session->service();
        const auto fresh = session->readNativeEvidenceClock();
        ASSERT_TRUE(fresh);
        EXPECT_GT(fresh->nativeClock.observation.frame(), blockFrames);
        EXPECT_EQ(fresh->nativeClock.renderToCaptureSeconds, 0);
    }
}

TEST_F(SessionTest, AScheduledStartIsHonouredBeforeAnyReading) {
    auto session = headphones();
    // 0.1 s is 4800 frames. The first block of 4096 ends before it; the second ends at 8192, so
    // playback starts inside that block and the player's position is above 0 but below one block.
    const std::uint64_t start = now() + ticks(0.1);
    session->start(start);
    EXPECT_EQ(session->scheduledStartHostTime(), start);

    audio.play(headphonesUID, blockFrames);  // 85 ms: the start is not reached
    session->service();
    EXPECT_EQ(session->window().renderedFrames(), 0);
    EXPECT_FALSE(session->readNativeEvidenceClock());
    EXPECT_EQ(session->lastNativeEvidenceProbe()->step, Step::renderTime);

    audio.play(headphonesUID, blockFrames);  // now past it: playing started within the cycle
    session->service();
    const auto reading = session->readNativeEvidenceClock();
    ASSERT_TRUE(reading);
    const auto played = reading->nativeClock.observation.frame();
    EXPECT_GT(played, 0);
    EXPECT_LT(played, blockFrames);
    EXPECT_EQ(session->window().renderedFrames(), played);

    // A render timestamp that lies before the scheduled start (the host clock stepped back) is
    // no reading.
    audio.clock().setHostTicks(start - ticks(0.001));
    // These 128 frames are rendered with the clock standing 1 ms before the scheduled start. The
    // player's sample time still moves on, so it is the host time that gives the early stamp away.
    audio.hardware().advance(headphonesUID, 128);
    EXPECT_FALSE(session->readNativeEvidenceClock());
    const auto& probe = *session->lastNativeEvidenceProbe();
    EXPECT_EQ(probe.step, Step::scheduledStart);
    EXPECT_EQ(probe.renderHostTime, start - ticks(0.001));
    EXPECT_EQ(probe.playerSampleTime, played + 128);
    // The check against the scheduled start comes before the host clock capture, so no capture
    // time was recorded.
    EXPECT_FALSE(probe.captureHostTime);
}

// Each fault is met twice: first by a read, which throws and names its step but leaves the session
// running, then by service(), which throws the same error and halts. A pulled jack counts as a
// configuration change, not as a wrong device.
TEST_F(SessionTest, FaultsWhileRunningFailTheReadAtTheirStepAndHaltTheService) {
    struct Row {
        std::string name;
        std::function<void(BufferedAudioSession&)> fault;
        std::string expected;
        Step step;
        ObservationRejectReason reason;  // how the evidence path classifies the failed read
    };
    const std::vector<Row> rows = {
        {"configuration notification", [](auto& s) { s.injectConfigurationNotificationForTesting(); },
         "AudioSessionFailure.configurationChanged", Step::configuration,
         ObservationRejectReason::configurationChanged},
        {"jack pulled", [&](auto&) { audio.hardware().setJackConnected(headphonesUID, false); },
         "AudioSessionFailure.configurationChanged", Step::configuration,
         ObservationRejectReason::configurationChanged},
        {"engine stopped", [](auto& s) { s.engine().stop(); }, "AudioSessionFailure.engineStopped", Step::engine,
         ObservationRejectReason::engineStopped},
        {"output unit moved to the speaker", [](auto& s) { s.engine().outputUnit()->setCurrentDevice(41); },
         "OutputDeviceFailure.differentDevice", Step::outputIdentity,
         ObservationRejectReason::outputDeviceMismatch},
        {"output unit unreadable",
         [&](auto&) {
             AudioHardware::OutputUnitFaults faults;
             // Before "::" the language looks up namespaces and types, not objects, so this audio
             // is not the fixture's member of the same name.
             faults.readStatus = audio::unspecifiedError;
             audio.hardware().setOutputUnitFaults(faults);
         },
         "OSStatusError.status", Step::outputIdentity,
         ObservationRejectReason::unclassifiedAcquisition},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one audio system, so the previous row's faults are undone first. This
        // must come before headphones(), which cannot construct a session while the jack is out.
        audio.hardware().setOutputUnitFaults({});
        audio.hardware().setJackConnected(headphonesUID, true);
        auto session = headphones();
        session->start();
        audio.play(headphonesUID, blockFrames);
        session->service();
        // A good read before the fault shows that the failure below comes from the fault and not
        // from the setup.
        ASSERT_TRUE(session->readNativeEvidenceClock());

        row.fault(*session);
        // The exception is kept so that its name and its classification are both checked on one
        // read. A second read would replace the probe that belongs to it.
        std::exception_ptr error;
        try {
            session->readNativeEvidenceClock();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(error); }), row.expected);
        EXPECT_EQ(session->lastNativeEvidenceProbe(), NativeEvidenceReadProbe(row.step));
        EXPECT_EQ(ObservationClassifier::acquisition(error, session->lastNativeEvidenceProbe()->step), row.reason);
        EXPECT_EQ(session->state(), State::running);  // a read never halts

        EXPECT_EQ(outcomeOf([&] { session->service(); }), row.expected);
        EXPECT_EQ(session->state(), State::halted);
        EXPECT_FALSE(session->engine().isRunning());
        EXPECT_EQ(outcomeOf([&] { session->service(); }), "AudioSessionFailure.invalidState");
        EXPECT_EQ(outcomeOf([&] { session->readNativeEvidenceClock(); }), "AudioSessionFailure.invalidState");
        // Once halted, a read stops at its very first step, the state check, whatever the original
        // fault was.
        EXPECT_EQ(session->lastNativeEvidenceProbe(), NativeEvidenceReadProbe(Step::state));
    }
}

TEST_F(SessionTest, ASourceThatFallsBehindEndsTheSessionWithAnUnderrun) {
    // Exactly the four blocks that start() submits, so nothing is left for the first refill.
    auto ready = std::make_shared<std::int64_t>(4 * blockFrames);
    auto session = make(Mode::headphoneDevice, headphonesUID, PlaybackExtent::continuous(), signalSource(ready));
    session->start();
    audio.play(headphonesUID, blockFrames);
    session->service();
    EXPECT_EQ(session->window().submittedFrames(), 4 * blockFrames);
    // A source that has nothing ready is not yet an error: three blocks, 12288 frames, are still
    // queued, and the session just reports that it is waiting.
    EXPECT_EQ(session->supplyState(), BufferedAudioSupplyState::waitingForProducer);

    // Plays those last three blocks. The queue is now empty in a continuous programme, so
    // service() must report an underrun and halt.
    audio.play(headphonesUID, 3 * blockFrames);
    EXPECT_EQ(outcomeOf([&] { session->service(); }), "BufferWindowError.underrun");
    EXPECT_EQ(session->state(), State::halted);
}

TEST_F(SessionTest, AFiniteProgrammeFinishesAtItsEnd) {
    auto session = headphones(PlaybackExtent::finite(10000));
    session->start();
    // 10000 frames fit in three blocks, 4096 + 4096 + 1808, fewer than the four a start can queue,
    // so the whole programme is submitted at once.
    EXPECT_EQ(session->supplyState(), BufferedAudioSupplyState::fullySubmitted);
    audio.play(headphonesUID, 9000);
    session->service();
    EXPECT_EQ(session->readNativeClock()->observation.frame(), 9000);

    audio.play(headphonesUID, 3000);  // the player runs on past the end in silence
    session->service();
    const auto reading = session->readNativeEvidenceClock();
    // The observed frame follows the player, 9000 + 3000 = 12000, while programThroughFrame stops
    // at the programme's end, 10000. Code that needs the programme position must use the latter.
    EXPECT_EQ(reading->nativeClock.observation.frame(), 12000);
    EXPECT_EQ(reading->programThroughFrame, 10000);
    EXPECT_FALSE(session->readNativeClock());  // nothing of the programme is left to time

    EXPECT_EQ(session->window().renderedFrames(), 10000);
    // Accepted now because all 10000 frames have been rendered; this also stops the engine.
    session->finish();
    EXPECT_EQ(session->state(), State::finished);
    EXPECT_FALSE(session->engine().isRunning());
    // A late halt() must not turn a completed session into a halted one.
    session->halt();
    EXPECT_EQ(session->state(), State::finished);
}

}  // namespace
}  // namespace sorvanti

/*
 * Drives a BufferedAudioSession against simulated hardware and compares the captured samples with
 * a reference signal. The usual cycle is to construct the session, start it, let the device or
 * engine render a stretch, then call service() and check the window's counts and the reported
 * position. The rendered stretch has to come before service(), because the session learns from it
 * how far playback got and what to submit next. Captures are interleaved stereo, so sample counts
 * and offsets are twice the frame counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SimulatedAudio.h"
#include "PCMProducerTestSupport.h"
#include "SorvantiPlatform/WavRecorder.h"

// What the simulated devices really play when an output session drives them: stepped by the
// test, paced on the host clock by the device's own render thread, and offline.
namespace sorvanti {
namespace {

using namespace testing;
using Mode = BufferedAudioSession::Mode;
using State = BufferedAudioSessionState;

// An empty vector passes too, so a caller that needs proof that something was played must also
// check the size.
bool allZero(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

// With no UID the muted session goes to the default output, here the speaker. Position and silence
// are checked separately: the frame counts must advance exactly as they would for audible output.
TEST(BufferedAudioSessionPlaybackTest, MutedOutputPlaysZerosWhileItsFramesAdvance) {
    fixtures::SimulatedAudio audio(capturingTopology());
    BufferedAudioSession session(48000, PlaybackExtent::continuous(), Mode::mutedDevice, std::nullopt, 1.0f,
                                 signalSource(), audio.shared());
    EXPECT_EQ(session.engine().mainMixerNode().outputVolume(), 0.0f);
    // Even at full volume the muted node only has silence to play.
    session.engine().mainMixerNode().setOutputVolume(1.0f);
    session.start();
    for (int step = 1; step <= 3; ++step) {
        audio.play(speakerUID, blockFrames);  // the default output
        session.service();
        EXPECT_EQ(session.window().renderedFrames(), step * blockFrames);
        EXPECT_EQ(session.readNativeEvidenceClock()->nativeClock.observation.frame(), step * blockFrames);
    }
    // Three blocks have been played and four are still queued, the same depth that start() fills,
    // which makes 7 * blockFrames.
    EXPECT_EQ(session.window().submittedFrames(), 7 * blockFrames);
    const auto played = audio.hardware().capturedSamples(speakerUID);
    // Three blocks of two-channel frames. This size check also keeps the zero check below from
    // passing on an empty capture.
    EXPECT_EQ(played.size(), static_cast<std::size_t>(3 * blockFrames * 2));
    EXPECT_TRUE(allZero(played));
    EXPECT_TRUE(allZero(audio.hardware().capturedSamples(headphonesUID)));
}

// The gain is the constructor argument and the volume is the factor expected in the capture. They
// differ for the audition, where gain 1.0 still plays at 0.125.
TEST(BufferedAudioSessionPlaybackTest, HeadphoneModesPlayTheSignalAtTheirVolume) {
    struct Row {
        Mode mode;
        float gain;
        float volume;
    };
    // The volumes 1, 0.5 and 0.125 are powers of two, so scaling a float by them changes just the
    // exponent and the exact comparison below holds. A volume such as 0.3 could bring in rounding
    // differences.
    for (const auto& row : {Row{Mode::headphoneDevice, 1.0f, 1.0f}, Row{Mode::headphoneTrialDevice, 0.5f, 0.5f},
                            Row{Mode::headphoneAudition, 1.0f, 0.125f}}) {
        SCOPED_TRACE(row.volume);
        fixtures::SimulatedAudio audio(capturingTopology());
        BufferedAudioSession session(48000, PlaybackExtent::finite(48000), row.mode, headphonesUID, row.gain,
                                     signalSource(), audio.shared());
        session.start();
        audio.play(headphonesUID, 2 * blockFrames);
        session.service();
        const auto played = framesOf(audio.hardware().capturedSamples(headphonesUID), 0, 2 * blockFrames);
        auto expected = signalFrames(2 * blockFrames);
        for (auto& frame : expected) frame = {frame.left * row.volume, frame.right * row.volume};
        EXPECT_EQ(played, expected);
        // Passes whether the speaker captured silence or nothing at all; what matters is that none
        // of the signal reached it.
        EXPECT_TRUE(allZero(audio.hardware().capturedSamples(speakerUID)));
    }
}

// The whole path: the PCM producer renders on its worker, the session pulls its blocks, the
// device plays them into a WAV file.
TEST(BufferedAudioSessionPlaybackTest, ProducerBlocksReachTheRecordingInOrder) {
    ScratchDirectory directory;
    const auto wav = directory / "headphones.wav";
    auto topology = capturingTopology();
    topology.devices[1].recordingPath = wav;
    // The topology is moved into the simulation, so the recording path has to be set before this
    // line.
    fixtures::SimulatedAudio audio(std::move(topology));

    constexpr std::int64_t total = 30000;
    // Declared before the session because the session's source lambda refers to it: locals are
    // destroyed in reverse order, so the producer outlives its user.
    SteppedProducer producer(configuration(PlaybackExtent::finite(total)));
    // The first blocks must exist before start(), which fails with producerNotReady when the
    // source has nothing to give.
    producer.run();
    BufferedAudioSession session(
        48000, PlaybackExtent::finite(total), Mode::headphoneDevice, headphonesUID, 1.0f,
        [&](std::int64_t frames) { return producer->take(frames, producer.generation()); }, audio.shared());
    session.start();
    // Each pass plays 1024 frames. After 29 passes 29696 frames are out, so a 30th is needed; it
    // brings the device to 30720, and the last 720 frames are the silent tail checked at the end.
    while (session.window().renderedFrames() < total) {
        producer.run();
        audio.play(headphonesUID, 1024);
        session.service();
        // Tells the producer how far playback has got, under the same generation that the source
        // lambda uses for take().
        producer->confirm(session.window().renderedFrames(), producer.generation());
    }
    session.finish();
    audio.hardware().finishRecording(headphonesUID);

    const auto recorded = WavRecorder::read(wav);
    EXPECT_EQ(recorded.sampleRate, 48000);
    EXPECT_EQ(recorded.channels, 2);
    EXPECT_EQ(framesOf(recorded.samples, 0, total), referenceFrames(total));
    // The device went on in silence once the programme had ended.
    EXPECT_TRUE(allZero(std::vector<float>(recorded.samples.begin() + 2 * total, recorded.samples.end())));
}

// Offline there is no device to pace the session: the test pulls frames from the engine itself.
// The position therefore comes from the offline read, and the native clock read is refused at its
// mode step.
TEST(BufferedAudioSessionPlaybackTest, OfflineSessionRendersThroughTheEngineAndReportsItsPosition) {
    fixtures::SimulatedAudio audio(capturingTopology());
    BufferedAudioSession session(48000, PlaybackExtent::finite(5000), Mode::offline, std::nullopt, 1.0f,
                                 signalSource(), audio.shared());
    session.start();
    EXPECT_EQ(outcomeOf([&] { session.readNativeEvidenceClock(); }), "AudioHostClockFailure.requiresDeviceOutput");
    EXPECT_EQ(session.lastNativeEvidenceProbe()->step, NativeEvidenceReadProbe::Step::mode);

    AudioPCMBuffer buffer(session.format(), BufferedAudioSession::offlineMaximumFrameCount);
    // One request over the engine's limit must throw without using up any signal, since the frames
    // collected below still have to begin at frame 0.
    EXPECT_THROW(session.engine().renderOffline(1025, buffer), AudioEngineError);
    std::vector<StereoFrame> rendered;
    // Six passes of 1000 frames go past the 5000-frame programme on purpose. On the last pass 6000
    // frames have been rendered, but the position stays at 5000.
    while (rendered.size() < 6000) {
        session.engine().renderOffline(1000, buffer);
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            rendered.push_back({buffer.channelData(0)[i], buffer.channelData(1)[i]});
        }
        session.service();
        EXPECT_EQ(session.readOfflineEvidencePositionForTesting(),
                  std::min<std::int64_t>(static_cast<std::int64_t>(rendered.size()), 5000));
    }
    // Drops the frames after the programme's end so that the comparison covers exactly the signal.
    rendered.resize(5000);
    EXPECT_EQ(rendered, signalFrames(5000));
    session.finish();

    // The reverse case: a running device session refuses the offline position read.
    fixtures::SimulatedAudio other(capturingTopology());
    BufferedAudioSession device(48000, PlaybackExtent::continuous(), Mode::mutedDevice, std::nullopt, 1.0f,
                                signalSource(), other.shared());
    device.start();
    EXPECT_EQ(outcomeOf([&] { device.readOfflineEvidencePositionForTesting(); }), "AudioSessionFailure.invalidState");
}

// The read moves through three outcomes: invalidState before start, frame 0 once started, and
// configurationChanged after the notification. The service() call then reports the same change and
// halts the session.
TEST(BufferedAudioSessionPlaybackTest, ConfigurationChangeEndsAnOfflinePositionRead) {
    fixtures::SimulatedAudio audio(capturingTopology());
    BufferedAudioSession session(48000, PlaybackExtent::continuous(), Mode::offline, std::nullopt, 1.0f,
                                 signalSource(), audio.shared());
    EXPECT_EQ(outcomeOf([&] { session.readOfflineEvidencePositionForTesting(); }), "AudioSessionFailure.invalidState");
    session.start();
    EXPECT_EQ(session.readOfflineEvidencePositionForTesting(), 0);
    session.injectConfigurationNotificationForTesting();
    EXPECT_EQ(outcomeOf([&] { session.readOfflineEvidencePositionForTesting(); }),
              "AudioSessionFailure.configurationChanged");
    EXPECT_EQ(outcomeOf([&] { session.service(); }), "AudioSessionFailure.configurationChanged");
    EXPECT_EQ(session.state(), State::halted);
}

// The device renders on its own thread as the host clock moves, as in the program; the clock is
// the test's, so how much is rendered never depends on the machine's speed.
TEST(BufferedAudioSessionPlaybackTest, DevicePacedOnTheHostClockPlaysTheSession) {
    auto clock = std::make_shared<ManualClock>();
    // The hardware is made directly, not through SimulatedAudio, so that the test holds the clock
    // that paces the render thread.
    const auto hardware = SimulatedAudioHardware::make(capturingTopology(true, AudioTopology::Rendering::realTime), clock);
    // Steps of 0.1 s: a whole number of frames and of host ticks.
    constexpr std::int64_t stepFrames = 4800;
    constexpr std::int64_t total = 10 * stepFrames;
    BufferedAudioSession session(48000, PlaybackExtent::finite(total), Mode::headphoneDevice, headphonesUID, 1.0f,
                                 signalSource(), hardware);
    session.start();
    // Frames are counted from what the device had already rendered when the session started, and
    // the same offset locates the signal in the capture.
    std::int64_t due = hardware->renderedFrames(headphonesUID);
    const std::int64_t startedAt = due;
    for (int step = 1; step <= 10; ++step) {
        // One tick is a nanosecond here, so 100,000,000 ticks are 0.1 s, or 4800 frames at 48 kHz.
        clock->setHostTicks(clock->hostTicks() + 100'000'000);
        due += stepFrames;
        // The render thread needs real time to catch up with the moved clock. Calling service()
        // before it has done so could count too few frames, and a fatal assertion avoids waiting
        // again on a device that is stuck.
        ASSERT_TRUE(eventually([&] { return hardware->renderedFrames(headphonesUID) >= due; }));
        session.service();
    }
    EXPECT_EQ(session.window().renderedFrames(), total);
    session.finish();
    const auto played = hardware->capturedSamples(headphonesUID);
    EXPECT_EQ(framesOf(played, static_cast<std::size_t>(startedAt), total), signalFrames(total));
}

}  // namespace
}  // namespace sorvanti

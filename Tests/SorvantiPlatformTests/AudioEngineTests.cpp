/*
 * Checks how an audio engine and its player node behave on simulated hardware, where the test owns
 * the clock and decides when time passes. Buffers go from the node's queue through the engine to a
 * device, which can keep what it rendered in memory or in a WAV file for comparison. Devices
 * driven by the test render when it calls advance or play, while real-time devices render from a
 * thread of their own as the clock moves. The offline tests leave the device out and pull frames
 * straight from the engine. Host ticks are nanoseconds, so at 48000 Hz 100'000'000 ticks make 4800
 * frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Fixtures/Eventually.h"
#include "Fixtures/SimulatedAudio.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/AudioHostTime.h"
#include "SorvantiPlatform/WavRecorder.h"

namespace sorvanti {
namespace {

// The hardware's calls find a device by this string, while output units take numeric IDs such as
// 41 and 42. It names the first device of the default topology, the one capturingSpeaker sets up.
constexpr const char* speaker = "BuiltInSpeakerDevice";
const AudioFormat stereo48k = AudioFormat::standard(48000, 2);

// A buffer whose samples are distinct per frame and channel, so any misplaced frame shows.
AudioPCMBuffer ramp(std::uint32_t frames, float base) {
    AudioPCMBuffer buffer(stereo48k, frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A step of 1/65536 is exact in a float and far coarser than float spacing below 1, so
        // neighbouring frames stay distinct. Over 4096 frames the ramp rises by less than 0.0625,
        // so ramps based at 0.1, 0.2 and 0.3 share no value and a swapped buffer shows too.
        buffer.channelData(0)[i] = base + static_cast<float>(i) / 65536.0f;
        buffer.channelData(1)[i] = -base - static_cast<float>(i) / 65536.0f;
    }
    // Readers count frames by this length and not by the capacity given to the constructor, so it
    // has to be set once the samples are in.
    buffer.setFrameLength(frames);
    return buffer;
}

// Frame i of the buffer lands at 2 * i (left) and 2 * i + 1 (right), the layout captured and
// recorded samples have as well. It reads channels 0 and 1, so the buffer must be stereo.
void appendInterleaved(std::vector<float>& out, const AudioPCMBuffer& buffer) {
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        out.push_back(buffer.channelData(0)[i]);
        out.push_back(buffer.channelData(1)[i]);
    }
}

// Capturing has to be set in the topology before the hardware is built from it. Without a path the
// device keeps its samples in memory only; with one it writes them to that WAV file too.
AudioTopology capturingSpeaker(std::optional<std::filesystem::path> wav = std::nullopt) {
    auto topology = AudioTopology::defaultTopology();
    topology.devices[0].captureInMemory = true;
    topology.devices[0].recordingPath = std::move(wav);
    return topology;
}

// Owns a fresh directory and removes it with its contents at the end of the scope. Tests declare
// it before the hardware, so it is destroyed after the hardware that records into it or looks for
// a hold file there.
struct TempDirectory {
    std::filesystem::path path;
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvanti-audio-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, which is why the pattern
        // is a mutable local string and not a temporary.
        path = mkdtemp(pattern.data());
    }
    ~TempDirectory() { std::filesystem::remove_all(path); }
};

// One engine with one stereo player node attached and connected, both still idle: the test
// schedules buffers, starts the engine and then plays the node. Several of these can share one
// hardware. A test that needs another format connects the node again before it schedules.
struct Playback {
    std::shared_ptr<AudioEngine> engine;
    std::shared_ptr<AudioPlayerNode> node = std::make_shared<AudioPlayerNode>();
    explicit Playback(const std::shared_ptr<AudioHardware>& hardware) : engine(AudioEngine::make(hardware)) {
        engine->attach(node);
        engine->connect(node, stereo48k);
    }
};

// Three buffers of 4096 frames are queued and 8192 frames rendered, so the device must hold
// exactly the first two, and the third stays queued. Memory capture and WAV file are held against
// the same expected samples.
TEST(SimulatedAudioEngineTest, ScheduledBuffersReachTheDeviceInOrder) {
    TempDirectory directory;
    const auto wav = directory.path / "speaker.wav";
    fixtures::SimulatedAudio audio(capturingSpeaker(wav));
    Playback playback(audio.shared());
    std::vector<float> scheduled;
    for (int i = 0; i < 3; ++i) {
        const auto buffer = ramp(4096, 0.1f * static_cast<float>(i + 1));
        playback.node->scheduleBuffer(buffer);
        appendInterleaved(scheduled, buffer);
    }
    playback.engine->start();
    playback.node->play();

    // An arbitrary time, 5000 s, set before the cycle is rendered: advance does not move the clock
    // itself, so the render time must carry exactly this value.
    audio.clock().setHostTicks(5'000'000'000'000ULL);
    audio.hardware().advance(speaker, 8192);

    const auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    EXPECT_TRUE(render->hostTimeValid);
    EXPECT_EQ(render->hostTime, audio.clock().hostTicks());
    const auto player = playback.node->playerTime(*render);
    ASSERT_TRUE(player && player->sampleTimeValid);
    EXPECT_EQ(player->sampleTime, 8192);
    EXPECT_EQ(player->sampleRate, 48000);
    EXPECT_EQ(playback.node->queuedFrames(), 4096);

    // Two samples per frame, so the first 8192 frames are the first 16384 interleaved values.
    const std::vector<float> expected(scheduled.begin(), scheduled.begin() + 2 * 8192);
    EXPECT_EQ(audio.hardware().capturedSamples(speaker), expected);
    // The recording is finished before it is read back, so the file is complete by then.
    audio.hardware().finishRecording(speaker);
    const auto recorded = WavRecorder::read(wav);
    EXPECT_EQ(recorded.sampleRate, 48000);
    EXPECT_EQ(recorded.channels, 2);
    EXPECT_EQ(recorded.samples, expected);
}

// The recording maps to player time: "<wav>.starts" names the recorded frame of each player
// start, also of a start inside a cycle and of a start after the device rendered silence.
TEST(SimulatedAudioEngineTest, TheRecordingNamesTheFrameOfEachPlayerStart) {
    TempDirectory directory;
    const auto wav = directory.path / "speaker.wav";
    fixtures::SimulatedAudio audio(capturingSpeaker(wav));
    audio.hardware().advance(speaker, 1000);  // silence before any engine runs
    Playback playback(audio.shared());
    playback.node->scheduleBuffer(ramp(4096, 0.25f));
    playback.engine->start();
    const std::uint64_t start = audio.clock().hostTicks() + 50'000'000;
    playback.node->play(start);
    // The next cycle of 1024 frames ends 512 frames after the start: recorded frame 1000 + 512.
    audio.clock().setHostTicks(start + static_cast<std::uint64_t>(std::ceil(512 * 1e9 / 48000)));
    audio.hardware().advance(speaker, 1024);
    // Stopping drops the 3584 frames of the first buffer that have not played. The next start
    // therefore begins with the 0.5 ramp, as the check of frame 2024 shows.
    playback.node->stop();
    playback.node->scheduleBuffer(ramp(1024, 0.5f));
    // Without a host time the node starts with the next cycle. That cycle begins at recorded frame
    // 1000 + 1024 = 2024, the second line expected in the starts file.
    playback.node->play();
    audio.hardware().advance(speaker, 1024);
    audio.hardware().finishRecording(speaker);

    std::ifstream starts(wav.string() + ".starts");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(starts)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1512\n2024\n");
    const auto recorded = WavRecorder::read(wav);
    // Frame 1511 is the last silent one before the start. The index is doubled because the samples
    // are interleaved, and it picks the left channel.
    EXPECT_EQ(recorded.samples[2 * 1511], 0.0f);
    EXPECT_EQ(recorded.samples[2 * 1512], 0.25f);
    EXPECT_EQ(recorded.samples[2 * 2024], 0.5f);
}

TEST(SimulatedAudioEngineTest, MainMixerVolumeScalesTheOutput) {
    fixtures::SimulatedAudio audio(capturingSpeaker());
    Playback playback(audio.shared());
    playback.engine->mainMixerNode().setOutputVolume(0.0f);
    playback.node->scheduleBuffer(ramp(1024, 0.5f));
    playback.engine->start();
    playback.node->play();
    audio.play(speaker, 1024);
    for (const float sample : audio.hardware().capturedSamples(speaker)) ASSERT_EQ(sample, 0.0f);
    // Muting happens after the node in the path: the buffer is used up at the normal pace although
    // nothing of it can be heard.
    EXPECT_EQ(playback.node->queuedFrames(), 0);
}

// A pending start is told apart from no start at all. Here playerTime returns a value whose sample
// time is not valid yet, whereas a node that was never played gets no value.
TEST(SimulatedAudioEngineTest, StartAtAFutureHostTimeHasNoPlayerTimeUntilReached) {
    fixtures::SimulatedAudio audio(capturingSpeaker());
    Playback playback(audio.shared());
    const auto buffer = ramp(2048, 0.25f);
    playback.node->scheduleBuffer(buffer);
    playback.engine->start();
    const std::uint64_t start = audio.clock().hostTicks() + 50'000'000;  // 50 ms ahead
    playback.node->play(start);

    audio.hardware().advance(speaker, 1024);  // the cycle ends before the start
    auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    auto player = playback.node->playerTime(*render);
    ASSERT_TRUE(player);
    EXPECT_FALSE(player->sampleTimeValid);

    // The next cycle of 1024 frames ends 512 frames after the start.
    const double period = 1e9 / 48000;
    // 512 frames last 10,666,666.67 ns. Rounding up to 10,666,667 keeps the end of the cycle from
    // falling short of the player's frame 512.
    audio.clock().setHostTicks(start + static_cast<std::uint64_t>(std::ceil(512 * period)));
    audio.hardware().advance(speaker, 1024);
    render = playback.node->lastRenderTime();
    player = playback.node->playerTime(*render);
    ASSERT_TRUE(player && player->sampleTimeValid);
    EXPECT_EQ(player->sampleTime, 512);

    const auto captured = audio.hardware().capturedSamples(speaker);
    ASSERT_EQ(captured.size(), 2u * 2048);
    // The first cycle gives 1024 silent frames and the second 512 more before the start, 1536 in
    // all. An assertion stops at the first wrong sample instead of reporting thousands.
    for (std::size_t i = 0; i < 2 * 1536; ++i) ASSERT_EQ(captured[i], 0.0f) << i;
    EXPECT_EQ(captured[2 * 1536], buffer.channelData(0)[0]);
    // Captured frame 2047 is 511 frames after the start at 1536, so it must equal the buffer's
    // frame 511; the + 1 picks the right channel.
    EXPECT_EQ(captured[2 * 2047 + 1], buffer.channelData(1)[511]);
}

TEST(SimulatedAudioEngineTest, NodeThatWasNeverPlayedHasNoPlayerTime) {
    fixtures::SimulatedAudio audio;
    Playback playback(audio.shared());
    // Before the first cycle there is no render time at all, so callers have to check for that
    // before they ask for a player time.
    EXPECT_FALSE(playback.node->lastRenderTime());
    playback.engine->start();
    audio.play(speaker, 512);
    const auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    EXPECT_FALSE(playback.node->playerTime(*render));
    EXPECT_DOUBLE_EQ(playback.node->outputPresentationLatency(), 0.01);
}

// Offline the caller sets the pace: sample time grows by the frames asked for, no valid host time
// exists, and no device runs. The mode is enabled before the engine starts, as a running engine
// refuses it.
TEST(SimulatedAudioEngineTest, OfflineRenderingInStepsOfAtMost1024Frames) {
    fixtures::SimulatedAudio audio;
    Playback playback(audio.shared());
    playback.engine->enableManualRenderingMode(stereo48k, 1024);
    const auto buffer = ramp(3000, 0.3f);
    playback.node->scheduleBuffer(buffer);
    playback.engine->start();
    playback.node->play();
    // A start at a host time means nothing without a host clock. The refusal leaves the plain
    // play() above in force, and rendering goes on from frame 0.
    EXPECT_THROW(playback.node->play(audio.clock().hostTicks()), AudioEngineError);

    // Its capacity of 2048 exceeds the 1025 frames asked for further down, so that request can
    // fail only on the limit of 1024 set above and not for lack of room.
    AudioPCMBuffer output(stereo48k, 2048);
    std::vector<float> rendered;
    for (const std::uint32_t step : {1024u, 1024u, 952u}) {
        EXPECT_EQ(playback.engine->renderOffline(step, output), AudioEngineManualRenderingStatus::success);
        EXPECT_EQ(output.frameLength(), step);
        appendInterleaved(rendered, output);
    }
    EXPECT_EQ(playback.engine->manualRenderingSampleTime(), 3000);
    std::vector<float> expected;
    appendInterleaved(expected, buffer);
    EXPECT_EQ(rendered, expected);

    try {
        playback.engine->renderOffline(1025, output);
        FAIL() << "1025 frames rendered";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.errorCase(), AudioEngineError::Case::renderFailed);
    }
    // The refused request has neither moved the sample time nor used up anything, so a caller may
    // go on with a smaller step.
    EXPECT_EQ(playback.engine->manualRenderingSampleTime(), 3000);
    const auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    EXPECT_FALSE(render->hostTimeValid);
    EXPECT_EQ(playback.node->playerTime(*render)->sampleTime, 3000);
    // Offline the hardware renders nothing of this engine.
    EXPECT_FALSE(playback.engine->runningDevice());
}

// Render cycles that start and end inside buffers, a buffer shorter than its capacity, a
// one-frame buffer, a buffer changed after it was scheduled, and silence once the queue runs dry.
TEST(SimulatedAudioEngineTest, OfflineRenderingJoinsBuffersAcrossCyclesThenPlaysSilence) {
    fixtures::SimulatedAudio audio;
    Playback playback(audio.shared());
    playback.engine->enableManualRenderingMode(stereo48k, 1024);
    AudioPCMBuffer shortened = ramp(900, 0.1f);
    // Frames 700 to 899 still hold samples in memory but no longer belong to the buffer; they must
    // neither play nor count as queued.
    shortened.setFrameLength(700);
    AudioPCMBuffer changedLater = ramp(1500, 0.3f);
    std::vector<float> expected;
    appendInterleaved(expected, shortened);
    appendInterleaved(expected, ramp(1, 0.2f));
    appendInterleaved(expected, changedLater);
    // The queue holds 700 + 1 + 1500 = 2201 frames and the steps below ask for 3072, so the last
    // 871 frames are expected as zeros.
    expected.resize(2 * 3 * 1024, 0.0f);
    playback.node->scheduleBuffer(shortened);
    playback.node->scheduleBuffer(ramp(1, 0.2f));
    playback.node->scheduleBuffer(changedLater);
    // Expected already holds the old value, so this passes only if the node keeps the samples as
    // they were when the buffer was scheduled.
    changedLater.channelData(0)[0] = 0.9f;
    EXPECT_EQ(playback.node->queuedFrames(), 2201);
    playback.engine->start();
    playback.node->play();

    AudioPCMBuffer output(stereo48k, 1024);
    std::vector<float> rendered;
    // The cycles end at frames 500, 1524, 2548 and 3072. The first ends inside the first buffer,
    // the second spans all three, the third runs out of samples at 2201, and the fourth is pure
    // silence.
    for (const std::uint32_t step : {500u, 1024u, 1024u, 524u}) {
        playback.engine->renderOffline(step, output);
        appendInterleaved(rendered, output);
    }
    EXPECT_EQ(rendered, expected);
    EXPECT_EQ(playback.node->queuedFrames(), 0);
}

TEST(SimulatedAudioEngineTest, OfflineRenderingPlaysAMonoNodeOnBothChannels) {
    fixtures::SimulatedAudio audio;
    Playback playback(audio.shared());
    const AudioFormat mono48k = AudioFormat::standard(48000, 1);
    // Connecting again replaces the stereo format given by Playback. From here on the node takes
    // mono buffers and refuses the stereo ramp below.
    playback.engine->connect(playback.node, mono48k);
    playback.engine->enableManualRenderingMode(stereo48k, 1024);
    AudioPCMBuffer mono(mono48k, 3);
    for (std::uint32_t i = 0; i < 3; ++i) mono.channelData(0)[i] = 0.25f * static_cast<float>(i + 1);
    mono.setFrameLength(3);
    EXPECT_THROW(playback.node->scheduleBuffer(ramp(3, 0.1f)), AudioEngineError);
    playback.node->scheduleBuffer(mono);
    playback.engine->start();
    playback.node->play();

    // One frame longer than the buffer, so the last frame shows the silence after it on both
    // channels.
    AudioPCMBuffer output(stereo48k, 4);
    playback.engine->renderOffline(4, output);
    std::vector<float> rendered;
    appendInterleaved(rendered, output);
    EXPECT_EQ(rendered, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f, 0.0f, 0.0f}));
}

TEST(SimulatedAudioEngineTest, ManualRenderingIsRefusedWhileRunning) {
    fixtures::SimulatedAudio audio;
    Playback playback(audio.shared());
    playback.engine->start();
    EXPECT_THROW(playback.engine->enableManualRenderingMode(stereo48k, 1024), AudioEngineError);
}

// The fault is a function of the hardware because each case builds its own, so that no fault
// carries over to the next case.
struct FaultCase {
    const char* name;
    std::function<void(SimulatedAudioHardware&)> inject;
    bool wentAway;  // the device went away or changed, rather than told of a change while there
};

TEST(SimulatedAudioEngineTest, HardwareFaultsStopTheEngineAndNotify) {
    const FaultCase cases[] = {
        {"device gone", [](SimulatedAudioHardware& h) { h.removeDevice("BuiltInHeadphoneOutputDevice"); }, true},
        {"jack pulled", [](SimulatedAudioHardware& h) { h.setJackConnected("BuiltInHeadphoneOutputDevice", false); },
         true},
        {"configuration", [](SimulatedAudioHardware& h) { h.postConfigurationChange("BuiltInHeadphoneOutputDevice"); },
         false},
        {"not alive", [](SimulatedAudioHardware& h) { h.setDeviceAlive("BuiltInHeadphoneOutputDevice", false); }, true},
    };
    for (const auto& c : cases) {
        fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
        Playback playback(audio.shared());
        // Device 42 is the headphones, the device the faults are aimed at. Binding the engine to
        // it makes the fault hit the running device.
        ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(42), audio::noError);
        int notified = 0;
        playback.engine->addConfigurationChangeObserver([&] { ++notified; });
        playback.engine->start();
        EXPECT_EQ(playback.engine->runningDevice(), 42u);
        EXPECT_FALSE(playback.engine->outputDeviceWentAway());
        c.inject(audio.hardware());
        // The hardware stops the engine and notifies within the injecting call, so the results can
        // be checked at once without waiting.
        EXPECT_FALSE(playback.engine->isRunning()) << c.name;
        EXPECT_EQ(notified, 1) << c.name;
        EXPECT_EQ(playback.engine->outputDeviceWentAway(), c.wentAway) << c.name;
        // Stopping the engine afterwards keeps why the hardware stopped it.
        playback.engine->stop();
        EXPECT_EQ(playback.engine->outputDeviceWentAway(), c.wentAway) << c.name;
    }
}

// A removed device put back is listed and alive again, as it was: an engine starts on it anew.
TEST(SimulatedAudioEngineTest, ARemovedDevicePutBackPlaysAgain) {
    fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
    Playback playback(audio.shared());
    ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(42), audio::noError);
    playback.engine->start();
    audio.hardware().removeDevice("BuiltInHeadphoneOutputDevice");
    EXPECT_FALSE(audio.hardware().isKnownDevice(42));
    EXPECT_THROW(playback.engine->start(), AudioEngineError);
    audio.hardware().restoreDevice("BuiltInHeadphoneOutputDevice");
    EXPECT_TRUE(audio.hardware().isKnownDevice(42));
    ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(42), audio::noError);
    playback.engine->start();
    EXPECT_TRUE(playback.engine->isRunning());
    EXPECT_EQ(playback.engine->runningDevice(), 42u);
}

TEST(SimulatedAudioEngineTest, DefaultChangeMovesOnlyEnginesThatFollowTheDefault) {
    fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
    Playback following(audio.shared());
    Playback bound(audio.shared());
    // Naming a device explicitly is what keeps this engine running when the default changes; the
    // other one never selects a device.
    ASSERT_EQ(bound.engine->outputUnit()->setCurrentDevice(41), audio::noError);
    int notified = 0;
    following.engine->addConfigurationChangeObserver([&] { ++notified; });
    following.engine->start();
    bound.engine->start();
    audio.hardware().setDefaultOutput("BuiltInHeadphoneOutputDevice");
    EXPECT_FALSE(following.engine->isRunning());
    EXPECT_EQ(notified, 1);
    // For an engine following the default, a new default counts as its device having gone away,
    // although the old device still exists and the bound engine plays on.
    EXPECT_TRUE(following.engine->outputDeviceWentAway());
    EXPECT_TRUE(bound.engine->isRunning());
    EXPECT_FALSE(bound.engine->outputDeviceWentAway());
    AudioObjectID current = 0;
    ASSERT_EQ(following.engine->outputUnit()->currentDevice(current), audio::noError);
    // The output unit already points to the new default while the engine is stopped, so the next
    // start would use device 42.
    EXPECT_EQ(current, 42u);
}

// A stalled render and a held one: neither renders anything meanwhile and their render times
// stand still. A stalled device's clock stops with it, so nothing of that time is rendered later.
// A held render thread (kept from running while the device's clock runs on, as on a loaded
// machine) renders at once every frame the clock passed, the cycles' render times spread back
// over the hold: a player started halfway through it has played half of it.
TEST(SimulatedAudioEngineTest, AStalledRenderLosesItsTimeAndAHeldOneCatchesUp) {
    struct Case {
        const char* name;
        // A pointer to the hardware's member function lets the same steps run for both kinds of
        // hold.
        void (SimulatedAudioHardware::*hold)(const std::string&, bool);
        std::int64_t caughtUp;
    };
    for (const Case c : {Case{"stalled", &SimulatedAudioHardware::setRenderStalled, 0},
                         Case{"held", &SimulatedAudioHardware::setRenderHeld, 48000}}) {
        SCOPED_TRACE(c.name);
        fixtures::SimulatedAudio audio;
        Playback playback(audio.shared());
        playback.engine->start();
        playback.node->play();
        audio.play(speaker, 1000);
        const auto before = playback.node->lastRenderTime();

        (audio.hardware().*c.hold)(speaker, true);
        Playback late(audio.shared());
        late.engine->start();
        // 500 ms are 24000 frames, halfway through the 48000 frames played during the hold.
        late.node->play(audio.clock().hostTicks() + 500'000'000);
        audio.play(speaker, 48000);
        EXPECT_EQ(playback.node->lastRenderTime(), before);
        EXPECT_EQ(audio.hardware().renderedFrames(speaker), 1000);

        (audio.hardware().*c.hold)(speaker, false);
        // Releasing the hold renders the missed frames by itself, before the clock moves again:
        // 49000 in total for the held device, still 1000 for the stalled one.
        EXPECT_EQ(audio.hardware().renderedFrames(speaker), 1000 + c.caughtUp);
        audio.play(speaker, 1000);
        const auto render = playback.node->lastRenderTime();
        ASSERT_TRUE(render);
        EXPECT_EQ(render->hostTime, audio.clock().hostTicks());
        EXPECT_EQ(playback.node->playerTime(*render)->sampleTime, 2000 + c.caughtUp);
        // Held, the late player has 24000 + 1000 = 25000 frames behind it. Stalled, its start
        // passed while nothing was rendered, so it begins with the first frame after the release
        // and has 1000. One frame of tolerance covers rounding between ticks and frames.
        EXPECT_NEAR(late.node->playerTime(*late.node->lastRenderTime())->sampleTime, 1000 + c.caughtUp / 2, 1);
    }
}

// The same hold on a real-time device, by the simulation file's "hold" path, for longer than
// the second after which a late render thread (a stopped process) loses the time.
TEST(SimulatedAudioEngineTest, ARealTimeDeviceHeldByItsHoldFileKeepsItsClock) {
    TempDirectory directory;
    auto clock = std::make_shared<ManualClock>();
    auto topology = AudioTopology::defaultTopology(AudioTopology::Rendering::realTime);
    topology.devices[0].holdPath = directory.path / "hold";
    const auto hardware = SimulatedAudioHardware::make(topology, clock);
    Playback playback(hardware);
    playback.engine->start();
    playback.node->play();
    // Rendering happens on another thread, so the exact count is waited for and not read once.
    const auto rendered = [&](std::int64_t frames) {
        return testing::eventually([&] { return hardware->renderedFrames(speaker) == frames; });
    };
    clock->setHostTicks(clock->hostTicks() + 100'000'000);
    ASSERT_TRUE(rendered(4800));

    // The existence of the file is the hold. It is created before the clock moves, so that the 2 s
    // fall inside the hold.
    std::ofstream(directory.path / "hold").put('\n');
    clock->setHostTicks(clock->hostTicks() + 2'000'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several wakes of the render thread
    EXPECT_EQ(hardware->renderedFrames(speaker), 4800);

    std::filesystem::remove(directory.path / "hold");
    // The 2 s held back are 96000 frames, and they must arrive in full once the file is gone.
    ASSERT_TRUE(rendered(4800 + 96000));
    const auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    EXPECT_EQ(render->hostTime, clock->hostTicks());
}

// Faults act on units that exist already as well as on new ones. A redirected unit accepts device
// 42 but reports 41, so a caller has to read the device back to know where it plays; the unknown
// ID 99 is still refused.
TEST(SimulatedAudioEngineTest, OutputUnitFaults) {
    fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
    audio.hardware().setOutputUnitFaults({.available = true, .redirect = 41, .readStatus = audio::noError});
    Playback redirected(audio.shared());
    ASSERT_EQ(redirected.engine->outputUnit()->setCurrentDevice(42), audio::noError);
    AudioObjectID current = 0;
    redirected.engine->outputUnit()->currentDevice(current);
    EXPECT_EQ(current, 41u);
    EXPECT_EQ(redirected.engine->outputUnit()->setCurrentDevice(99), audio::badObjectError);

    audio.hardware().setOutputUnitFaults({.available = true, .redirect = {}, .readStatus = 1234});
    EXPECT_EQ(redirected.engine->outputUnit()->currentDevice(current), 1234);
    // Starting fails as well when the unit cannot tell its device, and it does so with the status
    // error, not with an engine error.
    EXPECT_THROW(redirected.engine->start(), OSStatusError);

    audio.hardware().setOutputUnitFaults({.available = false, .redirect = {}, .readStatus = audio::noError});
    const auto engine = AudioEngine::make(audio.shared());
    // With no unit available the engine is still made, but its outputUnit is null, so callers must
    // check it before use.
    EXPECT_EQ(engine->outputUnit(), nullptr);
    EXPECT_THROW(engine->start(), AudioEngineError);
}

TEST(SimulatedAudioEngineTest, StartOnADeadDeviceFails) {
    fixtures::SimulatedAudio audio;
    audio.hardware().setDeviceAlive(speaker, false);
    Playback playback(audio.shared());
    EXPECT_THROW(playback.engine->start(), AudioEngineError);
    EXPECT_FALSE(playback.engine->isRunning());
}

TEST(SimulatedAudioEngineTest, RealTimeDeviceRendersAsTheHostClockMoves) {
    auto clock = std::make_shared<ManualClock>();
    auto topology = AudioTopology::defaultTopology(AudioTopology::Rendering::realTime);
    const auto hardware = SimulatedAudioHardware::make(topology, clock);
    Playback playback(hardware);
    playback.engine->start();
    playback.node->play();
    clock->setHostTicks(clock->hostTicks() + 100'000'000);  // 0.1 s: 4800 frames
    // The render thread wakes every few milliseconds; the frame count depends on the clock only.
    for (int i = 0; i < 20000 && hardware->renderedFrames(speaker) < 4800; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hardware->renderedFrames(speaker), 4800);
    const auto render = playback.node->lastRenderTime();
    ASSERT_TRUE(render);
    EXPECT_EQ(render->hostTime, clock->hostTicks());
    EXPECT_EQ(playback.node->playerTime(*render)->sampleTime, 4800);
    // A real-time device renders from its own thread, so advancing it by hand is refused.
    EXPECT_THROW(hardware->advance(speaker, 1), AudioEngineError);
}

TEST(AudioHostTimeTest, TicksAreNanoseconds) {
    EXPECT_DOUBLE_EQ(AudioHostTime::secondsForHostTime(1'500'000'000), 1.5);
    EXPECT_EQ(AudioHostTime::hostTimeForSeconds(0.4), 400'000'000u);
    EXPECT_EQ(AudioHostTime::hostTimeForSeconds(-1), 0u);
    // Seconds beyond the range of 64-bit ticks give the largest value instead of wrapping around,
    // just as negative seconds give 0.
    EXPECT_EQ(AudioHostTime::hostTimeForSeconds(1e30), std::numeric_limits<std::uint64_t>::max());
    // 86400.25 s are 86,400,250,000,000 ticks, below 2^53, so a double holds them exactly and the
    // round trip loses nothing.
    EXPECT_EQ(AudioHostTime::secondsForHostTime(AudioHostTime::hostTimeForSeconds(86400.25)), 86400.25);
}

}  // namespace
}  // namespace sorvanti

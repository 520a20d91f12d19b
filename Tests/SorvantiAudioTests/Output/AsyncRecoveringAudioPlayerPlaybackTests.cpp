#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/ManualExecutor.h"
#include "Fixtures/RecordingEvidenceSink.h"
#include "Fixtures/ScratchDirectory.h"
#include "PCMProducerTestSupport.h"
#include "RecoveryTestSupport.h"
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiPlatform/WavRecorder.h"

// A whole run as the player program drives one: the device renders on its own thread, paced on
// the host clock, into a WAV file, and the player is ticked as the clock moves. The clock is the
// test's and the producer renders when the test runs it, so the run is the same on any machine.
namespace sorvanti {
namespace {

using namespace testing;

bool silent(const std::vector<StereoFrame>& frames) {
    return std::all_of(frames.begin(), frames.end(), [](const StereoFrame& f) { return f.left == 0 && f.right == 0; });
}

TEST(AsyncRecoveringAudioPlayerPlaybackTest, TenSecondProgrammeSurvivesAConfigurationChange) {
    constexpr std::int64_t total = 10 * rate;
    constexpr std::int64_t fade = 4800;
    constexpr std::int64_t stepFrames = 2400;  // 0.05 s: whole frames and whole host ticks
    ScratchDirectory directory;
    const auto wav = directory / "headphones.wav";
    auto clock = std::make_shared<ManualClock>();
    auto topology = capturingTopology(true, AudioTopology::Rendering::realTime);
    topology.devices[1].recordingPath = wav;
    const auto hardware = SimulatedAudioHardware::make(topology, clock);
    const auto executor = std::make_shared<fixtures::ManualExecutor>();
    const auto sink = std::make_shared<fixtures::RecordingEvidenceSink>();

    auto player = AsyncRecoveringAudioPlayer::makeFinite(
        {.sampleRate = rate,
         .totalFrames = total,
         .readyCapacity = 16,
         .retryDelays = {0.2, 0.5, 1.0},
         .recoveryFadeFrames = fade,
         .preparationTimeout = 5},
        mixerFactory(), sink, AudioPlaybackEvidenceClock::native(),
        [&](std::int64_t frames, BufferedAudioSession::AvailableProducer source) {
            return BufferedAudioSession::makeFinite(rate, frames, BufferedAudioSession::Mode::headphoneDevice,
                                                    headphonesUID, std::move(source), hardware);
        },
        {.producerExecutor = executor, .hostClock = clock});

    // Device frames at which each output began to play.
    std::vector<std::int64_t> startedAt;
    bool changed = false;
    std::int64_t due = hardware->renderedFrames(headphonesUID);
    player->start(clock->uptime());
    for (int step = 0; step < 1000 && player->state() != AsyncRecoveryState::finished; ++step) {
        executor->runUntilIdle();
        // Between a step's render and the next clock move the device renders nothing more.
        const std::int64_t position = hardware->renderedFrames(headphonesUID);
        const bool wasPlaying = player->state() == AsyncRecoveryState::playing;
        player->tick(clock->uptime());
        ASSERT_NE(player->state(), AsyncRecoveryState::exhausted) << player->events().back().detail;
        if (!wasPlaying && player->state() == AsyncRecoveryState::playing) startedAt.push_back(position);
        if (!changed && !startedAt.empty() && position - startedAt.front() >= 4 * rate) {
            hardware->postConfigurationChange(headphonesUID);
            changed = true;
        }
        clock->advance(static_cast<double>(stepFrames) / rate);
        due += stepFrames;
        // The device paces in floating point: it may leave the last frame for the next step.
        ASSERT_TRUE(eventually([&] { return hardware->renderedFrames(headphonesUID) >= due - 1; }));
    }
    ASSERT_EQ(player->state(), AsyncRecoveryState::finished);
    hardware->finishRecording(headphonesUID);

    ASSERT_EQ(startedAt.size(), 2u);
    ASSERT_EQ(player->events().size(), 4u);
    const std::int64_t confirmed = player->events()[1].frame;
    const std::int64_t heard = confirmed + player->replayedObservedFrames();
    EXPECT_EQ(eventWords(player->events()),
              (std::vector<std::string>{"started@0", "interrupted@" + std::to_string(confirmed),
                                        "recovered@" + std::to_string(confirmed), "finished@480000"}));
    EXPECT_EQ(player->events()[1].detail, "configurationChanged");
    EXPECT_EQ(confirmed % 4096, 0);
    EXPECT_GE(heard, 4 * rate);
    EXPECT_LT(confirmed, heard);

    const auto recorded = WavRecorder::read(wav);
    ASSERT_EQ(recorded.sampleRate, rate);
    const auto reference = referenceFrames(total);
    const auto at = [](std::int64_t frame) { return static_cast<std::size_t>(frame); };
    // The first output, up to the frame it was last seen at; then silence until the second.
    EXPECT_EQ(framesOf(recorded.samples, at(startedAt[0]), at(heard)),
              std::vector<StereoFrame>(reference.begin(), reference.begin() + heard));
    EXPECT_TRUE(silent(framesOf(recorded.samples, at(startedAt[0] + heard), at(startedAt[1] - startedAt[0] - heard))));
    // The second replays from the confirmed frame, faded in, to the end of the programme.
    const auto expected = fadedIn(std::vector<StereoFrame>(reference.begin() + confirmed, reference.end()), fade);
    EXPECT_EQ(framesOf(recorded.samples, at(startedAt[1]), at(total - confirmed)), expected);
    EXPECT_TRUE(silent(framesOf(recorded.samples, at(startedAt[1] + total - confirmed), recorded.samples.size())));

    // The sink heard two outputs and one run end.
    const auto words = sink->sequence();
    EXPECT_EQ(std::count(words.begin(), words.end(), "began"), 2);
    EXPECT_EQ(std::count(words.begin(), words.end(), "ended(interrupted)"), 1);
    EXPECT_EQ(std::count(words.begin(), words.end(), "ended(finished)"), 1);
    EXPECT_EQ(std::count(words.begin(), words.end(), "runEnded(finished)"), 1);
}

// A player on a device that renders a long I/O buffer at once (a sound card that grants only
// long periods) and nothing until the next cycle ends, the clock ticking on in between: a rig of
// the stepped simulation, the device reporting its I/O buffer.
struct LongCycleRig {
    explicit LongCycleRig(std::int64_t cycleFrames) : cycle(cycleFrames), audio(topology(cycleFrames)) {}
    static AudioTopology topology(std::int64_t cycleFrames) {
        AudioTopology topology = capturingTopology();
        topology.devices[1].ioBufferDuration = static_cast<double>(cycleFrames) / rate;
        return topology;
    }
    std::unique_ptr<AsyncRecoveringAudioPlayer> make() {
        return std::make_unique<AsyncRecoveringAudioPlayer>(
            playerSettings(), mixerFactory(), sink, AudioPlaybackEvidenceClock::native(),
            [this](const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer source) {
                return std::make_unique<BufferedAudioSession>(rate, extent, BufferedAudioSession::Mode::headphoneDevice,
                                                              headphonesUID, 1.0f, std::move(source), audio.shared());
            },
            AsyncRecoveringAudioPlayer::Seams{.producerExecutor = executor, .hostClock = audio.sharedClock()});
    }
    // One cycle: the player ticked every 50 ms or so of it, then the device renders it whole.
    void cycleOf(AsyncRecoveringAudioPlayer& player) {
        const double seconds = static_cast<double>(cycle) / rate;
        const int ticks = static_cast<int>(std::ceil(seconds / 0.05));
        for (int tick = 0; tick < ticks; ++tick) {
            audio.clock().advance(seconds / ticks);
            executor->runUntilIdle();
            player.tick(audio.clock().uptime());
        }
        audio.hardware().advance(headphonesUID, cycle);
    }

    std::int64_t cycle;
    fixtures::SimulatedAudio audio;
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    std::shared_ptr<fixtures::RecordingEvidenceSink> sink = std::make_shared<fixtures::RecordingEvidenceSink>();
};

// Whatever the I/O buffer up to the longest a device has (2.048 s), the output keeps a whole cycle
// queued ahead of the device, although the producer had less ready at the start; its clock
// readings hold however long the render time stands still; and no recovery ever starts. Every
// cycle plays the programme on: the device heard it from its first frame, without a gap.
TEST(AsyncRecoveringAudioPlayerPlaybackTest, EveryCycleOfALongIOBufferPlaysTheProgrammeOn) {
    for (const std::int64_t cycle : {1920, 13824, 16384, 49152, 98304}) {
        SCOPED_TRACE(std::to_string(cycle) + " frames a cycle");
        LongCycleRig rig(cycle);
        const auto player = rig.make();
        player->start(rig.audio.clock().uptime());
        constexpr std::int64_t cycles = 8;
        for (std::int64_t n = 0; n < cycles; ++n) rig.cycleOf(*player);
        rig.executor->runUntilIdle();
        player->tick(rig.audio.clock().uptime());

        EXPECT_EQ(player->state(), AsyncRecoveryState::playing);
        EXPECT_EQ(eventWords(player->events()), std::vector<std::string>{"started@0"});
        EXPECT_EQ(player->lastObservedFrame(), cycles * cycle);
        const AudioEvidenceDiagnostics evidence = *player->evidenceDiagnostics();
        EXPECT_EQ(evidence.rejectedClockSamples, 0);
        EXPECT_GT(evidence.observation.observedCaptures, 0);
        EXPECT_EQ(framesOf(rig.audio.hardware().capturedSamples(headphonesUID), 0, cycles * cycle),
                  referenceFrames(cycles * cycle));
    }
}

// The wait for a long I/O buffer is not a stall, but an output that stops is one: three seconds
// and one I/O buffer after it last moved.
TEST(AsyncRecoveringAudioPlayerPlaybackTest, AStallIsThreeSecondsAndOneIOBufferWithoutProgress) {
    for (const std::int64_t cycle : {16384, 98304}) {
        SCOPED_TRACE(std::to_string(cycle) + " frames a cycle");
        LongCycleRig rig(cycle);
        const auto player = rig.make();
        player->start(rig.audio.clock().uptime());
        rig.cycleOf(*player);
        rig.executor->runUntilIdle();
        player->tick(rig.audio.clock().uptime());  // the progress the stall counts from
        const double moved = rig.audio.clock().uptime();
        const double limit = 3 + static_cast<double>(cycle) / rate;
        player->tick(moved + limit - 0.01);
        EXPECT_EQ(player->state(), AsyncRecoveryState::playing);
        player->tick(moved + limit + 0.001);
        EXPECT_EQ(player->state(), AsyncRecoveryState::waiting);
        EXPECT_EQ(player->events().back(),
                  (RecoveryEvent{"interrupted", moved + limit + 0.001, cycle / 4096 * 4096, 0, "stalled"}));
    }
}

}  // namespace
}  // namespace sorvanti

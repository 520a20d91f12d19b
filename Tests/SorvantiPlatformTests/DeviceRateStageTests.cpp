#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <utility>
#include <vector>

#include "Fixtures/ToneMeasurement.h"
#include "SorvantiPlatform/DeviceRateStage.h"

namespace sorvanti {
namespace {

using EngineSignal = std::function<std::pair<float, float>(std::int64_t engineFrame)>;

// A stage and the engine frames it has taken, played in periods of 40 ms at the device's rate,
// or of the length given.
struct Playback {
    explicit Playback(std::uint32_t rate, const AudioConverterFactory& factory = AudioConverter::make)
        : Playback(rate, rate / 25, factory) {}
    Playback(std::uint32_t rate, std::int64_t periodFrames, const AudioConverterFactory& factory = AudioConverter::make)
        : period(periodFrames), stage(rate, period, factory) {}

    // Plays `periods` periods of `signal` and returns the device frames, interleaved stereo.
    std::vector<float> play(std::int64_t periods, const EngineSignal& signal) {
        std::vector<float> engine(static_cast<std::size_t>(stage.maximumEngineFrames()) * 2);
        std::vector<float> device(static_cast<std::size_t>(period) * 2);
        std::vector<float> all;
        for (std::int64_t i = 0; i < periods; ++i) {
            const std::int64_t frames = stage.engineFramesFor(period);
            for (std::int64_t frame = 0; frame < frames; ++frame) {
                const auto [left, right] = signal(engineFrames++);
                engine[static_cast<std::size_t>(2 * frame)] = left;
                engine[static_cast<std::size_t>(2 * frame + 1)] = right;
            }
            stage.convert(engine.data(), period, device.data());
            all.insert(all.end(), device.begin(), device.end());
        }
        return all;
    }
    // Plays `periods` periods of silence, keeping nothing.
    void playSilence(std::int64_t periods) {
        std::vector<float> engine(static_cast<std::size_t>(stage.maximumEngineFrames()) * 2, 0.0f);
        std::vector<float> device(static_cast<std::size_t>(period) * 2);
        for (std::int64_t i = 0; i < periods; ++i) {
            engineFrames += stage.engineFramesFor(period);
            stage.convert(engine.data(), period, device.data());
        }
    }

    std::int64_t period;
    DeviceRateStage stage;
    std::int64_t engineFrames = 0;
};

std::pair<float, float> tone(std::int64_t frame) {
    const double phase = 2 * std::numbers::pi * 1000 * static_cast<double>(frame) / DeviceRateStage::engineRate;
    return {static_cast<float>(0.5 * std::sin(phase)), static_cast<float>(0.25 * std::sin(phase))};
}

// The engine frames a device's frames stand for are counted in integers: exact after years of
// playing, where a rounded ratio would have drifted by many frames.
TEST(DeviceRateStageTest, EngineFramesForDeviceFramesAreExactForAnyRunLength) {
    constexpr std::int64_t manySeconds = 10'000'000'000'000;  // 317,000 years
    struct Row {
        std::uint32_t rate;
        std::int64_t deviceFrames;
        std::int64_t engineFrames;
    };
    const Row rows[] = {
        {44100, 1, 1},
        {44100, 44099, 47998},
        {44100, 44100 * manySeconds, 48000 * manySeconds},
        {44100, 44100 * manySeconds + 1, 48000 * manySeconds + 1},
        {96000, 1, 0},
        {96000, 3, 1},
        {96000, 96000 * manySeconds + 1, 48000 * manySeconds},
        {22050, 7, 15},
        {8000, 8000 * manySeconds - 1, 48000 * manySeconds - 6},
    };
    for (const Row& row : rows) {
        const DeviceRateStage stage(row.rate, 1);
        EXPECT_EQ(stage.engineFramesAt(row.deviceFrames), row.engineFrames) << row.rate << " " << row.deviceFrames;
    }
}

// A tone comes out at its frequency and level at the device's rate, every period full.
TEST(DeviceRateStageTest, ToneKeepsItsFrequencyAndLevelAtTheDeviceRate) {
    for (const std::uint32_t rate : {44100u, 96000u, 22050u, 32000u}) {
        SCOPED_TRACE(rate);
        Playback playback(rate);
        const std::vector<float> device = playback.play(75, tone);  // 3 s
        EXPECT_EQ(playback.stage.silentFrames(), 0);
        EXPECT_EQ(playback.stage.convertedFrames(), 75 * playback.period);
        EXPECT_EQ(playback.engineFrames, playback.stage.engineFramesAt(75 * playback.period));
        // The middle second, well after the lead of silence.
        const std::int64_t from = rate;
        const std::int64_t to = 2 * rate;
        EXPECT_NEAR(fixtures::toneFrequency(device, 2, 0, from, to, rate), 1000, 1);
        EXPECT_NEAR(fixtures::toneFrequency(device, 2, 1, from, to, rate), 1000, 1);
        float left = 0;
        float right = 0;
        for (std::int64_t frame = from; frame < to; ++frame) {
            left = std::max(left, std::fabs(device[static_cast<std::size_t>(2 * frame)]));
            right = std::max(right, std::fabs(device[static_cast<std::size_t>(2 * frame + 1)]));
        }
        EXPECT_NEAR(left, 0.5, 0.005);
        EXPECT_NEAR(right, 0.25, 0.0025);
    }
}

// Periods as long as a device grants (up to 16384 frames), played as the device thread plays
// them, each as long as the last: every one is full at every rate, where the converter once held
// back more than its lead and gave hundreds of frames of silence (at 11025 Hz with periods of
// 4096 frames and their multiples), and the engines' timeline stayed that much behind.
TEST(DeviceRateStageTest, EveryLongPeriodIsFullAtEveryRate) {
    const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 88200, 96000, 176400, 192000, 352800, 384000};
    const std::int64_t periods[] = {4096, 8192, 12288, 16384};
    for (const std::uint32_t rate : rates) {
        for (const std::int64_t period : periods) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, periods of " + std::to_string(period));
            Playback playback(rate, period);
            playback.playSilence(400);
            EXPECT_EQ(playback.stage.silentFrames(), 0);
            EXPECT_EQ(playback.stage.convertedFrames(), 400 * period);
            EXPECT_EQ(playback.engineFrames, playback.stage.engineFramesAt(400 * period));
        }
    }
}

// How long the periods are changes nothing of what the device plays: the converter is handed a
// long period in slices, and gives the same samples as in periods of 40 ms.
TEST(DeviceRateStageTest, LongPeriodsPlayExactlyWhatShortPeriodsPlay) {
    for (const std::uint32_t rate : {8000u, 11025u, 44100u, 96000u}) {
        for (const std::int64_t period : {4096, 16384}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, periods of " + std::to_string(period));
            Playback shortPeriods(rate);
            Playback longPeriods(rate, period);
            const std::int64_t frames = 8 * period;  // 16 s at 8 kHz, 0.34 s at 96 kHz
            std::vector<float> expected = shortPeriods.play((frames + shortPeriods.period - 1) / shortPeriods.period, tone);
            const std::vector<float> played = longPeriods.play(8, tone);
            expected.resize(played.size());
            EXPECT_EQ(played, expected);
            EXPECT_EQ(longPeriods.stage.silentFrames(), 0);
        }
    }
}

// heldSeconds is the truth: an engine frame taken comes out where the device frames given so far
// and what the stage says it holds put it.
TEST(DeviceRateStageTest, HeldSecondsTellsWhereTheEngineFramesComeOut) {
    constexpr std::int64_t pulseFrame = 30'000;
    // A smooth pulse 64 engine frames wide, well inside the converter's pass band.
    const EngineSignal pulse = [](std::int64_t frame) {
        const double offset = static_cast<double>(frame - pulseFrame) / 32.0;
        const float value =
            std::fabs(offset) < 1 ? static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * offset)) : 0.0f;
        return std::pair{value, -value};
    };
    for (const std::uint32_t rate : {44100u, 96000u}) {
        SCOPED_TRACE(rate);
        Playback playback(rate);
        const std::vector<float> device = playback.play(40, pulse);  // 1.6 s: the pulse is at 0.625 s
        std::size_t peak = 0;
        for (std::size_t frame = 1; frame + 1 < device.size() / 2; ++frame) {
            if (device[2 * frame] > device[2 * peak]) peak = frame;
        }
        const double a = device[2 * peak - 2];
        const double b = device[2 * peak];
        const double c = device[2 * peak + 2];
        const double heard = static_cast<double>(peak) + 0.5 * (a - c) / (a - 2 * b + c);
        const double given = static_cast<double>(playback.stage.convertedFrames());
        // The pulse's seconds before the end of the engine frames taken.
        const double beforeEnd = static_cast<double>(playback.engineFrames - pulseFrame) / DeviceRateStage::engineRate;
        const double expected = given + (playback.stage.heldSeconds() - beforeEnd) * rate;
        EXPECT_NEAR(heard, expected, 0.25);
        EXPECT_NEAR(device[2 * peak + 1], -device[2 * peak], 1e-6);
    }
}

// A converter that once delivers less than a period: the rest of that period is silence, and what
// follows is what the stage would have given otherwise, that much later: nothing is lost.
TEST(DeviceRateStageTest, PeriodTheConverterCameShortOfEndsInSilenceAndNothingIsLost) {
    class ShortOnce final : public AudioConverter {
    public:
        explicit ShortOnce(std::unique_ptr<AudioConverter> inner) : inner_(std::move(inner)) {}
        AudioConverterResult convert(std::span<float* const>, std::int64_t, const AudioConverterInputBlock&) override {
            return {AudioConverterOutputStatus::error, 0};
        }
        std::int64_t process(std::span<const float* const> input, std::int64_t inputFrames,
                             std::span<float* const> output, std::int64_t capacity) override {
            // The lead, then nine full periods, then one ten frames short.
            return inner_->process(input, inputFrames, output, ++calls_ == 11 ? capacity - 10 : capacity);
        }
        double delay() const override { return inner_->delay(); }

    private:
        std::unique_ptr<AudioConverter> inner_;
        int calls_ = 0;
    };
    Playback plain(44100);
    Playback shortOnce(44100, [](double in, double out, std::uint32_t channels) -> std::unique_ptr<AudioConverter> {
        return std::make_unique<ShortOnce>(AudioConverter::make(in, out, channels));
    });
    std::vector<float> expected = plain.play(20, tone);
    std::vector<float> played = shortOnce.play(20, tone);

    EXPECT_EQ(shortOnce.stage.silentFrames(), 10);
    EXPECT_EQ(shortOnce.stage.convertedFrames(), 20 * shortOnce.period - 10);
    const auto silenceStart = static_cast<std::ptrdiff_t>(2 * (10 * shortOnce.period - 10));
    EXPECT_TRUE(std::all_of(played.begin() + silenceStart, played.begin() + silenceStart + 20,
                            [](float sample) { return sample == 0.0f; }));
    played.erase(played.begin() + silenceStart, played.begin() + silenceStart + 20);
    expected.resize(played.size());
    EXPECT_EQ(played, expected);
}

}  // namespace
}  // namespace sorvanti

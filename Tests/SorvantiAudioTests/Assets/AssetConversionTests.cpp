/*
 * Checks how AssetImporter converts, inspects and validates audio, using small WAV files generated
 * for each case. The ConversionTest fixture writes sources and outputs into one scratch directory
 * and passes the limits and the converter factory through, so a test can tighten a limit or
 * substitute a failing converter. importErrorOf turns the outcome into a value, with std::nullopt
 * for success. Tests that read the converted file back call AssetImporter::convert themselves,
 * because the fixture's convert does not reveal the path it wrote to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/StreamingPCMFile.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::WAVEncoding;
using fixtures::WAVFixtureSpec;
using fixtures::writeWAVFixture;
using testing::ScratchDirectory;

// Catches AssetImportError alone. Another exception type passes through and fails the test, so a
// converter's own error counts as handled only if the importer has translated it.
template <typename F>
std::optional<AssetImportError::Case> importErrorOf(F&& action) {
    try {
        action();
    } catch (const AssetImportError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Only the frame limit varies. The first argument stays at 1 << 30 = 1073741824 and the reserve at
// zero, so that neither decides the outcome for these short sources.
AssetImportLimits limitsWithFrames(std::int64_t frames) { return AssetImportLimits(1 << 30, frames, 0); }

// GoogleTest constructs a new fixture for each test, so the directory and the file counter start
// afresh.
class ConversionTest : public ::testing::Test {
protected:
    fs::path wav(const WAVFixtureSpec& recipe) {
        // Shares the counter with output(), so every path handed out within a test is new.
        fs::path path = scratch_ / ("source" + std::to_string(++count_) + ".wav");
        writeWAVFixture(path, recipe);
        return path;
    }
    fs::path wav(std::int64_t rate, int channels, std::int64_t frames) {
        WAVFixtureSpec recipe;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        return wav(recipe);
    }
    // Float samples are stored as given, which lets a test write NaN, infinities and values beyond
    // full scale. The rate stays at the recipe's default; tests rely on it being 48000, since
    // inspectPCM accepts these files directly.
    fs::path floatWAV(std::int64_t frames, std::function<float(std::int64_t, int)> sample, int channels = 2) {
        WAVFixtureSpec recipe;
        recipe.channels = channels;
        recipe.frames = frames;
        recipe.encoding = WAVEncoding::float32;
        recipe.sample = std::move(sample);
        return wav(recipe);
    }
    fs::path output() { return scratch_ / ("out" + std::to_string(++count_) + ".caf"); }
    // The default frame limit is far above the length of the sources here, so a test that does not
    // pass its own limits is not stopped by duration.
    AssetConversion convert(const fs::path& source, const AssetImportLimits& limits = limitsWithFrames(4147200000),
                            const AudioConverterFactory& factory = AudioConverter::make) {
        return AssetImporter::convert(source, output(), scratch_.path(), limits, {}, factory);
    }

    ScratchDirectory scratch_;
    int count_ = 0;
};

TEST_F(ConversionTest, SampleRateBoundsAreInclusive) {
    struct Case {
        std::int64_t rate;
        bool accepted;
    };
    for (const Case& c : std::vector<Case> {{8000, true}, {192000, true}, {7999, false}, {192001, false}}) {
        // A twentieth of a second at each rate, for example 8000 / 20 = 400 frames and 192000 / 20
        // = 9600.
        const fs::path source = wav(c.rate, 1, c.rate / 20);
        auto error = importErrorOf([&] { convert(source); });
        if (c.accepted) {
            EXPECT_EQ(error, std::nullopt) << c.rate;
        } else {
            EXPECT_EQ(error, AssetImportError::Case::unsupportedFormat) << c.rate;
        }
    }
    // No frames at all is not a source either.
    EXPECT_EQ(importErrorOf([&] { convert(wav(48000, 2, 0)); }), AssetImportError::Case::unsupportedFormat);
}

TEST_F(ConversionTest, ResamplesToTheIdealLengthWithinTwoFrames) {
    const fs::path out = output();
    const AssetConversion result =
        AssetImporter::convert(wav(44100, 2, 44100), out, scratch_.path(), limitsWithFrames(4147200000), {});
    // One second at 44100 is ideally 44100 * 48000 / 44100 = 48000 frames; the resampler may miss
    // that by two either way.
    EXPECT_LE(std::llabs(result.frames - 48000), 2);
    // The result reports the rate of the source, not the 48000 of the file written.
    EXPECT_EQ(result.rate, 44100.0);
    EXPECT_EQ(result.channels, 2U);
    const PCMInspection inspection = AssetImporter::inspectPCM(out);
    // The length may vary a little, but the count and the peak reported by the conversion have to
    // agree exactly with what is read back from the file.
    EXPECT_EQ(inspection.frames, result.frames);
    EXPECT_EQ(inspection.peak, result.peak);
}

TEST_F(ConversionTest, MonoIsDuplicatedUnchanged) {
    const fs::path out = output();
    // Frame 100 is at full scale and the others stay within 0.25, so the peak can only come from
    // that frame. Scaling mono down on its way to two channels, say by 0.707, would show as a
    // lower peak.
    const AssetConversion result = AssetImporter::convert(
        floatWAV(5000, [](std::int64_t frame, int) { return frame == 100 ? 1.0f : 0.25f * std::sin(0.01f * frame); }, 1),
        out, scratch_.path(), limitsWithFrames(4147200000), {});
    EXPECT_EQ(result.frames, 5000);
    EXPECT_EQ(result.peak, 1.0);
    StreamingPCMFile file(out, "out");
    for (std::int64_t i = 0; i < file.frameCount(); ++i) {
        const StereoFrame frame = file.frame(i);
        // ASSERT stops at the first differing frame instead of reporting thousands.
        ASSERT_EQ(frame.left, frame.right) << i;
    }
    EXPECT_EQ(file.frame(100), StereoFrame(1.0f, 1.0f));
}

TEST_F(ConversionTest, SamplesOutsideTheRangeAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The next float above full scale, so a check with even the smallest tolerance would let it
    // through.
    const float justAbove = std::nextafter(1.0f, 2.0f);  // 1.0000001
    for (float bad : {nan, justAbove, -justAbove, std::numeric_limits<float>::infinity()}) {
        // The bad sample sits late in the file and only in the second channel, so looking at the
        // beginning or at the left channel alone would miss it.
        const fs::path source = floatWAV(9000, [bad](std::int64_t frame, int channel) {
            return frame == 8500 && channel == 1 ? bad : 0.1f;
        });
        EXPECT_EQ(importErrorOf([&] { convert(source); }), AssetImportError::Case::invalidSamples) << bad;
    }
    // Full scale itself is allowed, on the negative side too.
    EXPECT_EQ(importErrorOf([&] { convert(floatWAV(100, [](std::int64_t, int) { return -1.0f; })); }), std::nullopt);
}

TEST_F(ConversionTest, ExpectedOutputLengthIsCheckedBeforeConverting) {
    // ceil(1000 * 48000 / 44100) = 1089.
    const fs::path source = wav(44100, 2, 1000);
    // 1000 * 48000 / 44100 is about 1088.4 and is rounded up, so a limit of 1089 is just enough
    // and 1088 is one short.
    EXPECT_EQ(importErrorOf([&] { convert(source, limitsWithFrames(1089)); }), std::nullopt);
    EXPECT_EQ(importErrorOf([&] { convert(source, limitsWithFrames(1088)); }), AssetImportError::Case::durationLimit);
    // At 48000 nothing is rounded: 1000 frames in, 1000 frames out, and the limit applies to
    // exactly that number.
    const fs::path exact = wav(48000, 1, 1000);
    EXPECT_EQ(importErrorOf([&] { convert(exact, limitsWithFrames(1000)); }), std::nullopt);
    EXPECT_EQ(importErrorOf([&] { convert(exact, limitsWithFrames(999)); }), AssetImportError::Case::durationLimit);
}

TEST_F(ConversionTest, FreeSpaceForTheOutputAndTheReserveIsRequired) {
    const fs::path source = wav(48000, 2, 1000);
    // The 1000 frames just fit the frame limit, so the refusal has to come from the reserve, set
    // here to the largest the limits define.
    EXPECT_EQ(importErrorOf([&] { convert(source, AssetImportLimits(1 << 30, 1000, AssetImportLimits::largestReserveBytes)); }),
              AssetImportError::Case::insufficientSpace);
}

// A converter that reports a number of empty rounds before it lets the real one work, or fails.
class StallingConverter final : public AudioConverter {
public:
    StallingConverter(std::unique_ptr<AudioConverter> inner, int emptyRounds, bool reportError)
        : inner_(std::move(inner)), emptyRounds_(emptyRounds), reportError_(reportError) {}
    AudioConverterResult convert(std::span<float* const> output, std::int64_t capacity,
                                 const AudioConverterInputBlock& input) override {
        // Comes before the countdown, so a converter told to fail does so on its first call
        // whatever number of empty rounds it was given.
        if (reportError_) return {AudioConverterOutputStatus::error, 0};
        // An empty round returns without asking the input block for anything, so no source frames
        // are lost when the real converter takes over.
        if (emptyRounds_ > 0) {
            --emptyRounds_;
            return {AudioConverterOutputStatus::inputRanDry, 0};
        }
        return inner_->convert(output, capacity, input);
    }
    std::int64_t process(std::span<const float* const> input, std::int64_t inputFrames,
                         std::span<float* const> output, std::int64_t capacity) override {
        // Passed straight through: only convert stalls or fails.
        return inner_->process(input, inputFrames, output, capacity);
    }
    double delay() const override { return inner_->delay(); }

private:
    std::unique_ptr<AudioConverter> inner_;
    int emptyRounds_;
    bool reportError_;
};

AudioConverterFactory stalling(int emptyRounds, bool reportError = false) {
    // Captures by value, because the factory is called after stalling() has returned. Each
    // converter it makes starts with the full count of empty rounds.
    return [=](double in, double out, std::uint32_t channels) -> std::unique_ptr<AudioConverter> {
        return std::make_unique<StallingConverter>(AudioConverter::make(in, out, channels), emptyRounds, reportError);
    };
}

TEST_F(ConversionTest, SevenEmptyRoundsAreToleratedTheEighthFails) {
    // The source needs a change of rate, so the conversion cannot do without the converter.
    const fs::path source = wav(44100, 2, 10000);
    struct Case {
        int rounds;
        std::optional<AssetImportError::Case> error;
    };
    for (const Case& c : std::vector<Case> {{0, std::nullopt},
                                            {7, std::nullopt},
                                            {8, AssetImportError::Case::incompleteConversion}}) {
        // With 7 the eighth call reaches the real converter and the import succeeds. With 8 that
        // call is empty as well, and the importer gives up.
        EXPECT_EQ(importErrorOf([&] { convert(source, limitsWithFrames(4147200000), stalling(c.rounds)); }), c.error)
            << c.rounds;
    }
    // A reported error is a different outcome from running dry: conversionFailed, not
    // incompleteConversion.
    EXPECT_EQ(importErrorOf([&] { convert(source, limitsWithFrames(4147200000), stalling(0, true)); }),
              AssetImportError::Case::conversionFailed);
    EXPECT_EQ(importErrorOf([&] {
                  convert(source, limitsWithFrames(4147200000),
                          [](double, double, std::uint32_t) -> std::unique_ptr<AudioConverter> {
                              // The factory throws the converter's own error type, which
                              // importErrorOf does not catch, so the importer has to turn it into
                              // conversionFailed.
                              throw AudioConverterError(AudioConverterError::Case::cannotCreate);
                          });
              }),
              AssetImportError::Case::conversionFailed);
}

TEST_F(ConversionTest, InspectionAcceptsOnlyStereo48kLinearPCM) {
    EXPECT_EQ(importErrorOf([&] { AssetImporter::inspectPCM(wav(44100, 2, 100)); }), AssetImportError::Case::corruptCache);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::inspectPCM(wav(48000, 1, 100)); }), AssetImportError::Case::corruptCache);
    // The largest magnitude is negative, in the last frame and in the second channel. A peak of
    // 0.75 therefore needs absolute values and a scan of both channels to the very end; otherwise
    // the result would be 0.5.
    const PCMInspection inspection = AssetImporter::inspectPCM(floatWAV(5000, [](std::int64_t frame, int channel) {
        return frame == 4999 && channel == 1 ? -0.75f : 0.5f;
    }));
    EXPECT_EQ(inspection.frames, 5000);
    EXPECT_EQ(inspection.peak, 0.75);
    EXPECT_EQ(importErrorOf([&] {
                  AssetImporter::inspectPCM(floatWAV(10, [](std::int64_t, int) { return 2.0f; }));
              }),
              AssetImportError::Case::invalidSamples);
    // Full scale is the largest accepted magnitude; NaN and infinities are refused wherever they are.
    EXPECT_EQ(AssetImporter::inspectPCM(floatWAV(10, [](std::int64_t frame, int) { return frame == 3 ? -1.0f : -0.0f; }))
                  .peak,
              1.0);
    // Each bad value is placed at frame 5000 of 6000 in the second channel, away from the start of
    // the file.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                            std::nextafter(1.0f, 2.0f)}) {
        EXPECT_EQ(importErrorOf([&] {
                      AssetImporter::inspectPCM(
                          floatWAV(6000, [bad](std::int64_t frame, int channel) { return frame == 5000 && channel == 1 ? bad : 0.25f; }));
                  }),
                  AssetImportError::Case::invalidSamples)
            << bad;
    }
}

TEST(AssetValidateTest, ChecksEverySampleWithinTheFrameLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> left, right;
        std::int64_t frames;
        bool valid;
    };
    for (const Case& c : std::vector<Case> {
             {{0.0f, 1.0f, -1.0f}, {0.5f, -0.5f, 0.0f}, 3, true},
             {{0.0f, nan}, {0.0f, 0.0f}, 2, false},
             {{0.0f, 0.0f}, {0.0f, std::nextafter(1.0f, 2.0f)}, 2, false},
             {{0.0f, nan}, {0.0f, 2.0f}, 1, true},  // beyond the frame length
         }) {
        // Only the pointers are passed on, not the vectors' sizes, so a case's frame count must
        // not exceed the length of its vectors.
        const float* channels[] = {c.left.data(), c.right.data()};
        // In the last case the count is 1, so the NaN and the 2.0 at index 1 lie outside the range
        // and must not be judged.
        auto error = importErrorOf([&] { AssetImporter::validate(channels, c.frames); });
        EXPECT_EQ(error.has_value(), !c.valid);
    }
    // Having no channels at all is an error even for zero frames, where there is no sample to
    // object to.
    EXPECT_EQ(importErrorOf([] { AssetImporter::validate({}, 0); }), AssetImportError::Case::invalidSamples);
}

}  // namespace
}  // namespace sorvanti

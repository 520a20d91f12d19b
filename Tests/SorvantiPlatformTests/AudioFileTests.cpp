/*
 * Checks that audio written to CAF and WAV files reads back sample for sample, which files and
 * paths are refused, and how the sample rate converter treats its input. The file tests write
 * through AudioFileWriter or WavRecorder and read back through AudioFile, WavRecorder or the raw
 * bytes. The converter is driven in two ways: convert pulls input through a callback, for which
 * feed and drain serve as source and sink, while process is handed its input directly. Failures
 * are compared by the text errorOf takes from the exception.
 */
#include "SorvantiPlatform/AudioFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiPlatform/AudioConverter.h"
#include "SorvantiPlatform/WavRecorder.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

// Returns the description of an E thrown by the action, or nothing if it finishes. An exception of
// another type passes through and fails the test, so a comparison with a text checks the type as
// well.
template <typename E, typename F>
std::optional<std::string> errorOf(F&& action) {
    try {
        action();
    } catch (const E& error) {
        return error.describe();
    }
    return std::nullopt;
}

TEST(AudioFileTest, WrittenCAFReadsBackExactly) {
    ScratchDirectory scratch;
    const fs::path path = scratch / "out.caf";
    // NaN and, on the right channel, 2.0 are included because a float file must neither replace
    // nor clip them.
    std::vector<float> left = {0.0f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 0.125f};
    std::vector<float> right = {0.5f, -0.5f, 2.0f, 0.0f, -0.125f};
    AudioFileWriter writer(path, 48000, 2);
    const float* channels[] = {left.data(), right.data()};
    writer.write(channels, 5);
    writer.write(channels, 5);
    writer.close();
    // The file exists now, and without the last argument that the WAV test passes as true the
    // writer refuses to open it again.
    EXPECT_TRUE(errorOf<AudioFileError>([&] { AudioFileWriter again(path, 48000, 2); }).has_value());

    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file->formatID(), AudioFileFormatID::linearPCM);
    EXPECT_EQ(file->sampleRate(), 48000.0);
    EXPECT_EQ(file->channelCount(), 2U);
    EXPECT_EQ(file->length(), 10);
    // Frame 5 is the first frame of the second write, so the five frames left repeat the vectors
    // from their start.
    file->setFramePosition(5);
    std::vector<float> l(8), r(8);
    float* out[] = {l.data(), r.data()};
    EXPECT_EQ(file->read(out, 8), 5);  // only five left
    EXPECT_EQ(file->framePosition(), 10);
    for (std::size_t i = 0; i < 5; ++i) {
        // NaN compares unequal even to itself, so it needs a check of its own.
        if (std::isnan(left[i])) {
            EXPECT_TRUE(std::isnan(l[i]));
        } else {
            EXPECT_EQ(l[i], left[i]);
        }
        EXPECT_EQ(r[i], right[i]);
    }
}

TEST(AudioFileTest, WAVWriterReplacesAnExistingFileAndTakesInterleavedFrames) {
    ScratchDirectory scratch;
    const fs::path path = scratch / "out.wav";
    {
        AudioFileWriter first(path, 44100, 2, AudioFileType::wav, true);
        // 200 samples are 100 stereo frames. The second writer puts only 2 frames there, so the
        // length read below shows whether anything of the longer file is left.
        const std::vector<float> many(200, 0.25f);
        first.writeInterleaved(many);
        first.close();
    }
    AudioFileWriter writer(path, 44100, 2, AudioFileType::wav, true);
    const std::vector<float> samples = {0.5f, -0.5f, 1.0f, -1.0f, 0.125f};  // the odd sample is no frame
    writer.writeInterleaved(samples);
    writer.close();

    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file->formatID(), AudioFileFormatID::linearPCM);
    EXPECT_EQ(file->sampleRate(), 44100.0);
    EXPECT_EQ(file->length(), 2);
    std::vector<float> l(2), r(2);
    float* out[] = {l.data(), r.data()};
    EXPECT_EQ(file->read(out, 2), 2);
    EXPECT_EQ(l, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(r, (std::vector<float>{-0.5f, -1.0f}));

    fs::create_symlink(path, scratch / "link.wav");
    // Permission to replace a file does not extend to a symbolic link, even one that points to a
    // regular file.
    EXPECT_TRUE(errorOf<AudioFileError>([&] {
                    AudioFileWriter viaLink(scratch / "link.wav", 44100, 2, AudioFileType::wav, true);
                }).has_value());
}

// The content decides and not the name: a text that merely begins with RIFF is no container. The
// link is refused for being a link, since its target opens further down; ELOOP is what open
// reports for a symbolic link it was told not to follow.
TEST(AudioFileTest, OnlyAudioContainersOpen) {
    ScratchDirectory scratch;
    testing::writeTestFile(scratch / "text", "RIFF but not really a wave file at all\n");
    EXPECT_EQ(errorOf<AudioFileError>([&] { AudioFile::openForReading(scratch / "text"); }), "unsupportedFormat");
    fixtures::writeWAVFixture(scratch / "a.wav", 44100, 1, 10);
    fs::create_symlink(scratch / "a.wav", scratch / "link.wav");
    EXPECT_EQ(errorOf<AudioFileError>([&] { AudioFile::openForReading(scratch / "link.wav"); }),
              "cannotOpen(" + std::to_string(ELOOP) + ")");
    auto file = AudioFile::openForReading(scratch / "a.wav");
    EXPECT_EQ(file->sampleRate(), 44100.0);
    EXPECT_EQ(file->channelCount(), 1U);
}

// Makes a mono source that hands out at most block samples per call, and at most what is wanted.
// With 10000 samples and a block of 333 that is up to 30 full blocks and a last one of 10. The
// samples are captured by reference, so the vector must outlive the source.
AudioConverterInputBlock feed(const std::vector<float>& samples, std::int64_t block) {
    // The position is shared, so copies of the returned function continue one stream, and the
    // lambda can move it on without being mutable.
    auto offset = std::make_shared<std::size_t>(0);
    return [&samples, block, offset](std::int64_t wanted) {
        AudioConverterInput input;
        // An input left at its defaults marks the end of the stream, unlike noDataNow, which ends
        // just the current call.
        if (*offset >= samples.size()) return input;
        const auto count = std::min({static_cast<std::size_t>(block), static_cast<std::size_t>(wanted), samples.size() - *offset});
        input.status = AudioConverterInputStatus::haveData;
        input.channels = {samples.data() + *offset};
        input.frames = static_cast<std::int64_t>(count);
        *offset += count;
        return input;
    };
}

std::vector<float> drain(AudioConverter& converter, const AudioConverterInputBlock& input) {
    std::vector<float> all;
    std::vector<float> block(4096);
    float* out[] = {block.data()};
    while (true) {
        AudioConverterResult result = converter.convert(out, 4096, input);
        // Appended before the status is looked at, since the call that reports the end may still
        // deliver frames.
        all.insert(all.end(), block.begin(), block.begin() + result.frames);
        if (result.status == AudioConverterOutputStatus::endOfStream) break;
        EXPECT_EQ(result.status, AudioConverterOutputStatus::haveData);
    }
    return all;
}

TEST(AudioConverterTest, ResamplesToTheIdealLengthKeepingTheLevel) {
    std::vector<float> input(44100, 0.5f);
    auto converter = AudioConverter::make(44100, 48000, 1);
    const std::vector<float> output = drain(*converter, feed(input, 1000));
    // The size is cast to a signed type first; otherwise a result shorter than 48000 would wrap to
    // a huge difference.
    EXPECT_LE(std::llabs(static_cast<long long>(output.size()) - 48000), 2);
    // Taken from the middle of the output, away from the start and end of the signal, where a
    // resampling filter has silence on one side.
    EXPECT_NEAR(output[24000], 0.5f, 1e-4);
}

TEST(AudioConverterTest, EqualRatesCopyUnchanged) {
    std::vector<float> input(10000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i));
    auto converter = AudioConverter::make(48000, 48000, 1);
    EXPECT_EQ(drain(*converter, feed(input, 333)), input);
}

// Pushed input is taken whole; what cannot go out yet is held and counted in the delay, and at
// equal rates nothing is held or changed.
TEST(AudioConverterTest, ProcessTakesAllInputAndHoldsWhatItCannotDeliver) {
    std::vector<float> input(4800);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    const float* in[] = {input.data()};
    std::vector<float> output(8000);
    float* out[] = {output.data()};

    auto converter = AudioConverter::make(48000, 44100, 1);
    // 4800 frames at 48000 Hz become 4410 at 44100 Hz. With room for 100, the other 4310 are
    // reported as delay, counted in output frames.
    EXPECT_EQ(converter->process(in, 4800, out, 100), 100);
    EXPECT_DOUBLE_EQ(converter->delay(), 4800 * 44100.0 / 48000 - 100);
    float* rest[] = {output.data() + 100};
    // A call with no new input fetches held frames, and the delay shrinks by exactly the number
    // delivered.
    const std::int64_t more = converter->process(in, 0, rest, 7900);
    EXPECT_GT(more, 0);
    EXPECT_DOUBLE_EQ(converter->delay(), 4800 * 44100.0 / 48000 - 100 - static_cast<double>(more));

    auto same = AudioConverter::make(48000, 48000, 1);
    ASSERT_EQ(same->process(in, 4800, out, 8000), 4800);
    EXPECT_EQ(std::vector<float>(output.begin(), output.begin() + 4800), input);
    EXPECT_EQ(same->delay(), 0);
    // Missing channel pointers are refused even when no input frames are announced.
    EXPECT_EQ(errorOf<AudioConverterError>([&] { same->process({}, 0, out, 1); }), "processingFailed(invalid buffer)");
}

TEST(AudioConverterTest, NoDataNowEndsTheCallAndBadFormatsAreRefused) {
    auto converter = AudioConverter::make(44100, 48000, 2);
    std::vector<float> block(16);
    float* out[] = {block.data(), block.data()};
    AudioConverterResult result = converter->convert(out, 16, [](std::int64_t) {
        AudioConverterInput input;
        input.status = AudioConverterInputStatus::noDataNow;
        return input;
    });
    EXPECT_EQ(result.status, AudioConverterOutputStatus::inputRanDry);
    EXPECT_EQ(result.frames, 0);
    // One bad value per row: a zero rate, a negative rate, no channels and a NaN rate. NaN needs
    // its row because a test such as rate <= 0 is false for it.
    for (auto [in, out, channels] : std::vector<std::tuple<double, double, std::uint32_t>> {
             {0, 48000, 2}, {44100, -1, 2}, {44100, 48000, 0}, {std::nan(""), 48000, 1}}) {
        EXPECT_EQ(errorOf<AudioConverterError>([&] { AudioConverter::make(in, out, channels); }), "cannotCreate");
    }
}


// A player that is killed, or ends without running destructors, never closes its recording: the
// header must already count every frame written.
TEST(AudioFileTest, AnUnclosedRecordingIsReadableUpToItsLastWrite) {
    ScratchDirectory scratch;
    const fs::path path = scratch / "played.wav";
    WavRecorder recorder(path, 48000, 2);
    std::vector<float> block(2 * 480);
    // Eighths are exact in a float, and the period of 7 does not divide the 960 samples of a
    // block, so the second block does not simply continue the pattern.
    for (std::size_t index = 0; index < block.size(); ++index) block[index] = static_cast<float>(index % 7) / 8;
    recorder.write(block);
    recorder.write(block);

    // Opened while the recorder is still alive and not closed, so only what has already reached
    // the file can be seen.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    std::uint32_t declared = 0;
    // The size follows the four letters of the chunk name, lowest byte first, so it is put
    // together from the last byte down.
    for (int index = 3; index >= 0; --index) {
        declared = declared << 8 | static_cast<unsigned char>(bytes[data + 4 + static_cast<std::size_t>(index)]);
    }
    EXPECT_EQ(declared, 2u * 960u * sizeof(float));
    const WavRecorder::Contents contents = WavRecorder::read(path);
    ASSERT_EQ(contents.samples.size(), 2u * 960u);
    // The first block fills samples 0 to 959, so sample 961 is the second one of the second block,
    // 0.125.
    EXPECT_EQ(contents.samples[961], block[1]);
}

}  // namespace
}  // namespace sorvanti

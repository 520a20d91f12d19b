/*
 * Holds the MP3 parser and decoder to files the tests encode themselves, so the right answers are
 * known from the recipe and from the encoder's tag. Each of these tests makes a fixture in its own
 * temporary directory and opens it through MP3FilePlatform::system(). They cover frame counts,
 * samples after repositioning, and the errors for a missing tag, a wrong format and a missing
 * file. The last test checks only the version text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Fixtures/MP3Fixtures.h"
#include "SorvantiPlatform/MP3FileError.h"
#include "SorvantiPlatform/MP3FilePlatform.h"
#include "SorvantiPlatform/PlatformOSVersion.h"

namespace sorvanti {
namespace {

using fixtures::MP3FixtureSpec;
using fixtures::MP3FixtureTag;

// One file to encode. None of the frame counts used is a multiple of 1152, the frames in one
// packet at these rates, so the last packet is never filled exactly and trimming has something to
// do.
struct Case {
    std::int64_t rate;
    int channels;
    std::int64_t frames;
    MP3FixtureTag tag;
    bool vbr;
};

TEST(MP3FilePlatform, ParserAndGaplessDecoderAgreeWithTheEncodedWav) {
    fixtures::TemporaryDirectory dir;
    const std::vector<Case> cases = {
        {44100, 2, 44100, MP3FixtureTag::none, false}, {44100, 1, 30000, MP3FixtureTag::id3v2, false},
        {48000, 2, 20000, MP3FixtureTag::id3v1, true}, {48000, 1, 12345, MP3FixtureTag::none, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        MP3FixtureSpec recipe;
        // The running number keeps the fixtures apart in their shared directory.
        recipe.name = std::string("f").append(std::to_string(n++));
        recipe.sampleRate = c.rate;
        recipe.channels = c.channels;
        recipe.frames = c.frames;
        recipe.tag = c.tag;
        recipe.variableBitRate = c.vbr;
        auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        // Read by the fixture code, so parser and decoder are compared with a second reading of
        // the same tag.
        auto tag = fixtures::readLameTag(fixture.path);
        SCOPED_TRACE(recipe.name);

        auto parser = MP3FilePlatform::system()->openParser(fixture.path);
        EXPECT_EQ(parser->audioDataPacketCount(), tag.xingFrames);
        MP3PacketTable table = parser->packetTableInfo();
        EXPECT_EQ(table.primingFrames, tag.delay);
        EXPECT_EQ(table.remainderFrames, tag.padding);
        EXPECT_EQ(table.validFrames, c.frames);

        auto decoder = MP3FilePlatform::system()->openDecoder(fixture.path);
        EXPECT_TRUE(decoder->isMPEGLayer3());
        EXPECT_EQ(decoder->sampleRate(), c.rate);
        EXPECT_EQ(decoder->channelCount(), c.channels);
        EXPECT_EQ(decoder->length(), c.frames);
        std::vector<float> left(4096), right(4096);
        // Two buffers are passed for mono files as well.
        std::vector<float*> channels = {left.data(), right.data()};
        std::int64_t total = 0;
        while (std::int64_t got = decoder->read(channels, 4096)) total += got;
        EXPECT_EQ(total, c.frames);

        // With false the decoder keeps the priming and remainder frames, so its length is whole
        // packets: 40 packets would give 46080 frames, however many are valid.
        auto padded = openMPG123Decoder(fixture.path, false);
        EXPECT_EQ(padded->length(), tag.xingFrames * 1152);
    }
}

// A repositioned decoder must decode exactly what a freshly opened one decodes from there, for
// mono as for stereo, whatever it decoded before (a used decoder once drifted in the last bit
// of mono streams after going back to the start). Position 0 is a plain sequential read.
TEST(MP3FilePlatform, RepositionedDecoderDecodesLikeAFreshOne) {
    fixtures::TemporaryDirectory dir;
    constexpr std::int64_t total = 30000;
    // Each step ends within the 30000 frames, as 20000 + 10000 or 29999 + 1 does, so a read must
    // deliver its full count.
    struct Step {
        std::int64_t position;
        std::int64_t count;
    };
    // Reads run on: a drift may show only thousands of frames after the reposition.
    const std::vector<Step> steps = {{0, 8192},   {0, total},     {8192, 12288}, {0, total},
                                     {20000, 10000}, {9000, 4096}, {29999, 1},    {4096, 25904}};
    for (const auto& [channels, rate] : std::vector<std::pair<int, std::int64_t>>{{1, 44100}, {2, 44100}, {1, 48000}}) {
        MP3FixtureSpec recipe;
        recipe.name = "reposition-" + std::to_string(channels) + "-" + std::to_string(rate);
        recipe.channels = channels;
        recipe.sampleRate = rate;
        recipe.frames = total;
        auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        SCOPED_TRACE(recipe.name);
        const auto decode = [&](MP3FileDecoder& decoder, const Step& step) {
            std::vector<float> left(static_cast<std::size_t>(step.count)), right(left.size());
            std::vector<float*> channelData = {left.data(), right.data()};
            decoder.setFramePosition(step.position);
            EXPECT_EQ(decoder.framePosition(), step.position);
            EXPECT_EQ(decoder.read(channelData, step.count), step.count);
            // Keeps whatever is in the second buffer out of the comparison for mono.
            if (channels == 1) right.clear();
            return std::make_pair(left, right);
        };
        // Opened once and carried through the steps, so it brings along the state of earlier
        // reads, while its counterpart is opened anew for each step.
        auto used = MP3FilePlatform::system()->openDecoder(fixture.path);
        for (const Step& step : steps) {
            auto fresh = MP3FilePlatform::system()->openDecoder(fixture.path);
            // The floats must match exactly. Comparing inside EXPECT_TRUE makes a failure print
            // the step instead of thousands of samples.
            EXPECT_TRUE(decode(*used, step) == decode(*fresh, step)) << step.position << "+" << step.count;
        }
    }
}

TEST(MP3FilePlatform, ParserRefusesWhatIsNotAnMP3AndReportsMissingTags) {
    fixtures::TemporaryDirectory dir;
    MP3FixtureSpec recipe;
    recipe.frames = 5000;
    // Without this tag nothing states the priming and remainder, so the packet table can't be
    // given.
    recipe.encoderTag = false;
    auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
    auto parser = MP3FilePlatform::system()->openParser(fixture.path);
    try {
        parser->packetTableInfo();
        // Reached only if nothing was thrown, and ends the test.
        FAIL();
    } catch (const MP3FileError& error) {
        EXPECT_EQ(error, MP3FileError::Case::unsupportedProperty);
    }
    // The parser still works after the refusal, and counting packets doesn't need the tag.
    EXPECT_GT(parser->audioDataPacketCount(), 0);

    try {
        // The WAV exists and can be read, so it is refused for its content. The missing file below
        // gets a different error.
        MP3FilePlatform::system()->openParser(fixture.wavPath);
        FAIL();
    } catch (const MP3FileError& error) {
        EXPECT_EQ(error, MP3FileError::Case::invalidFile);
    }
    try {
        MP3FilePlatform::system()->openParser(dir.file("missing.mp3"));
        FAIL();
    } catch (const MP3FileError& error) {
        EXPECT_EQ(error.caseName(), "cannotOpen");
    }
}

TEST(PlatformOSVersion, NamesTheDistributionAndTheDecoder) {
    const std::string& text = operatingSystemVersionString();
    // Only major version 1 is fixed, so a newer minor release of the library still passes.
    EXPECT_NE(text.find("; libmpg123 1."), std::string::npos) << text;
    EXPECT_EQ(text.find('"'), std::string::npos);
}

}  // namespace
}  // namespace sorvanti

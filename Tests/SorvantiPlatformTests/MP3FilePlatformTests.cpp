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
        recipe.name = std::string("f").append(std::to_string(n++));
        recipe.sampleRate = c.rate;
        recipe.channels = c.channels;
        recipe.frames = c.frames;
        recipe.tag = c.tag;
        recipe.variableBitRate = c.vbr;
        auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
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
        std::vector<float*> channels = {left.data(), right.data()};
        std::int64_t total = 0;
        while (std::int64_t got = decoder->read(channels, 4096)) total += got;
        EXPECT_EQ(total, c.frames);

        auto padded = openMPG123Decoder(fixture.path, false);
        EXPECT_EQ(padded->length(), tag.xingFrames * 1152);
    }
}

TEST(MP3FilePlatform, RepositionedDecodingMatchesSequentialDecoding) {
    fixtures::TemporaryDirectory dir;
    MP3FixtureSpec recipe;
    recipe.frames = 30000;
    auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
    auto decoder = MP3FilePlatform::system()->openDecoder(fixture.path);
    std::vector<float> left(30000), right(30000);
    std::vector<float*> all = {left.data(), right.data()};
    ASSERT_EQ(decoder->read(all, 30000), 30000);

    std::vector<float> l2(4096), r2(4096);
    std::vector<float*> part = {l2.data(), r2.data()};
    for (std::int64_t position : {std::int64_t{20000}, std::int64_t{0}, std::int64_t{9000}}) {
        decoder->setFramePosition(position);
        EXPECT_EQ(decoder->framePosition(), position);
        ASSERT_EQ(decoder->read(part, 4096), 4096);
        for (std::int64_t i = 0; i < 4096; ++i) {
            ASSERT_EQ(l2[static_cast<std::size_t>(i)], left[static_cast<std::size_t>(position + i)]) << position << "+" << i;
            ASSERT_EQ(r2[static_cast<std::size_t>(i)], right[static_cast<std::size_t>(position + i)]);
        }
    }
}

TEST(MP3FilePlatform, ParserRefusesWhatIsNotAnMP3AndReportsMissingTags) {
    fixtures::TemporaryDirectory dir;
    MP3FixtureSpec recipe;
    recipe.frames = 5000;
    recipe.encoderTag = false;
    auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
    auto parser = MP3FilePlatform::system()->openParser(fixture.path);
    try {
        parser->packetTableInfo();
        FAIL();
    } catch (const MP3FileError& error) {
        EXPECT_EQ(error, MP3FileError::Case::unsupportedProperty);
    }
    EXPECT_GT(parser->audioDataPacketCount(), 0);

    try {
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
    EXPECT_NE(text.find("; libmpg123 1."), std::string::npos) << text;
    EXPECT_EQ(text.find('"'), std::string::npos);
}

}  // namespace
}  // namespace sorvanti

/*
 * Checks how PreparedMP3Asset inspects an MP3 against an expected digest, a byte limit and a limit
 * in seconds, and how the sources it makes serve decoded frames. Fixture files are encoded into a
 * directory that is new for each test, then decoded for real or through a fake platform. The
 * expected audio digest is computed separately from a raw decoder by decodedDigest. Counters of
 * reads, seeks and warm-up frames pin down the block cache, and the last test changes files after
 * or during an inspection.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <functional>

#include "Fixtures/FakeMP3FilePlatform.h"
#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiPlatform/PlatformOSVersion.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using fixtures::MP3FixtureSpec;

// E has to be named by the caller, as it can't be deduced from E::Case. Errors of another type
// pass through and fail the test.
template <typename E>
void expectCase(const std::function<void()>& f, typename E::Case expected, const std::string& context = {}) {
    try {
        f();
        ADD_FAILURE() << "no error " << context;
    } catch (const E& error) {
        EXPECT_EQ(error, expected) << error.what() << " " << context;
    }
}

// The digest of the padded or gapless stream straight from the decoder, each mono sample twice.
std::string decodedDigest(std::unique_ptr<MP3FileDecoder> decoder, std::int64_t skip, std::int64_t frames) {
    // Reads from the very start and drops the first skip frames from the digest only, so the
    // decoder needs no seek. Two buffers are passed even for a mono decoder, whose right one is
    // then ignored.
    std::vector<float> left(static_cast<std::size_t>(skip + frames)), right(left.size());
    std::vector<float*> channels = {left.data(), right.data()};
    EXPECT_EQ(decoder->read(channels, skip + frames), skip + frames);
    Sha256 digest;
    for (std::int64_t i = skip; i < skip + frames; ++i) {
        float l = left[static_cast<std::size_t>(i)];
        float r = decoder->channelCount() == 2 ? right[static_cast<std::size_t>(i)] : l;
        // Hashes the raw 4-byte floats, left then right for each frame; another order would give
        // another digest.
        digest.update(&l, 4);
        digest.update(&r, 4);
    }
    return digest.finishHex();
}

// Changes the file's times but not its bytes, size or inode, so a digest of the content can't
// reveal it.
void touch(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PreparedMP3AssetTest : public ::testing::Test {
protected:
    fixtures::TemporaryDirectory dir;

    fixtures::MP3Fixture make(const std::string& name, std::int64_t rate, int channels, std::int64_t frames) {
        MP3FixtureSpec recipe;
        recipe.name = name;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        return fixtures::makeMP3Fixture(dir.path(), recipe);
    }
};

TEST_F(PreparedMP3AssetTest, InspectionRecordsTheDecodedMusic) {
    for (int channels : {2, 1}) {
        auto fixture = make("music" + std::to_string(channels), 44100, channels, 20000);
        std::string sha = sha256HexOfFile(fixture.path);
        // The limits are 1 MiB and 10 seconds; 20000 frames at 44100 last about 0.45 seconds.
        PreparedMP3Asset asset = PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10);
        const MP3AssetInspection& inspection = asset.inspection();
        EXPECT_EQ(inspection.sourceSHA256, sha);
        EXPECT_EQ(inspection.sourceBytes, static_cast<std::int64_t>(fixtures::readFileBytes(fixture.path).size()));
        EXPECT_EQ(inspection.sampleRate, 44100);
        EXPECT_EQ(inspection.channels, channels);
        EXPECT_EQ(inspection.frames, 20000);
        EXPECT_EQ(inspection.timeline.method, "nativePacketTable");
        EXPECT_EQ(inspection.timeline.musicFrames, 20000);
        EXPECT_EQ(inspection.decoderOS, operatingSystemVersionString());
        EXPECT_GT(inspection.samplePeak, 0.3);
        EXPECT_LE(inspection.samplePeak, 1.0);
        // A mono file contributes its one channel as both left and right.
        EXPECT_EQ(inspection.decodedStereoSHA256, decodedDigest(MP3FilePlatform::system()->openDecoder(fixture.path), 0, 20000));

        auto source = asset.makeSource();
        // The id is built from the decoded audio's digest and not from the file's.
        EXPECT_EQ(source->id(), "native-mp3-" + inspection.decodedStereoSHA256);
        EXPECT_EQ(source->frameCount(), 20000);
        StereoFrame f = source->frame(123);
        if (channels == 1) {
            EXPECT_EQ(f.left, f.right);
        }
    }
}

TEST_F(PreparedMP3AssetTest, LimitsDigestFormAndFileChecksComeFirst) {
    auto fixture = make("checks", 44100, 2, 5000);
    std::string sha = sha256HexOfFile(fixture.path);
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const std::string missing = dir.file("missing.mp3");
    using C = MP3AssetFailure::Case;
    // The byte limit must lie in 1 to 536870912 (512 MiB) and the seconds in 1 to 3600; these four
    // calls step just outside each end.
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 0, 10); }, C::invalidLimits);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 536870913, 10); }, C::invalidLimits);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 0); }, C::invalidLimits);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 3601); }, C::invalidLimits);
    // The digest's form is checked before the file is looked at.
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(missing, upper, 1 << 20, 10); }, C::hashMismatch);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(missing, sha.substr(1), 1 << 20, 10); }, C::hashMismatch);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(missing, sha, 1 << 20, 10); }, C::invalidFile);
    std::string wrong = sha;
    // Swaps the first digit for another valid one, so the form passes and only the comparison
    // fails.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, wrong, 1 << 20, 10); }, C::hashMismatch);
    std::int64_t size = static_cast<std::int64_t>(fixtures::readFileBytes(fixture.path).size());
    // The byte limit is inclusive: one byte less than the size is refused, the size itself passes.
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, size - 1, 10); }, C::invalidFile);
    EXPECT_NO_THROW(PreparedMP3Asset::inspect(fixture.path, sha, size, 1));

    const std::string link = dir.file("link.mp3");
    ASSERT_EQ(::symlink(fixture.path.c_str(), link.c_str()), 0);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(link, sha, 1 << 20, 10); }, C::invalidFile, "symlink");
    ::unlink(link.c_str());
    // A second hard link raises the link count to 2, and the file is refused even under its first
    // name.
    ASSERT_EQ(::link(fixture.path.c_str(), link.c_str()), 0);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10); }, C::invalidFile, "hard link");
    ::unlink(link.c_str());
    // Writable by the group, then by others. Being readable by them, as in 0644 below, is no
    // obstacle.
    for (mode_t mode : {0620, 0602}) {
        ::chmod(fixture.path.c_str(), mode);
        expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10); }, C::invalidFile, "mode");
    }
    ::chmod(fixture.path.c_str(), 0644);
    EXPECT_NO_THROW(PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10));
    // Only root can give the file to another user, so this check is skipped for other accounts.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(fixture.path.c_str(), 12345, 12345), 0);
        expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10); }, C::invalidFile, "owner");
    }
}

TEST_F(PreparedMP3AssetTest, DecoderFormatAndLengthLimits) {
    auto longer = make("long", 44100, 2, 66150);  // 1.5 seconds
    std::string sha = sha256HexOfFile(longer.path);
    // 66150 / 44100 is 1.5 seconds, over a limit of 1 and within a limit of 2.
    expectCase<AudioFileFailure>([&] { PreparedMP3Asset::inspect(longer.path, sha, 1 << 20, 1); },
                                 AudioFileFailure::Case::emptyOrTooLong);
    EXPECT_NO_THROW(PreparedMP3Asset::inspect(longer.path, sha, 1 << 20, 2));
    for (std::int64_t rate : {32000, 22050}) {
        auto other = make("rate" + std::to_string(rate), rate, 2, 10000);
        expectCase<AudioFileFailure>(
            [&] { PreparedMP3Asset::inspect(other.path, sha256HexOfFile(other.path), 1 << 20, 10); },
            AudioFileFailure::Case::unsupportedFormat, std::to_string(rate));
    }
    auto noTag = fixtures::MP3FixtureSpec{};
    noTag.name = "notag";
    noTag.frames = 10000;
    // With no encoder tag in the file the inspection ends with invalidTimeline and doesn't settle
    // for a length of its own.
    noTag.encoderTag = false;
    auto untagged = fixtures::makeMP3Fixture(dir.path(), noTag);
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(untagged.path, sha256HexOfFile(untagged.path), 1 << 20, 10); },
                                MP3AssetFailure::Case::invalidTimeline);
}

TEST_F(PreparedMP3AssetTest, BlocksAreDecodedOnceInOrderAndRepositionedWithWarmup) {
    auto fixture = make("blocks", 44100, 2, 30000);
    PreparedMP3Asset asset = PreparedMP3Asset::inspect(fixture.path, sha256HexOfFile(fixture.path), 1 << 20, 10);
    auto sequential = asset.makeSource();
    std::vector<StereoFrame> frames;
    // Serves as the reference for the jumps below, since reading in order needs no seek.
    for (std::int64_t i = 0; i < sequential->frameCount(); ++i) frames.push_back(sequential->frame(i));
    EXPECT_EQ(sequential->seekOperations(), 0);
    EXPECT_EQ(sequential->readOperations(), 8);  // 7 full blocks and 1328 frames
    EXPECT_EQ(sequential->peakCachedFrames(), 4096);

    auto source = asset.makeSource();
    // 8192 frames are exactly two blocks of 4096, so asking frame by frame causes just two reads.
    for (std::int64_t i = 0; i < 8192; ++i) source->frame(i);
    EXPECT_EQ(source->readOperations(), 2);
    EXPECT_EQ(source->seekOperations(), 0);

    auto jumping = asset.makeSource();
    // Frame 9000 lies in the block from 8192 to 12287. The decoder starts 8192 frames earlier, at
    // 0, so two warm-up blocks and the wanted one make three reads.
    EXPECT_EQ(jumping->frame(9000), frames[9000]);
    EXPECT_EQ(jumping->seekOperations(), 1);
    EXPECT_EQ(jumping->seekWarmupFrames(), 8192);
    EXPECT_EQ(jumping->readOperations(), 3);
    for (std::int64_t i = 8192; i < 12288; ++i) ASSERT_EQ(jumping->frame(i), frames[static_cast<std::size_t>(i)]);
    // Going back to the start costs a second seek but has nothing before it to warm up on, so the
    // total stays 8192.
    EXPECT_EQ(jumping->frame(0), frames[0]);
    EXPECT_EQ(jumping->seekOperations(), 2);
    EXPECT_EQ(jumping->seekWarmupFrames(), 8192);
    // The last frame sits in the short block that starts at 28672; the next line then jumps
    // backwards to the block at 16384.
    EXPECT_EQ(jumping->frame(29999), frames[29999]);
    EXPECT_EQ(jumping->frame(20000), frames[20000]);

    expectCase<PCMPlaybackError>([&] { jumping->frame(-1); }, PCMPlaybackError::Case::invalidFrame);
    expectCase<PCMPlaybackError>([&] { jumping->frame(30000); }, PCMPlaybackError::Case::invalidFrame);
    // An index out of range is refused without spoiling the source, which still works afterwards.
    EXPECT_EQ(jumping->frame(1), frames[1]);
}

TEST_F(PreparedMP3AssetTest, XingMonoWindowServesTheMusicOfThePaddedStream) {
    auto fixture = make("window", 48000, 1, 10000);
    auto tag = fixtures::readLameTag(fixture.path);
    auto fake = std::make_shared<fixtures::FakeMP3FilePlatform>();
    // Takes away the native packet table and has the decoder keep its padding, so the music's
    // position must come from the file's tag.
    fake->packetTableError = MP3FileError::Case::unsupportedProperty;
    fake->gaplessDecoding = false;
    PreparedMP3Asset asset = PreparedMP3Asset::inspect(fixture.path, sha256HexOfFile(fixture.path), 1 << 20, 10, fake);
    EXPECT_EQ(asset.inspection().timeline.method, "xingMonoWindow");
    EXPECT_EQ(asset.inspection().timeline.leadingFrames, tag.delay);
    EXPECT_EQ(asset.inspection().frames, 10000);
    EXPECT_EQ(asset.inspection().decodedStereoSHA256, decodedDigest(openMPG123Decoder(fixture.path, false), tag.delay, 10000));

    auto source = asset.makeSource();
    source->frame(0);
    // Frame 0 of the music is at tag.delay in the padded stream, so even the first request needs a
    // seek and decodes the leading frames as warm-up.
    EXPECT_EQ(source->seekOperations(), 1);
    EXPECT_EQ(source->seekWarmupFrames(), tag.delay);
}

TEST_F(PreparedMP3AssetTest, ChangedFilesAreRefused) {
    auto fixture = make("changing", 44100, 2, 20000);
    std::string sha = sha256HexOfFile(fixture.path);
    PreparedMP3Asset asset = PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10);

    auto source = asset.makeSource();
    source->frame(0);
    touch(fixture.path, 1000000);
    EXPECT_NO_THROW(source->frame(4095));  // still cached
    // Frame 4096 is the first that needs a new read, and there the changed file is noticed.
    expectCase<MP3AssetFailure>([&] { source->frame(4096); }, MP3AssetFailure::Case::sourceChanged);
    // Frame 0 was served from the cache before, but once a read has failed the source refuses it
    // too.
    expectCase<AudioFileFailure>([&] { source->frame(0); }, AudioFileFailure::Case::incompleteRead);
    expectCase<MP3AssetFailure>([&] { asset.makeSource(); }, MP3AssetFailure::Case::sourceChanged);

    // Replaced under the same name: a new inode.
    PreparedMP3Asset again = PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10);
    auto bytes = fixtures::readFileBytes(fixture.path);
    ::unlink(fixture.path.c_str());
    // The same bytes go back, so the digest would still match; it is the file's identity that no
    // longer does.
    fixtures::writeFileBytes(fixture.path, bytes);
    expectCase<MP3AssetFailure>([&] { again.makeSource(); }, MP3AssetFailure::Case::sourceChanged);
    ::unlink(fixture.path.c_str());
    expectCase<MP3AssetFailure>([&] { again.makeSource(); }, MP3AssetFailure::Case::sourceChanged);

    // Touched while the inspection decodes.
    fixtures::writeFileBytes(fixture.path, bytes);
    auto fake = std::make_shared<fixtures::FakeMP3FilePlatform>();
    fake->onDecoderRead = [&](int reads) {
        // The bytes stay the same here as well, so the new times during decoding are what ends the
        // inspection.
        if (reads == 2) touch(fixture.path, 2000000);
    };
    expectCase<MP3AssetFailure>([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 20, 10, fake); },
                                MP3AssetFailure::Case::sourceChanged);
}

}  // namespace
}  // namespace sorvanti

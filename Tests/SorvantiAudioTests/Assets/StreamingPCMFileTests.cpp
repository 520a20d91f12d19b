/*
 * Checks that WAV files are streamed in blocks of at most 4096 frames, and that short files load
 * whole as clips whose frames can be copied into playback buffers. Most tests write a file of
 * known samples into a scratch directory and compare what comes back exactly. Caching is observed
 * through readOperations and peakCachedFrames, which belong to one StreamingPCMFile, so a test
 * that counts reads starts with a new object. Refusals are told apart by error case:
 * PCMPlaybackError for a bad frame index, AudioFileFailure for file contents, length limits and
 * buffer shapes.
 */
#include "SorvantiAudio/Assets/StreamingPCMFile.h"

#include <gtest/gtest.h>

#include <limits>

#include "Fixtures/ErrorCase.h"
#include "Fixtures/MP3Fixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiAudio/Assets/AudioClipFile.h"
#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiPlatform/AudioEngine.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::WAVEncoding;
using fixtures::WAVFixtureSpec;
using testing::ScratchDirectory;

// Frame i of channel c holds (i + 1) / 2^20 (negated on the right), so each frame is recognisable.
float marker(std::int64_t frame, int channel) {
    // Adding 1 keeps frame 0 distinct from silence. Dividing by a power of two is exact in float
    // for the frame counts used here, so the tests can compare with == instead of a tolerance:
    // frame 9999 is exactly 10000 / 1048576.
    const float value = static_cast<float>(frame + 1) / 1048576.0f;
    return channel == 0 ? value : -value;
}

fs::path markerWAV(const ScratchDirectory& scratch, const std::string& name, std::int64_t frames, int channels = 2,
                   std::int64_t rate = 48000) {
    WAVFixtureSpec recipe;
    recipe.sampleRate = rate;
    recipe.channels = channels;
    recipe.frames = frames;
    // Float samples keep the markers bit for bit; an integer encoding could round neighbouring
    // frames to the same value.
    recipe.encoding = WAVEncoding::float32;
    recipe.sample = marker;
    fs::path path = scratch / name;
    fixtures::writeWAVFixture(path, recipe);
    return path;
}

TEST(StreamingPCMFileTest, ReadsForwardOneBlockAtATime) {
    ScratchDirectory scratch;
    StreamingPCMFile file(markerWAV(scratch, "a.wav", 10000), "a");
    EXPECT_EQ(file.frameCount(), 10000);
    EXPECT_EQ(file.sampleRate(), 48000);
    // Opening the file does not count as a read, so the later totals count block refills alone.
    EXPECT_EQ(file.readOperations(), 0);
    for (std::int64_t i = 0; i < 10000; ++i) {
        const StereoFrame frame = file.frame(i);
        ASSERT_EQ(frame, StereoFrame(marker(i, 0), marker(i, 1))) << i;
    }
    EXPECT_EQ(file.readOperations(), 3);  // blocks at 0, 4096 and 8192 (1808 frames)
    // All 10000 frames were visited, yet the peak stays at one block, so a refill replaces the
    // cached block rather than adding to it.
    EXPECT_EQ(file.peakCachedFrames(), 4096);
}

TEST(StreamingPCMFileTest, CrossingABlockBoundaryEitherWayReadsTwice) {
    ScratchDirectory scratch;
    const fs::path path = markerWAV(scratch, "a.wav", 10000);
    struct Case {
        std::int64_t first, second;
    };
    // Frame 4095 ends the first block and 4096 begins the second. Going backwards costs a second
    // read just as going forwards does, because one block is held at a time. Each case opens its
    // own file so that its count starts at zero.
    for (const Case& c : std::vector<Case> {{4095, 4096}, {4096, 4095}}) {
        StreamingPCMFile file(path, "a");
        EXPECT_EQ(file.frame(c.first), StereoFrame(marker(c.first, 0), marker(c.first, 1)));
        EXPECT_EQ(file.frame(c.second), StereoFrame(marker(c.second, 0), marker(c.second, 1)));
        EXPECT_EQ(file.readOperations(), 2);
    }
    // The short last block alone never fills the cache.
    StreamingPCMFile last(path, "a");
    // Frame 9999 lies in the block that starts at 8192, which holds 10000 - 8192 = 1808 frames.
    last.frame(9999);
    EXPECT_EQ(last.peakCachedFrames(), 1808);
}

TEST(StreamingPCMFileTest, MonoRepeatsTheChannelAndBadIndicesReadNothing) {
    ScratchDirectory scratch;
    StreamingPCMFile file(markerWAV(scratch, "m.wav", 100, 1, 44100), "m");
    EXPECT_EQ(file.sampleRate(), 44100);
    // The right side must equal the positive left marker, 8 / 1048576; a negative value would mean
    // that a second channel had been made up.
    EXPECT_EQ(file.frame(7), StereoFrame(marker(7, 0), marker(7, 0)));
    // These are the nearest indices outside the valid range 0 to 99.
    for (std::int64_t index : {std::int64_t {-1}, std::int64_t {100}}) {
        EXPECT_EQ(fixtures::errorCaseOf<PCMPlaybackError>([&] { file.frame(index); }), PCMPlaybackError::Case::invalidFrame);
    }
    // The one read belongs to frame 7, so the index is checked before a block is fetched.
    EXPECT_EQ(file.readOperations(), 1);
}

TEST(StreamingPCMFileTest, OpeningChecksIdentityFormatAndLength) {
    ScratchDirectory scratch;
    const fs::path good = markerWAV(scratch, "a.wav", 10);
    EXPECT_EQ(fixtures::errorCaseOf<PCMPlaybackError>([&] { StreamingPCMFile(scratch / "missing.wav", ""); }),
              PCMPlaybackError::Case::invalidClip);
    // Other tests here open files at 48000 and 44100 Hz, so the rate is what gets this one
    // refused.
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { StreamingPCMFile(markerWAV(scratch, "r.wav", 10, 2, 32000), "r"); }),
              AudioFileFailure::Case::unsupportedFormat);
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { StreamingPCMFile(markerWAV(scratch, "e.wav", 0), "e"); }),
              AudioFileFailure::Case::emptyOrTooLong);
    fixtures::MP3FixtureSpec recipe;
    recipe.frames = 4410;
    const fixtures::MP3Fixture mp3 = fixtures::makeMP3Fixture(scratch.path().string(), recipe);
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { StreamingPCMFile(mp3.path, "mp3"); }),
              AudioFileFailure::Case::unsupportedFormat);
    // ...but a short MP3 loads as a clip.
    EXPECT_EQ(AudioClipFile::load(mp3.path, "mp3", 1)->frameCount(), 4410);
    // The control case: an ordinary file opens, so the refusals above come from what was changed
    // in each input.
    EXPECT_NO_THROW(StreamingPCMFile(good, "a"));
}

// The NaN sits at frame 4500, inside the second block (4096 to 4999), so the first block reads
// normally and the second cannot be loaded.
TEST(StreamingPCMFileTest, AFailedRefillLeavesTheSourceUsable) {
    ScratchDirectory scratch;
    WAVFixtureSpec recipe;
    recipe.frames = 5000;
    recipe.encoding = WAVEncoding::float32;
    recipe.sample = [](std::int64_t frame, int) { return frame == 4500 ? std::numeric_limits<float>::quiet_NaN() : 0.25f; };
    const fs::path path = scratch / "nan.wav";
    fixtures::writeWAVFixture(path, recipe);
    StreamingPCMFile file(path, "nan");
    EXPECT_EQ(file.frame(10), StereoFrame(0.25f, 0.25f));
    // Frame 4100 itself holds 0.25, but the whole block is checked on loading, so one bad sample
    // refuses each frame in it.
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { file.frame(4100); }), AudioFileFailure::Case::invalidSamples);
    // The first block is read again rather than served from a stale cache.
    EXPECT_EQ(file.frame(10), StereoFrame(0.25f, 0.25f));
    // The three reads are the first block, the failed second block and the first block again; a
    // failed refill counts too.
    EXPECT_EQ(file.readOperations(), 3);
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { file.frame(4100); }), AudioFileFailure::Case::invalidSamples);
}

TEST(AudioClipFileTest, LengthIsBoundedBySeconds) {
    ScratchDirectory scratch;
    // That is 5,760,000 frames, exactly 120 seconds. The second file is one frame longer, which
    // pins the limit as inclusive.
    const std::int64_t exact = 48000 * 120;
    const fs::path full = scratch / "full.wav";
    const fs::path longer = scratch / "longer.wav";
    fixtures::writeWAVFixture(full, 48000, 1, exact);
    fixtures::writeWAVFixture(longer, 48000, 1, exact + 1);
    const auto clip = AudioClipFile::load(full, "full", 120);
    EXPECT_EQ(clip->frameCount(), exact);
    EXPECT_EQ(clip->frame(exact - 1).left, clip->frame(exact - 1).right);
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { AudioClipFile::load(longer, "l", 120); }),
              AudioFileFailure::Case::emptyOrTooLong);
    // limit = rate * seconds, truncated.
    const fs::path short_ = markerWAV(scratch, "s.wav", 4800);
    EXPECT_NO_THROW(AudioClipFile::load(short_, "s", 0.1));
    // 48000 * 0.09999 is 4799.52, cut to 4799, one frame fewer than the file's 4800. The 0.1 above
    // gives 4800 and fits.
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { AudioClipFile::load(short_, "s", 0.09999); }),
              AudioFileFailure::Case::emptyOrTooLong);
    // The limit itself must be above 0 and at most 120 seconds. 120.0001 would leave ample room
    // for this file and is still refused. NaN needs its own case because it compares false with
    // any bound.
    for (double seconds : {0.0, -1.0, 120.0001, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { AudioClipFile::load(short_, "s", seconds); }),
                  AudioFileFailure::Case::invalidLimit)
            << seconds;
    }
    EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { AudioClipFile::load(markerWAV(scratch, "r.wav", 10, 2, 22050), "r", 1); }),
              AudioFileFailure::Case::unsupportedFormat);
    EXPECT_EQ(fixtures::errorCaseOf<PCMPlaybackError>([&] { AudioClipFile::load(short_, "", 1); }), PCMPlaybackError::Case::invalidClip);
}

TEST(AudioClipFileTest, BufferCopiesOrSilencesOneToLargestFrames) {
    struct Case {
        std::size_t frames;
        std::uint32_t channels;
        bool forceSilence;
        bool succeeds;
    };
    // Accepted sizes run from 1 to 16384 frames with exactly two channels. Asking for silence does
    // not relax the upper bound, as the 16385 case with silence shows.
    const Case cases[] = {
        {1, 2, false, true},       {16384, 2, false, true}, {16384, 2, true, true}, {7, 2, true, true},
        {0, 2, false, false},      {16385, 2, false, false}, {16385, 2, true, false}, {8, 1, false, false},
        {8, 3, false, false},
    };
    for (const Case& c : cases) {
        std::vector<StereoFrame> frames;
        // The input is nonzero even in the silence cases, so zeros in the output prove that the
        // samples were not copied.
        for (std::size_t i = 0; i < c.frames; ++i) {
            frames.emplace_back(marker(static_cast<std::int64_t>(i), 0), marker(static_cast<std::int64_t>(i), 1));
        }
        const AudioFormat format = AudioFormat::standard(44100, c.channels);
        SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.channels << " channels, silence "
                                        << c.forceSilence);
        if (!c.succeeds) {
            EXPECT_EQ(fixtures::errorCaseOf<AudioFileFailure>([&] { AudioClipFile::buffer(frames, format, c.forceSilence); }),
                      AudioFileFailure::Case::allocationFailed);
            continue;
        }
        const AudioPCMBuffer buffer = AudioClipFile::buffer(frames, format, c.forceSilence);
        EXPECT_EQ(buffer.format(), format);
        EXPECT_EQ(buffer.frameLength(), c.frames);
        EXPECT_EQ(buffer.frameCapacity(), c.frames);
        // Counting differences gives one failure per case instead of as many as 16384 messages.
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < c.frames; ++i) {
            const float left = c.forceSilence ? 0.0f : frames[i].left;
            const float right = c.forceSilence ? 0.0f : frames[i].right;
            if (buffer.channelData(0)[i] != left || buffer.channelData(1)[i] != right) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0U);
    }
}

}  // namespace
}  // namespace sorvanti

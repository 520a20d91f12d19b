#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/MP3PCMSource.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {
namespace {

// Rewinds re-render from checkpoints, so a frame must read the same however the source got
// there: after a jump forwards, back to the start, or blocks visited out of order.
TEST(MP3PCMSource, EveryAccessPatternReadsTheFramesOfASequentialRead) {
    fixtures::TemporaryDirectory dir;
    constexpr std::int64_t frames = 40000;
    struct Pattern {
        const char* name;
        // Where reading starts over; a block is read at each, and the last one reads on to the end.
        std::vector<std::int64_t> jumps;
    };
    const std::vector<Pattern> patterns = {
        {"forward then from the start", {20000, 0}},
        {"inside the first warm-up span, then from the start", {5000, 0}},
        {"blocks out of order", {32768, 8192, 36000, 12288, 4096, 0}},
    };
    for (int channels : {1, 2}) {
        fixtures::MP3FixtureSpec recipe;
        recipe.name = "source-" + std::to_string(channels);
        recipe.channels = channels;
        recipe.frames = frames;
        const auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        const MP3FileSnapshot snapshot = MP3FileSnapshot::read(fixture.path);
        std::vector<StereoFrame> sequential;
        {
            MP3PCMSource fresh(fixture.path, snapshot, "fresh", 60);
            ASSERT_EQ(fresh.frameCount(), frames);
            for (std::int64_t i = 0; i < frames; ++i) sequential.push_back(fresh.frame(i));
        }
        for (const Pattern& pattern : patterns) {
            SCOPED_TRACE(recipe.name + ": " + pattern.name);
            MP3PCMSource source(fixture.path, snapshot, "jumping", 60);
            for (std::size_t j = 0; j < pattern.jumps.size(); ++j) {
                const std::int64_t start = pattern.jumps[j];
                const std::int64_t end = j + 1 == pattern.jumps.size() ? frames : std::min(frames, start + 4096);
                std::int64_t differing = 0;
                for (std::int64_t i = start; i < end; ++i) {
                    if (!(source.frame(i) == sequential[static_cast<std::size_t>(i)])) ++differing;
                }
                EXPECT_EQ(differing, 0) << "reading on from " << start;
            }
            EXPECT_GT(source.seekOperations(), 0);
        }
    }
}

// Block reads serve the preparation chain: spans that cross the source's 4096-frame blocks, or
// run to or past the end of a file whose length is no multiple of them, read what `frame` reads.
TEST(MP3PCMSource, BlockReadsGiveTheFramesOfSingleReads) {
    fixtures::TemporaryDirectory dir;
    constexpr std::int64_t frames = 10001;
    fixtures::MP3FixtureSpec recipe;
    recipe.name = "blocks";
    recipe.frames = frames;
    const auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
    const MP3FileSnapshot snapshot = MP3FileSnapshot::read(fixture.path);
    MP3PCMSource single(fixture.path, snapshot, "single", 60);
    MP3PCMSource blocks(fixture.path, snapshot, "blocks", 60);
    struct Span {
        std::int64_t start;
        std::int64_t count;
    };
    for (const Span span : {Span{0, 1}, Span{1, 4095}, Span{4000, 200}, Span{4095, 4098}, Span{8190, frames - 8190}}) {
        std::vector<StereoFrame> read(static_cast<std::size_t>(span.count));
        blocks.readFrames(span.start, read);
        std::int64_t differing = 0;
        for (std::int64_t i = 0; i < span.count; ++i) {
            if (!(read[static_cast<std::size_t>(i)] == single.frame(span.start + i))) ++differing;
        }
        EXPECT_EQ(differing, 0) << "from " << span.start;
    }
    // Past the end: the frames before it are written, then the error `frame` gives.
    std::vector<StereoFrame> past(20, StereoFrame(2.0f, 2.0f));
    EXPECT_THROW(blocks.readFrames(frames - 5, past), PCMPlaybackError);
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(past[static_cast<std::size_t>(i)], single.frame(frames - 5 + i));
    EXPECT_EQ(past[5], StereoFrame(2.0f, 2.0f));
}

}  // namespace
}  // namespace sorvanti

/*
 * Checks which ids, sample rates and frames PCMClip accepts, how it answers frame lookups, and how
 * route and phase names convert to and from text. Construction is the only point where a clip is
 * validated here, so rejected inputs go through clipFailure and accepted ones are built directly
 * and read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiCore/PlaybackRoute.h"

namespace sorvanti {
namespace {

PCMPlaybackError::Case clipFailure(const std::string& id, std::int64_t rate,
                                   std::vector<StereoFrame> frames) {
    try {
        PCMClip clip(id, rate, std::move(frames));
    } catch (const PCMPlaybackError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "clip accepted";
    // Reached only when construction succeeded. This value differs from the invalidClip expected
    // by the table, so the comparison fails along with the recorded failure.
    return PCMPlaybackError::Case::inactiveSource;
}

TEST(PCMClipTests, ValidationTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string id;
        std::int64_t rate;
        std::vector<StereoFrame> frames;
        bool accepted;
    };
    // Both rate limits and both full-scale limits are inclusive. Each rejected row breaks one
    // rule. The NaN sits in the right channel of the second frame, so checking only the first
    // frame or the left channel would miss it. nextafter gives the smallest float above 1, which
    // leaves no tolerance for rounding overshoot.
    const std::vector<Case> cases = {
        {"lowest rate", "c", 8000, {{0, 0}}, true},
        {"highest rate", "c", 192000, {{0, 0}}, true},
        {"below lowest rate", "c", 7999, {{0, 0}}, false},
        {"above highest rate", "c", 192001, {{0, 0}}, false},
        {"empty id", "", 48000, {{0, 0}}, false},
        {"id of one space", " ", 48000, {{0, 0}}, true},
        {"no frames", "c", 48000, {}, false},
        {"full scale", "c", 48000, {{1, -1}, {-1, 1}}, true},
        {"NaN right sample", "c", 48000, {{0, 0}, {0, nan}}, false},
        {"infinite left sample", "c", 48000, {{inf, 0}}, false},
        {"just above full scale", "c", 48000, {{0, std::nextafter(1.0f, 2.0f)}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            PCMClip clip(c.id, c.rate, c.frames);
            EXPECT_EQ(clip.id(), c.id);
            EXPECT_EQ(clip.sampleRate(), c.rate);
            EXPECT_EQ(clip.frameCount(), static_cast<std::int64_t>(c.frames.size()));
        } else {
            EXPECT_EQ(clipFailure(c.id, c.rate, c.frames), PCMPlaybackError::Case::invalidClip);
        }
    }
}

TEST(PCMClipTests, FrameAccessIsBoundedAndRepeatable) {
    PCMClip clip("c", 48000, {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}});
    // Reading frame 2, then 0, then 2 again shows that a lookup does not depend on earlier ones,
    // as it would with a forward-only reader.
    EXPECT_EQ(clip.frame(2), StereoFrame(0.5f, 0.6f));
    EXPECT_EQ(clip.frame(0), StereoFrame(0.1f, 0.2f));
    EXPECT_EQ(clip.frame(2), StereoFrame(0.5f, 0.6f));
    // Valid indexes are 0 to 2. The largest int64 value is included because a bounds check that
    // adds to the index first would overflow.
    for (std::int64_t index : {std::int64_t{-1}, std::int64_t{3}, std::numeric_limits<std::int64_t>::max()}) {
        try {
            clip.frame(index);
            ADD_FAILURE() << index;
        } catch (const PCMPlaybackError& e) {
            EXPECT_EQ(e, PCMPlaybackError::Case::invalidFrame);
        }
    }
}

TEST(PCMClipTests, RouteAndPhaseTextsAreExact) {
    EXPECT_EQ(playbackRouteFromRawValue("independentMono"), PlaybackRoute::independentMono);
    EXPECT_EQ(playbackRouteFromRawValue("mix"), PlaybackRoute::mix);
    EXPECT_EQ(playbackRouteFromRawValue("stereoA"), PlaybackRoute::stereoA);
    // Matching is case-sensitive, and unknown text yields nullopt instead of an exception or a
    // default route.
    EXPECT_EQ(playbackRouteFromRawValue("stereoa"), std::nullopt);
    EXPECT_EQ(playbackRouteFromRawValue("Mix"), std::nullopt);
    EXPECT_EQ(rawValue(PlaybackPhase::stoppingChime), "stoppingChime");
    for (auto phase : {PlaybackPhase::stopped, PlaybackPhase::background, PlaybackPhase::fadingForChime,
                       PlaybackPhase::chime, PlaybackPhase::stoppingBackground, PlaybackPhase::stoppingChime}) {
        // The round trip ties the two conversions together, so changing the text of a phase in one
        // direction only fails here.
        EXPECT_EQ(playbackPhaseFromRawValue(rawValue(phase)), phase);
    }
    EXPECT_EQ(playbackPhaseFromRawValue("Chime"), std::nullopt);
}

}  // namespace
}  // namespace sorvanti

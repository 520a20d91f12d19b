/*
 * Follows playback gain and clip changes from the smallest part up to the whole mixer. Ramps are
 * stepped by hand, a single PCMLane is then asked for individual frames, and finally
 * PCMPlaybackMixer is constructed and rendered from playlists. The mixer tests also fix which
 * error each bad setup reports and that a failed render leaves the state as it was.
 */
#include <gtest/gtest.h>

#include "PlaybackTestSources.h"
#include "SorvantiCore/PCMLane.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {
namespace {

using namespace sorvanti::testing;

std::vector<double> steps(GainRamp& ramp, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) out.push_back(ramp.step());
    return out;
}

TEST(PCMLaneTests, GainRamps) {
    GainRamp up;
    up.aim(1, 4);
    // Going from 0 to 1 in four steps adds 0.25 each time, and the fifth call holds at the target.
    EXPECT_EQ(steps(up, 5), (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.0}));
    EXPECT_TRUE(up.atRest());

    GainRamp instant;
    instant.aim(1, 0);
    // A length of 0 takes effect inside aim, before any step is made.
    EXPECT_EQ(instant.value, 1.0);
    EXPECT_TRUE(instant.atRest());

    GainRamp reversed;
    reversed.aim(1, 0);
    reversed.aim(0, 2);
    EXPECT_EQ(reversed.step(), 0.5);  // halfway through a fade-out
    // Aiming again starts from the current value, 0.5, so two steps of 0.25 reach 1. Restarting
    // from 0 would cause an audible jump.
    reversed.aim(1, 2);
    EXPECT_EQ(steps(reversed, 2), (std::vector<double>{0.75, 1.0}));
}

TEST(PCMLaneTests, LaneGainIsTheSinglePrecisionProduct) {
    PCMLane lane(constantClip("c", 4, 1.0f), 0.8);
    lane.ramp = GainRamp::resting(1);
    PCMRenderEventCollector events;
    // The gain 0.8 is given as a double, but the sample must equal 0.8f exactly, so the result has
    // to be single precision.
    EXPECT_EQ(lane.next(0, PlaybackSource::a, events), StereoFrame(0.8f, 0.8f));

    // A switch with fade-out 0 swaps on the very next lane frame.
    lane.pendingClip = constantClip("d", 4, 0.5f);
    lane.ramp.aim(0, 0);
    lane.switchFadeIn = 0;
    EXPECT_EQ(lane.next(1, PlaybackSource::a, events), StereoFrame(0.4f, 0.4f));
    EXPECT_EQ(lane.clip->id(), "d");
    const PCMRenderEventBatch batch = events.finish(0, 2);
    ASSERT_EQ(batch.events.size(), 3u);
    EXPECT_EQ(batch.events[1].kind, PCMTrackEventKind::interrupted);
    EXPECT_EQ(batch.events[1].reason, PCMTrackEventReason::replacement);
}

TEST(PCMLaneTests, PlaylistMixerConstruction) {
    const PCMPlaylist a = playlistOf("a", {constantClip("a1", 10)});
    const PCMPlaylist b44 = playlistOf("b", {constantClip("b1", 10, 0.5f, 44100)}, PlaylistOrder::inOrder, 0, 0, 44100);
    try {
        PCMPlaybackMixer mixer(a, std::nullopt, PlaybackRoute::mix, 1, 1, 0.5);
        ADD_FAILURE();
    } catch (const PCMPlaylistError& e) {
        EXPECT_EQ(e, PCMPlaylistError::Case::invalidConfiguration);
    }
    try {
        PCMPlaybackMixer mixer(a, b44, PlaybackRoute::independentMono, 1, 1, 0.5);
        ADD_FAILURE();
    } catch (const PCMPlaybackError& e) {
        EXPECT_EQ(e, PCMPlaybackError::Case::sampleRateMismatch);
    }
    // The loader throws during construction, and the mixer must report that no track is playable
    // instead of letting the read error escape.
    PlaylistTrack broken("x", std::nullopt, []() -> PCMFrameSourceHandle { throw SourceReadFailure(); });
    try {
        PCMPlaybackMixer mixer(PCMPlaylist("p", 48000, {broken}, PlaylistOrder::inOrder, 0, 0), std::nullopt,
                               PlaybackRoute::stereoA, 1, 0, 0.5);
        ADD_FAILURE();
    } catch (const PCMPlaylistError& e) {
        EXPECT_EQ(e, PCMPlaylistError::Case::noPlayableTracks);
    }

    // Under stereoA lane B is ignored; the planning state names lane A's playlist only.
    PCMPlaybackMixer mixer(a, b44, PlaybackRoute::stereoA, 1, 0, 0.5);
    const PCMPlanningState state = mixer.planningState();
    EXPECT_EQ(state, (PCMPlanningState{0, "a", std::nullopt, a.contentID(), std::nullopt, true}));
    mixer.start(0);
    mixer.render(1);
    // A single rendered frame after start is enough to end the transition reported before it.
    EXPECT_FALSE(mixer.planningState().transitionInProgress);
}

TEST(PCMLaneTests, PlaylistWithoutPlayableTracksFailsTheRenderAndRewinds) {
    auto only = std::make_shared<ScriptedSource>("only", 50);
    PCMPlaybackMixer mixer(playlistOf("p", {only}), std::nullopt, PlaybackRoute::stereoA, 1, 0, 0.5);
    mixer.installCommands({});
    mixer.start(0);
    mixer.render(10);
    const PlaybackSnapshot before = mixer.snapshot();
    const auto diagnostics = mixer.playlistDiagnostics(PlaybackSource::a);
    // Ten frames are already rendered, so the next call starts at frame 10 and meets the failure
    // partway, after state has begun to move.
    only->failAt = 20;
    EXPECT_THROW(mixer.render(30), PCMPlaylistError);
    EXPECT_EQ(mixer.snapshot(), before);
    EXPECT_EQ(mixer.playlistDiagnostics(PlaybackSource::a), diagnostics);
    // Frames 10 to 19 lie before the failure point, so this succeeds only if the position really
    // went back to 10.
    EXPECT_EQ(mixer.render(10).size(), 10u);
}

}  // namespace
}  // namespace sorvanti

/*
 * Checks the mixer's output frame by frame, together with the events, counters and snapshots that
 * describe it. Small clips of constant or counting values make the expected samples easy to work
 * out: lane values are combined by the route, then scaled by the master gain and the current fade.
 * The tests go from one worked chime through a failed render, a checkpoint replay, the routes and
 * their constructor errors, loops and switches, stops and rejected commands, to playlist changes.
 * Several compare two mixers, or one mixer before and after a restore, and ask for identical
 * frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "PlaybackTestSources.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {
namespace {

using namespace sorvanti::testing;
using Command = PCMPlaybackCommand;
using Kind = PCMTrackEventKind;
using Reason = PCMTrackEventReason;
constexpr auto A = PlaybackSource::a;
constexpr auto B = PlaybackSource::b;

// Turns an expected exception into its case so that it can be compared directly. Without an
// exception the test is marked as failed but goes on, because the function has to return a value.
template <typename E, typename F>
typename E::Case errorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no error";
    return typename E::Case{};
}

// The left channel is enough where both channels carry the same value. Where they differ, the
// tests compare whole frames.
std::vector<float> lefts(const std::vector<StereoFrame>& frames) {
    std::vector<float> out;
    for (const auto& f : frames) out.push_back(f.left);
    return out;
}

// Without a reason the event stands for an ordinary start or end. The pauses, resumes and
// interruptions below name one.
PCMTrackEvent ev(Kind kind, PlaybackSource lane, const std::string& asset, std::int64_t frame,
                 std::optional<Reason> reason = std::nullopt) {
    return PCMTrackEvent{kind, lane, asset, frame, reason};
}

TEST(PCMPlaybackMixerTests, WorkedChimeExample) {
    PCMPlaybackMixer mixer(constantClip("bgA", 100, 0.5f), constantClip("bgB", 100, 0.25f), PlaybackRoute::mix, 1, 1, 0.5);
    auto chime = PCMClip::make("ding", 48000, {{0.1f, -0.1f}, {0.2f, -0.2f}, {0.3f, -0.3f}});
    mixer.installCommands({Command("chime-10", 10, Command::Chime{chime, 2, 2})});
    mixer.start(0);
    const std::vector<StereoFrame> frames = mixer.render(20);
    // The command at 10 fades the background out over two frames: half at 10, silent at 11. The
    // chime's three frames fill 12 to 14 at the master gain, and the two-frame fade-in gives half
    // at 15 and full from 16.
    const float full = (0.5f + 0.25f) * 0.5f;
    const float half = (0.25f + 0.125f) * 0.5f;
    const std::vector<float> expected = {full, full, full, full, full, full, full, full, full, full,
                                         half, 0.0f, 0.1f * 0.5f, 0.2f * 0.5f, 0.3f * 0.5f, half, full,
                                         full, full, full};
    EXPECT_EQ(lefts(frames), expected);
    EXPECT_EQ(frames[13], StereoFrame(0.1f, -0.1f));
    ASSERT_TRUE(mixer.lastRenderEvents());
    const PCMRenderEventBatch& batch = *mixer.lastRenderEvents();
    // The lanes are paused at 12, where the chime takes over, and not at 10, where the fade
    // begins. They resume at 15, the first background frame after it.
    const std::vector<PCMTrackEvent> events = {
        ev(Kind::started, A, "bgA", 0),  ev(Kind::started, B, "bgB", 0),
        ev(Kind::paused, A, "bgA", 12, Reason::chime),  ev(Kind::paused, B, "bgB", 12, Reason::chime),
        ev(Kind::resumed, A, "bgA", 15, Reason::chime), ev(Kind::resumed, B, "bgB", 15, Reason::chime)};
    EXPECT_EQ(batch, PCMRenderEventBatch(0, 20, events,
                                         {PCMChimeEvent{PCMChimeEventKind::started, "chime-10", "ding", 12},
                                          PCMChimeEvent{PCMChimeEventKind::completed, "chime-10", "ding", 15}},
                                         0));
    const PlaybackSnapshot s = mixer.snapshot();
    // Both lanes stand at 17 after 20 output frames. They are read during the fades, even for the
    // silent frame 11, and hold still for just the three chime frames.
    EXPECT_EQ(s, (PlaybackSnapshot{PlaybackPhase::background, "bgA", "bgB", 17, 17, 1, 1, 20}));
    EXPECT_EQ(mixer.commandDiagnostics().appliedCommands, 1);

    // Played directly (no command), the chime produces no chime events.
    PCMPlaybackMixer direct(constantClip("bgA", 100, 0.5f), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
    direct.start(0);
    direct.playChime(chime, 0, 0);
    const auto first = direct.render(4);
    EXPECT_EQ(first[0], StereoFrame(0.05f, -0.05f));  // with fade-out 0 the chime starts at once
    EXPECT_TRUE(direct.lastRenderEvents()->chimeEvents.empty());
}

// A copy would share the identity checkpoints and prepared updates are checked against.
static_assert(!std::is_copy_constructible_v<PCMPlaybackMixer> && !std::is_copy_assignable_v<PCMPlaybackMixer>);

// A render that throws must leave the mixer where the previous block ended. Two chimes hold the
// lane for five frames each, so source frame 99 falls on output frame 109. By then the chime at 60
// has played and the seven-frame lane has looped several times, and all that progress has to be
// undone.
TEST(PCMPlaybackMixerTests, FailedRenderLeavesEverythingAsItWas) {
    // Each call makes a new scripted source, so the twin below shares nothing with the mixer that
    // failed.
    const auto makeMixer = [] {
        auto failing = std::make_shared<ScriptedSource>("fragile", 1000, 48000, 0.5f);
        failing->failAt = 99;  // the 100th frame
        PCMPlaybackMixer mixer(failing, constantClip("steady", 7, 0.25f), PlaybackRoute::mix, 1, 1, 0.5);
        mixer.installCommands({Command("c1", 20, Command::Chime{constantClip("ding", 5, 0.5f), 2, 2}),
                               Command("c2", 60, Command::Chime{constantClip("dong", 5, 0.5f), 2, 2})});
        mixer.start(4);
        return mixer;
    };
    PCMPlaybackMixer mixer = makeMixer();
    const auto before = mixer.render(50);
    const PlaybackSnapshot snapshot = mixer.snapshot();
    const PCMPlanningState planning = mixer.planningState();
    const PCMCommandDiagnostics diagnostics = mixer.commandDiagnostics();
    // Makes sure there is a batch to lose before the failing call.
    ASSERT_TRUE(mixer.lastRenderEvents());

    EXPECT_THROW(mixer.render(100), SourceReadFailure);
    EXPECT_EQ(mixer.snapshot(), snapshot);
    EXPECT_EQ(mixer.planningState(), planning);
    EXPECT_EQ(mixer.commandDiagnostics(), diagnostics);
    // The previous block's events are gone: a reader must not take them for this block's.
    EXPECT_FALSE(mixer.lastRenderEvents());

    // Afterwards it renders exactly what a mixer that never failed renders.
    PCMPlaybackMixer twin = makeMixer();
    EXPECT_EQ(twin.render(50), before);
    // These 35 frames pass the chime at 60 once more, while the lane gets only to source frame 74,
    // well before the failing one. Equal frames and events also show that state outside the
    // snapshot was put back.
    EXPECT_EQ(mixer.render(35), twin.render(35));
    EXPECT_EQ(mixer.lastRenderEvents(), twin.lastRenderEvents());
    EXPECT_EQ(mixer.commandDiagnostics(), twin.commandDiagnostics());
}

// Track lengths and sample values differ from one index to the next, so a wrong order or position
// shows in the frames. Edge fades of 8 frames apply as well.
PCMPlaylist shuffledPlaylist(const std::string& id, int tracks, std::int64_t frames, std::uint64_t seed) {
    std::vector<PCMFrameSourceHandle> sources;
    for (int i = 0; i < tracks; ++i) {
        sources.push_back(countingClip(id + std::to_string(i), frames + i, 0.01f * static_cast<float>(i), 0.0005f));
    }
    return playlistOf(id, sources, PlaylistOrder::shuffle, seed, 8);
}

TEST(PCMPlaybackMixerTests, RestoreReplaysIdenticalFramesAndEvents) {
    PCMPlaybackMixer mixer(shuffledPlaylist("a", 5, 90, 3), shuffledPlaylist("b", 4, 70, 11), PlaybackRoute::mix, 0.8,
                           0.6, 0.5);
    std::vector<Command> commands;
    // Chimes fall at 150, 550, 950, 1350, 1750 and 2150 and take 16 + 40 + 16 = 72 frames each.
    // The switch at 1100 lies in the gap between the third and the fourth.
    for (int i = 0; i < 6; ++i) {
        commands.emplace_back("chime" + std::to_string(i), 150 + 400 * i,
                              Command::Chime{countingClip("ding", 40, 0.2f, 0.001f), 16, 16});
    }
    commands.emplace_back("switch", 1100, Command::SwitchPlaylist{shuffledPlaylist("c", 3, 60, 5), B, 10, 10});
    mixer.installCommands(std::move(commands));
    mixer.start(32);
    mixer.render(300);
    // Taken at 300, after the first chime and before the second. What follows includes shuffled
    // track changes and the lane switch, and the replay has to repeat them from the checkpoint.
    const PCMPlaybackCheckpoint checkpoint = mixer.checkpoint();
    std::vector<std::vector<StereoFrame>> frames;
    std::vector<std::optional<PCMRenderEventBatch>> batches;
    // The first block ends at 556, inside the fade that begins at 550, so the replay also crosses
    // a block edge in the middle of a transition.
    for (std::int64_t n : {256, 512, 1024}) {
        frames.push_back(mixer.render(n));
        batches.push_back(mixer.lastRenderEvents());
    }
    const PlaybackSnapshot after = mixer.snapshot();
    const auto diagnosticsA = mixer.playlistDiagnostics(A);
    mixer.restore(checkpoint);
    EXPECT_FALSE(mixer.lastRenderEvents());
    EXPECT_EQ(mixer.snapshot().renderedFrames, 300);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mixer.render(static_cast<std::int64_t>(frames[i].size())), frames[i]) << i;
        EXPECT_EQ(mixer.lastRenderEvents(), batches[i]) << i;
    }
    EXPECT_EQ(mixer.snapshot(), after);
    EXPECT_EQ(mixer.playlistDiagnostics(A), diagnosticsA);
    // In all, 300 + 256 + 512 + 1024 = 2092 frames are rendered, so the chime at 2150 is not
    // reached and five are complete.
    EXPECT_EQ(mixer.snapshot().chimesCompleted, 5);
    EXPECT_GT(batches[2]->events.size(), 4u);
}

TEST(PCMPlaybackMixerTests, ConstructionAndRoutes) {
    // stereoA: lane B is optional and its gain is ignored.
    PCMPlaybackMixer stereo(constantClip("a", 10, 1.0f), nullptr, PlaybackRoute::stereoA, 1, std::nan(""), 0.5);
    // The unused lane gets a fixed id in the snapshot, and a switch addressed to it is refused.
    EXPECT_EQ(stereo.snapshot().clipB, "unused-b");
    EXPECT_EQ(errorOf<PCMPlaybackError>([&] { stereo.switchClip(constantClip("x", 3), B, 0, 0); }),
              PCMPlaybackError::Case::inactiveSource);
    EXPECT_EQ(stereo.render(3), std::vector<StereoFrame>(3));  // silent until started
    stereo.start(4);
    // The four-frame fade-in gives 1/4, 2/4, 3/4 and 4/4 of the steady 1.0 * 0.5, so the first
    // frame is already audible.
    EXPECT_EQ(lefts(stereo.render(5)), (std::vector<float>{0.125f, 0.25f, 0.375f, 0.5f, 0.5f}));
    EXPECT_FALSE(stereo.planningState().playlistB);

    struct Case {
        const char* name;
        std::function<void()> make;
        PCMPlaybackError::Case error;
    };
    // The constructor itself has to throw the listed case. A lane gain of NaN is refused here,
    // though stereoA accepts the same value for its unused lane B.
    const std::vector<Case> cases = {
        {"master gain above 0.5",
         [] { PCMPlaybackMixer(constantClip("a", 1), constantClip("b", 1), PlaybackRoute::mix, 1, 1, 0.50001); },
         PCMPlaybackError::Case::invalidGain},
        {"lane gain NaN outside stereoA",
         [] { PCMPlaybackMixer(constantClip("a", 1), constantClip("b", 1), PlaybackRoute::mix, 1, std::nan(""), 0.5); },
         PCMPlaybackError::Case::invalidGain},
        {"missing lane B", [] { PCMPlaybackMixer(constantClip("a", 1), nullptr, PlaybackRoute::mix, 1, 1, 0.5); },
         PCMPlaybackError::Case::invalidClip},
        {"lane B at another rate",
         [] { PCMPlaybackMixer(constantClip("a", 1), constantClip("b", 1, 1, 44100), PlaybackRoute::independentMono, 1, 1, 0.5); },
         PCMPlaybackError::Case::sampleRateMismatch},
        {"lane A without frames",
         [] { PCMPlaybackMixer(std::make_shared<ScriptedSource>("a", 0), nullptr, PlaybackRoute::stereoA, 1, 1, 0.5); },
         PCMPlaybackError::Case::invalidClip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf<PCMPlaybackError>(c.make), c.error);
    }

    PCMPlaybackMixer mono(PCMClip::make("a", 48000, {{1, -1}}), constantClip("b", 1, 0.5f), PlaybackRoute::independentMono,
                          1, 1, 0.5);
    mono.start(0);
    // This route folds each lane to mono and gives it one side. Lane A's 1 and -1 cancel to 0 on
    // the left; lane B gives 0.5 * 0.5 = 0.25 on the right.
    EXPECT_EQ(mono.render(1)[0], StereoFrame(0, 0.25f));

    PCMPlaybackMixer mix(constantClip("a", 2, 1.0f), constantClip("b", 2, 1.0f), PlaybackRoute::mix, 1, 1, 0.5);
    mix.start(0);
    // Two lanes at 1.0 add up to 2.0, and the master gain of 0.5 brings that back to exactly full
    // scale.
    EXPECT_EQ(mix.render(1)[0], StereoFrame(1, 1));
}

TEST(PCMPlaybackMixerTests, BareClipLoopsAndLaneSwitch) {
    PCMPlaybackMixer mixer(constantClip("loop", 3, 1.0f), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
    mixer.start(0);
    mixer.render(7);
    // Seven frames over a three-frame loop leave the cursor at 7 - 6 = 1. An end and the restart
    // after it carry the same frame number.
    EXPECT_EQ(mixer.snapshot().nextFrameA, 1);
    const std::vector<PCMTrackEvent> loops = {ev(Kind::started, A, "loop", 0), ev(Kind::ended, A, "loop", 3),
                                              ev(Kind::started, A, "loop", 3), ev(Kind::ended, A, "loop", 6),
                                              ev(Kind::started, A, "loop", 6)};
    EXPECT_EQ(mixer.lastRenderEvents()->events, loops);

    PCMPlaybackMixer switching(constantClip("old", 100, 1.0f), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
    switching.start(0);
    switching.render(10);
    // The switch counts as a transition from this call on, before a frame of it is rendered, and a
    // chime is refused meanwhile.
    switching.switchClip(constantClip("new", 100, 0.5f), A, 2, 2);
    EXPECT_TRUE(switching.planningState().transitionInProgress);
    EXPECT_EQ(errorOf<PCMPlaybackError>([&] { switching.playChime(constantClip("ding", 3), 0, 0); }),
              PCMPlaybackError::Case::transitionBusy);
    // Frames 10 and 11 take the old clip from 0.5 down to 0.25 and 0; frames 12 and 13 bring in
    // the new one at half and full of 0.5 * 0.5. The old clip counts as interrupted at 12, where
    // the new one takes over.
    EXPECT_EQ(lefts(switching.render(4)), (std::vector<float>{0.25f, 0, 0.125f, 0.25f}));
    EXPECT_EQ(switching.lastRenderEvents()->events,
              (std::vector<PCMTrackEvent>{ev(Kind::interrupted, A, "old", 12, Reason::replacement),
                                          ev(Kind::started, A, "new", 12)}));
    EXPECT_FALSE(switching.planningState().transitionInProgress);
}

TEST(PCMPlaybackMixerTests, StopsAndRejectedCommands) {
    // A stop with fade-out 0 interrupts both lanes at its frame, which is already silent.
    PCMPlaybackMixer mixer(constantClip("a", 100, 1.0f), constantClip("b", 100, 1.0f), PlaybackRoute::mix, 1, 1, 0.5);
    mixer.installCommands({Command("stop", 5, Command::Stop{0})});
    mixer.start(0);
    const auto frames = mixer.render(8);
    EXPECT_EQ(frames[4], StereoFrame(1, 1));
    EXPECT_EQ(frames[5], StereoFrame(0, 0));
    const auto& events = mixer.lastRenderEvents()->events;
    // The first two events are the lanes' starts at frame 0, so the comparison begins after them.
    EXPECT_EQ(std::vector<PCMTrackEvent>(events.begin() + 2, events.end()),
              (std::vector<PCMTrackEvent>{ev(Kind::interrupted, A, "a", 5, Reason::stop),
                                          ev(Kind::interrupted, B, "b", 5, Reason::stop)}));
    EXPECT_EQ(mixer.snapshot().phase, PlaybackPhase::stopped);
    mixer.stop(10);  // nothing happens while stopped
    EXPECT_EQ(mixer.snapshot().phase, PlaybackPhase::stopped);

    // A stop during the fade towards a chime drops the chime without chime events.
    PCMPlaybackMixer fading(constantClip("a", 100, 1.0f), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
    // The chime at 2 needs four fade frames and would first sound at 6. The stop at 3 arrives
    // during that fade, so the chime is never counted as started.
    fading.installCommands({Command("c", 2, Command::Chime{constantClip("ding", 3), 4, 0}),
                            Command("s", 3, Command::Stop{1})});
    fading.start(0);
    fading.render(10);
    EXPECT_TRUE(fading.lastRenderEvents()->chimeEvents.empty());
    EXPECT_EQ(fading.snapshot().chimesStarted, 0);
    EXPECT_EQ(fading.snapshot().phase, PlaybackPhase::stopped);

    // A chime whose first frame is out of range is rejected; the background plays on unchanged.
    const auto plain = [] {
        PCMPlaybackMixer m(countingClip("a", 50), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
        return m;
    };
    PCMPlaybackMixer reference = plain();
    // Gets an empty plan, so that the two mixers differ in the rejected command alone.
    reference.installCommands({});
    reference.start(0);
    PCMPlaybackMixer rejecting = plain();
    // The first frame holds 1.5, so the chime is turned down when its command comes due. No
    // background frame may be lost or faded, which is why all 20 have to equal the reference.
    auto loud = std::make_shared<ScriptedSource>("loud", 5);
    loud->failAt = 0;
    loud->badFrame = StereoFrame(1.5f, 0);
    rejecting.installCommands({Command("loud-chime", 3, Command::Chime{loud, 0, 0})});
    rejecting.start(0);
    EXPECT_EQ(rejecting.render(20), reference.render(20));
    const PCMCommandDiagnostics d = rejecting.commandDiagnostics();
    EXPECT_EQ(d.rejectedCommands, 1);
    EXPECT_EQ(d.events, (std::vector<PCMCommandEvent>{{"loud-chime", 3, "rejected", "invalidFrame"}}));

    // Render lengths: 60 s + 1 frame fails and changes nothing; 0 renders nothing.
    EXPECT_EQ(errorOf<PCMPlaybackError>([&] { rejecting.render(48000 * 60 + 1); }),
              PCMPlaybackError::Case::invalidDuration);
    EXPECT_EQ(rejecting.snapshot().renderedFrames, 20);
    EXPECT_TRUE(rejecting.render(0).empty());
    EXPECT_FALSE(rejecting.lastRenderEvents());
}

TEST(PCMPlaybackMixerTests, PlaylistSwitchAndAppendCommands) {
    auto t1 = constantClip("t1", 20, 0.5f);
    auto t2 = constantClip("t2", 20, 0.5f);
    auto t3 = constantClip("t3", 20, 0.5f);
    const PCMPlaylist base("p", 48000, {trackOf(t1), trackOf(t2)}, PlaylistOrder::inOrder, 0, 0);
    const PCMPlaylist extended("p", 48000, {trackOf(t1), trackOf(t2), trackOf(t3)}, PlaylistOrder::inOrder, 0, 0);
    const PCMPlaylist other = playlistOf("q", {constantClip("q1", 20, 0.25f)});
    PCMPlaybackMixer mixer(base, std::nullopt, PlaybackRoute::stereoA, 1, 0, 0.5);
    // The first append changes the lane's content at 5, so the one at 6, still built on the base
    // list, no longer matches and is rejected. Playback goes on regardless.
    mixer.installCommands({Command("append", 5, Command::AppendPlaylists{{PCMPlaylistAppend(A, base, extended)}}),
                           Command("stale", 6, Command::AppendPlaylists{{PCMPlaylistAppend(A, base, extended)}}),
                           Command("switch", 70, Command::SwitchPlaylist{other, A, 0, 0})});
    mixer.start(0);
    mixer.render(60);
    EXPECT_EQ(mixer.planningState().playlistContentA, extended.contentID());
    // With 20 frames for each track, t3 fills frames 40 to 59. The lane moves on when the next
    // frame is read, so after exactly 60 frames t3 is still current.
    EXPECT_EQ(mixer.snapshot().clipA, "t3");
    const auto d = mixer.commandDiagnostics();
    EXPECT_EQ(d.events[1], (PCMCommandEvent{"stale", 6, "rejected", "stalePlaylist"}));
    mixer.render(20);
    EXPECT_EQ(mixer.planningState().playlistA, "q");
    EXPECT_EQ(mixer.playlistDiagnostics(A)->playlistID, "q");
    // Under stereoA there is no playlist on lane B to report on.
    EXPECT_FALSE(mixer.playlistDiagnostics(B));
}

}  // namespace
}  // namespace sorvanti

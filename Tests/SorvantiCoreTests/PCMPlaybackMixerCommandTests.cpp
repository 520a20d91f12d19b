/*
 * Checks how a mixer's command plan may change during playback. Updates are prepared and then
 * committed, checkpoints restored, consumed history compacted, and a sounding chime skipped. Each
 * table row builds its own mixers, moves them forward by rendering a counted number of frames, and
 * then looks at the remaining ids, the counters or the reported error case. A plan has to be
 * installed before the start, because update calls refuse a mixer without one, and an update has
 * to be committed before the mixer renders on, or it goes stale. The last test covers the limits
 * of a planning horizon.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PlaybackTestSources.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {
namespace {

using namespace sorvanti::testing;
using Command = PCMPlaybackCommand;

// Runs the callable and hands back the case carried by the expected exception type. An exception
// of another type passes through to the test. When nothing is thrown, the recorded failure is what
// counts, since the value-initialized case returned afterwards may equal a real one.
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

constexpr std::int64_t rate = 8000;

// The clips are far longer than the renders below, so neither lane reaches its end. With lane
// gains of 1 and a master gain of 0.5, the steady mix is (0.5 + 0.25) * 0.5 = 0.375, the value the
// recovery case expects.
PCMPlaybackMixer makeMixer() {
    return PCMPlaybackMixer(constantClip("a", 100000, 0.5f, rate), constantClip("b", 100000, 0.25f, rate),
                            PlaybackRoute::mix, 1, 1, 0.5);
}

// Installs before starting, since a started mixer refuses the call. An empty list still counts as
// an installed plan, so the cases can prepare updates on a mixer that began with no commands.
PCMPlaybackMixer playing(std::vector<Command> commands = {}) {
    PCMPlaybackMixer mixer = makeMixer();
    mixer.installCommands(std::move(commands));
    mixer.start(0);
    return mixer;
}

// The one fade length serves on both sides, so the command lasts fade + frames + fade. With the
// defaults, a chime at frame 10 sounds from 20 up to 120 and its fade-in is over at 130.
Command chime(const std::string& id, std::int64_t frame, std::int64_t frames = 100, std::int64_t fade = 10) {
    return Command(id, frame, Command::Chime{constantClip("ding-" + id, frames, 0.8f, rate), fade, fade});
}

Command stopAt(const std::string& id, std::int64_t frame) { return Command(id, frame, Command::Stop{0}); }

std::vector<std::string> ids(const PCMPlaybackMixer& mixer) {
    std::vector<std::string> out;
    for (const auto& c : mixer.commands()) out.push_back(c.id);
    return out;
}

using CommandCase = PCMCommandError::Case;
using PlaybackCase = PCMPlaybackError::Case;

TEST(PCMPlaybackMixerCommandTests, UpdatesCheckpointsCompactionAndChimeSkips) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The rows share no mixer, so their order does not matter. A failed ASSERT returns from that
    // row's lambda only, and the loop goes on with the next row.
    const std::vector<Case> cases = {
        {"install once, on a new mixer only", [] {
             PCMPlaybackMixer m = makeMixer();
             m.installCommands({});
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.installCommands({}); }), CommandCase::alreadyStarted);
             PCMPlaybackMixer started = makeMixer();
             started.start(0);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { started.installCommands({}); }), CommandCase::alreadyStarted);
             PCMPlaybackMixer rendered = makeMixer();
             // Rendering alone, without a start, is enough to rule out a later install.
             rendered.render(1);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { rendered.installCommands({}); }), CommandCase::alreadyStarted);
         }},
        {"prepare before the live plan", [] {
             PCMPlaybackMixer m = makeMixer();
             m.start(0);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.prepareCommandUpdate(0, {}); }), CommandCase::livePlanNotInstalled);
         }},
        {"prepare from an already rendered frame", [] {
             PCMPlaybackMixer m = playing();
             m.render(100);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.prepareCommandUpdate(99, {}); }),
                       CommandCase::preparedAudioWouldChange);
         }},
        {"an empty replacement drops every pending command", [] {
             PCMPlaybackMixer m = playing({chime("early", 10), chime("late", 5000)});
             m.render(200);
             // By frame 200 the chime at 10 has been consumed and belongs to the history, which an
             // update leaves alone. The one at 5000 is still pending and goes.
             m.commitCommandUpdate(m.prepareCommandUpdate(200, {}));
             EXPECT_EQ(ids(m), std::vector<std::string>{"early"});
         }},
        {"replacement commands before the frame are refused", [] {
             PCMPlaybackMixer m = playing();
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.prepareCommandUpdate(100, {chime("c", 99)}); }),
                       CommandCase::invalidPlan);
         }},
        {"a render between prepare and commit makes the update stale", [] {
             PCMPlaybackMixer m = playing();
             const auto update = m.prepareCommandUpdate(0, {chime("c", 500)});
             // One frame is enough, although the update's chime at 500 is still far ahead. The
             // refused commit leaves the command list as it was, here empty.
             m.render(1);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.commitCommandUpdate(update); }), CommandCase::staleUpdate);
             EXPECT_TRUE(m.commands().empty());
         }},
        {"an update commits once", [] {
             PCMPlaybackMixer m = playing();
             const auto update = m.prepareCommandUpdate(0, {chime("c", 500)});
             m.commitCommandUpdate(update);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.commitCommandUpdate(update); }), CommandCase::staleUpdate);
         }},
        {"an update of another mixer is stale", [] {
             PCMPlaybackMixer m = playing();
             PCMPlaybackMixer other = playing();
             // Both mixers are in the same state with equal plans, so it is the mixer's identity
             // that tells them apart.
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.commitCommandUpdate(other.prepareCommandUpdate(0, {})); }),
                       CommandCase::staleUpdate);
         }},
        {"after a completed stop", [] {
             PCMPlaybackMixer m = playing({stopAt("stop", 50)});
             // Prepared while the plan is still live. After the stop at 50, preparing anew and
             // committing this older update fail with different cases.
             const auto early = m.prepareCommandUpdate(0, {});
             m.render(60);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.prepareCommandUpdate(60, {}); }),
                       CommandCase::livePlanNotInstalled);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.commitCommandUpdate(early); }), CommandCase::staleUpdate);
         }},
        {"horizon bounds the update", [] {
             PCMPlaybackMixer m = playing();
             m.render(100);
             // Spans frames 100 up to 1000 at 48000 Hz. The first mixer runs at 8000 Hz and is
             // refused, even though the start frame and the empty list would fit.
             const PlaybackPlanningHorizon h(100, 1000, 48000);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.prepareCommandUpdate(100, {}, h); }), CommandCase::invalidPlan);
             PCMPlaybackMixer at48k(constantClip("a", 10000), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
             at48k.installCommands({});
             at48k.start(0);
             at48k.render(100);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { at48k.prepareCommandUpdate(100, {chime("c", 1000)}, h); }),
                       CommandCase::invalidPlan);
             // The rate is right here, but the horizon starts at 99 and the update at 100; the two
             // have to agree.
             EXPECT_EQ(errorOf<PCMCommandError>([&] {
                           at48k.prepareCommandUpdate(100, {}, PlaybackPlanningHorizon(99, 1000, 48000));
                       }),
                       CommandCase::invalidPlan);
             // Frame 999 is the last one before the horizon's end at 1000, and a command there is
             // accepted.
             at48k.commitCommandUpdate(at48k.prepareCommandUpdate(100, {Command("s", 999, Command::Stop{0})}, h));
         }},
        {"a checkpoint survives a later update", [] {
             PCMPlaybackMixer m = playing();
             m.render(1000);
             const auto checkpoint = m.checkpoint();
             m.render(1000);
             // An update replaces pending commands only, so the consumed history behind the
             // checkpoint stays the same and it can still be restored.
             m.commitCommandUpdate(m.prepareCommandUpdate(2000, {chime("c", 2100)}));
             m.restore(checkpoint);
             EXPECT_EQ(m.snapshot().renderedFrames, 1000);
             // Restoring turned back the position but kept the new plan. This render runs from
             // 1000 to 2200 and passes the chime, which sounds from 2110, so it is started and
             // applied once.
             m.render(1200);
             EXPECT_EQ(m.snapshot().chimesStarted, 1);
             EXPECT_EQ(m.commandDiagnostics().appliedCommands, 1);
         }},
        {"a checkpoint from before the install is refused", [] {
             PCMPlaybackMixer m = makeMixer();
             const auto checkpoint = m.checkpoint();
             m.installCommands({});
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(checkpoint); }), PlaybackCase::invalidCheckpoint);
         }},
        {"a checkpoint of another mixer is refused", [] {
             PCMPlaybackMixer m = playing();
             PCMPlaybackMixer other = playing();
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(other.checkpoint()); }), PlaybackCase::invalidCheckpoint);
         }},
        {"a checkpoint whose consumed history differs is refused", [] {
             PCMPlaybackMixer m = playing({chime("c", 10)});
             m.render(500);
             const auto checkpoint = m.checkpoint();
             m.restore(checkpoint);
             PCMPlaybackMixer fresh = playing({chime("c", 10)});  // same ids, other identities
             fresh.render(500);
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(fresh.checkpoint()); }), PlaybackCase::invalidCheckpoint);
         }},
        {"compaction at the floor with nothing to drop", [] {
             PCMPlaybackMixer m = playing({chime("c", 100)});
             m.render(50);
             const auto update = m.prepareCommandUpdate(50, {});
             // The chime at 100 is still pending at frame 50, so nothing can be dropped. One
             // checkpoint goes in and one comes back, and the update prepared earlier stays valid.
             const auto kept = m.compactCommandHistory(0, {m.checkpoint()});
             EXPECT_EQ(kept.size(), 1u);
             m.commitCommandUpdate(update);  // edit revision unchanged
             // A list of 129 checkpoints is too long for one call. The check after it fails for
             // its boundary instead, as 51 lies past the 50 frames rendered.
             std::vector<PCMPlaybackCheckpoint> many(129, m.checkpoint());
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.compactCommandHistory(50, many); }),
                       CommandCase::invalidHistoryBoundary);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.compactCommandHistory(51, {}); }),
                       CommandCase::invalidHistoryBoundary);
         }},
        {"compaction keeps a chime still sounding and everything after it", [] {
             PCMPlaybackMixer m = playing({chime("c1", 10, 20, 5), chime("c2", 100, 200, 10), chime("c3", 400, 10, 5)});
             m.render(1000);
             // c1 ends at 40, c2 at 320, c3 at 420: at 300 only c1 is over.
             const auto old = m.checkpoint();
             // The floor moves to 300 although c2 began before it, because a chime is dropped only
             // once its fade back to the background is over. The checkpoint above was not passed
             // in, so it no longer matches the shortened history and is refused.
             const auto rewritten = m.compactCommandHistory(300, {});
             EXPECT_TRUE(rewritten.empty());
             EXPECT_EQ(ids(m), (std::vector<std::string>{"c2", "c3"}));
             EXPECT_EQ(m.retainedConsumedCommandCount(), 2);
             EXPECT_EQ(m.commandHistoryFloor(), 300);
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(old); }), PlaybackCase::invalidCheckpoint);
         }},
        {"compaction rewrites the checkpoints it is given", [] {
             PCMPlaybackMixer m = playing({chime("c1", 10, 20, 5), chime("c2", 500, 20, 5)});
             m.render(300);
             const auto passed = m.checkpoint();
             const auto dropped = m.checkpoint();
             m.render(300);
             // Goes stale through the compaction below, which drops c1, over at 10 + 5 + 20 + 5 =
             // 40. A compaction that drops nothing leaves updates valid.
             const auto update = m.prepareCommandUpdate(600, {});
             auto rewritten = m.compactCommandHistory(200, {passed});
             ASSERT_EQ(rewritten.size(), 1u);
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(dropped); }), PlaybackCase::invalidCheckpoint);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.commitCommandUpdate(update); }), CommandCase::staleUpdate);
             // Goes back to frame 300, where c1 is already dropped and c2 at 500 is not yet
             // consumed, hence a count of 0. The chime counter is kept apart from the history: it
             // still includes c1 and reaches 2 once c2 has sounded.
             m.restore(rewritten[0]);
             EXPECT_EQ(m.retainedConsumedCommandCount(), 0);
             m.render(300);
             EXPECT_EQ(m.snapshot().chimesStarted, 2);
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.compactCommandHistory(100, {}); }),
                       CommandCase::invalidHistoryBoundary);  // below the floor
             EXPECT_EQ(errorOf<PCMCommandError>([&] { m.compactCommandHistory(350, {rewritten[0]}); }),
                       CommandCase::invalidHistoryBoundary);  // checkpoint before the boundary
         }},
        {"chime-skipping recovery during a chime", [] {
             PCMPlaybackMixer m = playing({chime("before", 10, 20, 5), chime("ding", 100, 200, 10)});
             m.render(150);
             const auto old = m.checkpoint();
             EXPECT_EQ(m.snapshot().phase, PlaybackPhase::chime);
             EXPECT_TRUE(m.planningState().transitionInProgress);
             // With true, the state is reported as if the chime were already skipped, so it no
             // longer counts as a transition.
             EXPECT_FALSE(m.recoveryPlanningState(true).transitionInProgress);
             const auto update = m.prepareChimeSkippingRecovery({chime("after", 400)});
             // Index 1 is the interrupted chime's place in the command list, after the finished
             // one. Although consumed, it is taken out on commit. That changes the history, so the
             // floor moves to 150 and the older checkpoint is refused.
             EXPECT_EQ(update.removedConsumedIndex, 1);
             m.commitCommandUpdate(update);
             EXPECT_EQ(ids(m), (std::vector<std::string>{"before", "after"}));
             EXPECT_EQ(m.retainedConsumedCommandCount(), 1);
             EXPECT_EQ(m.snapshot().phase, PlaybackPhase::background);
             EXPECT_EQ(m.commandHistoryFloor(), 150);
             EXPECT_FALSE(m.lastRenderEvents());
             EXPECT_EQ(m.render(1)[0], StereoFrame(0.375f, 0.375f));  // background at full gain
             const auto& events = m.lastRenderEvents()->events;
             // One resumed event for each lane. The chime that was cut gets no completed event and
             // is not counted, so the counter shows just the chime at 10.
             ASSERT_EQ(events.size(), 2u);
             EXPECT_EQ(events[0].kind, PCMTrackEventKind::resumed);
             EXPECT_TRUE(m.lastRenderEvents()->chimeEvents.empty());
             EXPECT_EQ(m.snapshot().chimesCompleted, 1);
             EXPECT_EQ(errorOf<PCMPlaybackError>([&] { m.restore(old); }), PlaybackCase::invalidCheckpoint);
         }},
        {"chime-skipping recovery in the background is a plain update", [] {
             PCMPlaybackMixer m = playing({chime("c", 10, 20, 5)});
             m.render(100);
             const auto update = m.prepareChimeSkippingRecovery({chime("next", 200)});
             EXPECT_FALSE(update.skipsInterruptedChime);
             EXPECT_FALSE(update.removedConsumedIndex);
             const auto checkpoint = m.checkpoint();
             m.commitCommandUpdate(update);
             m.restore(checkpoint);  // the history epoch did not change
             EXPECT_EQ(ids(m), (std::vector<std::string>{"c", "next"}));
         }},
        {"chime skip of a chime played without a command", [] {
             PCMPlaybackMixer m = playing();
             // Played directly, the chime has no entry in the command list. The update still has
             // to end it, but there is no index to remove.
             m.playChime(constantClip("direct", 100, 0.5f, rate), 0, 0);
             m.render(10);
             const auto update = m.prepareChimeSkippingRecovery({});
             EXPECT_TRUE(update.skipsInterruptedChime);
             EXPECT_FALSE(update.removedConsumedIndex);
             m.commitCommandUpdate(update);
             EXPECT_EQ(m.snapshot().phase, PlaybackPhase::background);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// The longest span accepted here is 48000 * 86400 frames, one day at 48000 Hz, and one frame more
// is refused. A span from 10 to 10 would be empty. A negative start and a rate of 32000 are
// refused too.
TEST(PCMPlaybackMixerCommandTests, PlanningHorizonValidation) {
    EXPECT_NO_THROW(PlaybackPlanningHorizon(0, 48000LL * 86400, 48000));
    EXPECT_NO_THROW(PlaybackPlanningHorizon(5, 6, 44100));
    for (auto [first, through, r] : std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
             {0, 48000LL * 86400 + 1, 48000}, {10, 10, 48000}, {-1, 10, 48000}, {0, 10, 32000}}) {
        EXPECT_EQ(errorOf<PlaybackPlanningError>([&] { PlaybackPlanningHorizon(first, through, r); }),
                  PlaybackPlanningError::Case::invalidHorizon);
    }
}

}  // namespace
}  // namespace sorvanti

/*
 * Checks how a PCM producer takes in replacement commands while it goes on rendering. A test
 * submits a builder, lets the worker run, and compares the receipt of the last update with the
 * expected frames, state and detail; the samples played then show whether the commands took
 * effect. Most tests step the worker by hand through SteppedProducer, so an update stays queued
 * for as long as a check needs. The last test uses a live worker and blocks it inside a builder,
 * since the rewind has to arrive while the build is under way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "PCMProducerTestSupport.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

using namespace testing;
using State = AsyncCommandUpdateState;

// "Type.case" of the error a call throws, empty when it throws none.
std::string refusal(const std::function<void()>& fn) {
    // Only Error is turned into text; an exception of another type passes through and fails the
    // test.
    try {
        fn();
    } catch (const Error& error) {
        return error.typeName() + "." + error.caseName();
    }
    return {};
}

std::vector<PCMPlaybackCommand> noCommands() { return {}; }

// The exact comparison matches only chime samples that reach the output unscaled, so a gain left
// on them would show up as a missing chime.
bool isChimeSample(const StereoFrame& frame) { return frame.left == 0.45f; }

TEST(AsyncCommandUpdate, SubmissionRefusalsChangeNothing) {
    struct Case {
        const char* name;
        PlaybackExtent extent;
        std::function<void(SteppedProducer&)> before;
        std::function<void(SteppedProducer&)> submit;
        const char* refused;  // empty: accepted
    };
    // The generation is read when the lambda runs, so the submission is current and a refusal must
    // have another cause.
    const auto reconcile = [](SteppedProducer& p) { p->reconcileUnpreparedCommands(p.generation(), [](auto&) { return noCommands(); }); };
    const auto replaceFrom = [](std::int64_t frame) {
        return [frame](SteppedProducer& p) { p->replaceFutureCommands(frame, p.generation(), noCommands); };
    };
    const auto nothing = [](SteppedProducer&) {};
    const PlaybackExtent continuous = PlaybackExtent::continuous();
    const PlaybackExtent finite = PlaybackExtent::finite(100000);
    const Case cases[] = {
        {"cancelled", continuous, [](SteppedProducer& p) { p->cancel(); }, reconcile, "AsyncPCMFailure.cancelled"},
        {"previous generation", continuous,
         [](SteppedProducer& p) {
             p.next();
             p->rewindToConfirmed(0, false);
         },
         [](SteppedProducer& p) { p->reconcileUnpreparedCommands(0, [](auto&) { return noCommands(); }); },
         "AsyncPCMFailure.staleGeneration"},
        {"one already queued", continuous, reconcile, reconcile, "AsyncCommandUpdateFailure.busy"},
        {"negative frame", continuous, nothing, replaceFrom(-1), "AsyncCommandUpdateFailure.unavailable"},
        {"at the finite end", finite, nothing, replaceFrom(100000), "AsyncCommandUpdateFailure.unavailable"},
        {"beyond the finite end", finite, nothing, replaceFrom(100001), "AsyncCommandUpdateFailure.unavailable"},
        {"last finite frame", finite, nothing, replaceFrom(99999), ""},
        {"far ahead, continuous", continuous, nothing, replaceFrom(rate * 86400 * 7), ""},
        {"fully produced", PlaybackExtent::finite(8192), [](SteppedProducer& p) { p.run(); }, reconcile,
         "AsyncCommandUpdateFailure.unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedProducer p(configuration(c.extent));
        c.before(p);
        // Copied before the submission because a refused call must leave the earlier receipt in
        // place; in the queued case that is the receipt of the first update.
        const std::optional<AsyncCommandUpdateReceipt> before = p->lastCommandUpdate();
        EXPECT_EQ(refusal([&] { c.submit(p); }), c.refused);
        if (*c.refused != '\0') {
            EXPECT_EQ(p->lastCommandUpdate(), before);
        }
    }

    // After a production failure.
    SteppedProducer failed(configuration(), [] { return std::unique_ptr<PCMPlaybackMixer>(); });
    // The factory's null mixer is met only when the worker runs, so this call is what brings the
    // producer into its failed state.
    failed.run();
    EXPECT_EQ(refusal([&] { reconcile(failed); }), "AsyncCommandUpdateFailure.unavailable");
}

TEST(AsyncCommandUpdate, ReceiptsFollowAnUpdateUntilItIsApplied) {
    SteppedProducer p;
    p.next();  // four blocks rendered, one taken
    // Frame 20000 lies past the 16384 frames already rendered, so the queued blocks stay valid.
    // The chime starts in the fifth block (16384 to 20479) and its last 20 frames fall in the
    // sixth.
    const UUID id = p->replaceFutureCommands(20000, 0, [] { return std::vector{chimeAt("added", 20000, 500)}; });
    EXPECT_EQ(p->lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, 20000, State::queued, std::nullopt, ""}));
    p.run();
    EXPECT_EQ(p->lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, 20000, State::applied, 4 * 4096, ""}));

    std::vector<StereoFrame> played;
    for (int i = 0; i < 5; ++i) {
        const std::vector<StereoFrame> block = p.next();
        played.insert(played.end(), block.begin(), block.end());
    }
    for (std::size_t j = 0; j < played.size(); ++j) {
        const std::int64_t frame = 4096 + static_cast<std::int64_t>(j);
        ASSERT_EQ(isChimeSample(played[j]), frame >= 20000 && frame < 20500) << frame;
    }

    // Reconciling starts at the first frame the mixer has not rendered, and sees its state there.
    std::optional<PCMPlanningState> seen;
    const UUID second = p->reconcileUnpreparedCommands(0, [&seen](const PCMPlanningState& state) {
        seen = state;
        return std::vector{chimeAt("reconciled", state.frame + 100, 50)};
    });
    // A reconciling update has no start frame yet: the worker fills it in when it reaches the
    // update and knows how far the mixer has rendered.
    EXPECT_EQ(p->lastCommandUpdate()->fromFrame, std::nullopt);
    p.run();
    ASSERT_TRUE(seen);
    const std::int64_t m = seen->frame;
    // The last next() filled the queue to four blocks before it took the sixth one, so 5 taken + 4
    // queued = 9 blocks were rendered when the worker reached the update.
    EXPECT_EQ(m, 9 * 4096);
    EXPECT_EQ(p->lastCommandUpdate(), (AsyncCommandUpdateReceipt{second, 0, m, State::applied, m, ""}));
    // Taking the sixth block left room for one more, which starts at m and so already reaches the
    // reconciled chime at m + 100. With the added chime that makes two.
    EXPECT_EQ(p->statistics().lastProducedCommandDiagnostics->consumedCommands, 2);
}

TEST(AsyncCommandUpdate, FailedBuildsAreRejectedAndProductionGoesOn) {
    // 17 ASCII characters and 600 two-byte ones: the cut keeps 512 characters, whole.
    std::string longText = "planning failed: ";
    for (int i = 0; i < 600; ++i) longText += "\xC3\xA4";
    std::string expected = "planning failed: ";
    // The limit counts characters, not bytes: 17 + 495 = 512 characters take 1007 bytes. A cut
    // after 512 bytes would leave 495 bytes of two-byte characters and split the last one.
    for (int i = 0; i < 512 - 17; ++i) expected += "\xC3\xA4";
    struct Case {
        const char* name;
        PCMCommandBuilder build;
        std::string detail;
    };
    const Case cases[] = {
        {"build throws", [&longText](const PCMPlanningState&) -> std::vector<PCMPlaybackCommand> {
             throw std::runtime_error(longText);
         },
         expected},
        {"the mixer refuses the commands",
         [](const PCMPlanningState& state) { return std::vector{chimeAt("in the past", state.frame - 1)}; },
         "invalidPlan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedProducer p;
        p.next();
        const UUID id = p->reconcileUnpreparedCommands(0, c.build);
        p.run();
        // next() rendered four blocks and took one, so the worker has room to go on and meets the
        // update at frame 16384. A rejected receipt still records that frame.
        const std::int64_t m = 4 * 4096;
        EXPECT_EQ(p->lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, m, State::rejected, m, c.detail}));
        EXPECT_TRUE(text::isValidUTF8(p->lastCommandUpdate()->detail));
        // Blocks keep coming on the old commands, and the next update is accepted.
        for (int i = 0; i < 3; ++i) p.next();
        EXPECT_EQ(p->statistics().state, AsyncPCMState::buffered);
        EXPECT_NO_THROW(p->reconcileUnpreparedCommands(0, [](auto&) { return noCommands(); }));
    }
}

TEST(AsyncCommandUpdate, RewindInvalidationAndCancelEndAQueuedUpdate) {
    struct Case {
        const char* name;
        std::function<void(SteppedProducer&)> end;
        State state;
    };
    const Case cases[] = {
        {"rewind", [](SteppedProducer& p) { p->rewindToConfirmed(0, false); }, State::stale},
        {"invalidation", [](SteppedProducer& p) { p->invalidatePendingCommandUpdate(); }, State::stale},
        {"cancel", [](SteppedProducer& p) { p->cancel(); }, State::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedProducer p;
        p.next();
        // Counts builder calls, to show that an ended update is dropped before its builder runs
        // and not merely discarded afterwards.
        int builds = 0;
        const UUID id = p->replaceFutureCommands(30000, 0, [&builds] {
            ++builds;
            return std::vector{chimeAt("never", 30000)};
        });
        c.end(p);
        EXPECT_EQ(p->lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, 30000, c.state, std::nullopt, ""}));
        p.run();
        EXPECT_EQ(builds, 0);
        EXPECT_EQ(p->lastCommandUpdate()->state, c.state);
        // A cancelled producer refuses further updates for good, so only the stale cases can show
        // that the slot is free again.
        if (c.state == State::stale) {
            // Nothing is outstanding any more.
            EXPECT_NO_THROW(p->reconcileUnpreparedCommands(p.generation(), [](auto&) { return noCommands(); }));
        }
    }

    // Production failing with an update still queued rejects it.
    SteppedProducer failing(configuration(), [] { return std::unique_ptr<PCMPlaybackMixer>(); });
    // Accepted because the worker has not run yet and the missing mixer is still unnoticed; the
    // same call after run() would be refused as unavailable.
    const UUID id = failing->replaceFutureCommands(5000, 0, noCommands);
    failing.run();
    EXPECT_EQ(failing->lastCommandUpdate(),
              (AsyncCommandUpdateReceipt{id, 0, 5000, State::rejected, std::nullopt, "PCM preparation failed"}));
}

// The worker builds without the lock: a rewind can come while it is building. The update must
// then commit nothing, and no new update may start before its outcome is recorded.
TEST(AsyncCommandUpdate, ARewindWhileTheUpdateIsPreparedCommitsNothing) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto waitUntil = [deadline](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    AsyncPCMBufferSource producer(configuration(), mixerFactory());  // on its own queue
    std::optional<std::vector<StereoFrame>> first;
    ASSERT_TRUE(waitUntil([&] { return (first = producer.take(4096, 0)).has_value(); }));
    producer.confirm(4096, 0);

    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied along with the builder's closure, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    const UUID id = producer.reconcileUnpreparedCommands(0, [&entered, released](const PCMPlanningState& state) {
        entered.set_value();
        released.wait();
        return std::vector{chimeAt("never", state.frame + 10, 100)};
    });
    // The receipt may be read only after the builder has signalled; before that the update could
    // still be queued.
    ASSERT_EQ(entered.get_future().wait_until(deadline), std::future_status::ready);
    const AsyncCommandUpdateReceipt preparing = *producer.lastCommandUpdate();
    EXPECT_EQ(preparing.state, State::preparing);
    EXPECT_EQ(preparing.id, id);
    const std::int64_t m = *preparing.preparedThroughFrame;
    EXPECT_EQ(preparing.fromFrame, m);

    const std::uint64_t g = producer.rewindToConfirmed(0, false);
    // The rewind marks the receipt stale at once and clears the prepared frame, while the start
    // frame stays until the worker records the outcome.
    EXPECT_EQ(producer.lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, m, State::stale, std::nullopt, ""}));
    EXPECT_EQ(refusal([&] { producer.reconcileUnpreparedCommands(g, [](auto&) { return noCommands(); }); }),
              "AsyncCommandUpdateFailure.busy");
    release.set_value();

    // Re-rendered from the confirmed frame past where the update would have put its chime.
    std::vector<StereoFrame> played;
    // The dropped chime would have covered m + 10 to m + 109, so playback has to pass m + 110
    // before its absence proves anything. An empty take only means the worker is behind.
    ASSERT_TRUE(waitUntil([&] {
        if (auto block = producer.take(4096, g)) played.insert(played.end(), block->begin(), block->end());
        return 4096 + static_cast<std::int64_t>(played.size()) > m + 110;
    }));
    for (const StereoFrame& frame : played) ASSERT_FALSE(isChimeSample(frame));
    EXPECT_EQ(producer.statistics().lastProducedCommandDiagnostics->consumedCommands, 0);
    // The apply step recorded its own outcome before production went on.
    EXPECT_EQ(producer.lastCommandUpdate(), (AsyncCommandUpdateReceipt{id, 0, std::nullopt, State::stale, std::nullopt, ""}));
    EXPECT_NO_THROW(producer.reconcileUnpreparedCommands(g, [](auto&) { return noCommands(); }));
    EXPECT_EQ(rawValue(State::preparing), "preparing");
    EXPECT_EQ(asyncCommandUpdateStateFromRawValue("stale"), State::stale);
    EXPECT_EQ(asyncCommandUpdateStateFromRawValue("Stale"), std::nullopt);
}

}  // namespace
}  // namespace sorvanti

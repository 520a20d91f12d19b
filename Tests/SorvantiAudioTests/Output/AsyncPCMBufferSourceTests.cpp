/*
 * Pins down the contract of the asynchronous PCM producer: configuration limits, block sizes,
 * confirmation, rewind, failure, history limits and shutdown. The worker renders blocks ahead into
 * a bounded queue, the consumer takes them and confirms what was heard, and a rewind goes back to
 * the confirmed block under a new generation number that later calls must carry. Most tests step
 * the worker by hand, so the counters can be checked exactly, and compare the samples with a
 * reference rendering. The last test needs a live worker, because it destroys the producer while
 * the worker is blocked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>

#include "Fixtures/ErrorCase.h"
#include "PCMProducerTestSupport.h"

namespace sorvanti {
namespace {

using namespace testing;
using Failure = AsyncPCMFailure::Case;

// Gives no value when the call throws nothing, so one comparison covers both accepted and refused
// calls.
std::optional<Failure> pcmFailure(const std::function<void()>& fn) { return fixtures::errorCaseOf<AsyncPCMFailure>(fn); }

TEST(AsyncPCMBufferSource, ConfigurationLimits) {
    struct Case {
        const char* name;
        AsyncPCMBufferSource::Configuration configuration;
        bool valid;
    };
    // Each case starts from the default configuration and changes only the named fields, so a
    // refusal can be traced to them.
    const auto with = [](auto change) {
        AsyncPCMBufferSource::Configuration c = configuration();
        change(c);
        return c;
    };
    using C = AsyncPCMBufferSource::Configuration;
    // The sizes are tested on both sides of their limits: 64 and 65 blocks, 128 and 127 frames,
    // 16384 and 16385 frames, one day and one frame more.
    const Case cases[] = {
        {"44.1 kHz, smallest sizes", with([](C& c) { c.sampleRate = 44100, c.capacity = 2, c.blockFrames = 128, c.eventBatchCapacity = 1; }), true},
        {"largest sizes", with([](C& c) { c.capacity = 64, c.blockFrames = 16384, c.eventBatchCapacity = 64; }), true},
        {"finite, one day", with([](C& c) { c.extent = PlaybackExtent::finite(rate * 86400); }), true},
        {"finite, one frame", with([](C& c) { c.extent = PlaybackExtent::finite(1); }), true},
        {"other rate", with([](C& c) { c.sampleRate = 32000; }), false},
        {"capacity 1", with([](C& c) { c.capacity = 1; }), false},
        {"capacity 65", with([](C& c) { c.capacity = 65; }), false},
        {"no event batches", with([](C& c) { c.eventBatchCapacity = 0; }), false},
        {"65 event batches", with([](C& c) { c.eventBatchCapacity = 65; }), false},
        {"block 127", with([](C& c) { c.blockFrames = 127; }), false},
        {"block 16385", with([](C& c) { c.blockFrames = 16385; }), false},
        {"finite, empty", with([](C& c) { c.extent = PlaybackExtent::finite(0); }), false},
        {"finite, beyond a day", with([](C& c) { c.extent = PlaybackExtent::finite(rate * 86400 + 1); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh executor for each case keeps the pending count down to what this one constructor
        // scheduled.
        auto executor = std::make_shared<fixtures::ManualExecutor>();
        // The producer is a temporary and is gone when the lambda returns, yet the job it
        // scheduled stays with the executor. That is why a valid configuration leaves one pending.
        const auto result = pcmFailure([&] { AsyncPCMBufferSource(c.configuration, mixerFactory(), executor); });
        EXPECT_EQ(result, c.valid ? std::nullopt : std::optional(Failure::invalidConfiguration));
        // A refused configuration starts nothing.
        EXPECT_EQ(executor->pendingCount(), c.valid ? 1U : 0U);
    }
    SteppedProducer p(configuration(PlaybackExtent::finite(10000), true, 5));
    // The checkpoint limit is the queue capacity plus nine, here 5 + 9.
    EXPECT_EQ(p->checkpointCapacity(), 14);
    EXPECT_EQ(p->totalFrames(), 10000);
    EXPECT_EQ(rawValue(AsyncPCMState::finished), "finished");
    EXPECT_EQ(asyncPCMStateFromRawValue("buffered"), AsyncPCMState::buffered);
    EXPECT_EQ(asyncPCMStateFromRawValue("Buffered"), std::nullopt);
}

TEST(AsyncPCMBufferSource, FiniteExtentFollowsTheBlockGrid) {
    // 10000 frames split into 4096 + 4096 + 1808, so the last block is short. Recovery is off,
    // which makes the generation argument optional.
    SteppedProducer p(configuration(PlaybackExtent::finite(10000), false));
    // Nothing is ready before the worker ran; that is not an error.
    EXPECT_EQ(p->take(4096, std::nullopt), std::nullopt);
    EXPECT_EQ(p->statistics().state, AsyncPCMState::preparing);
    p.run();
    const AsyncPCMStatistics ready = p->statistics();
    EXPECT_EQ(ready.state, AsyncPCMState::buffered);
    EXPECT_EQ(ready.producedFrames, 10000);
    EXPECT_EQ(ready.queuedBlocks, 3);
    EXPECT_FALSE(ready.workerActive);
    ASSERT_TRUE(ready.lastProducedSnapshot);
    EXPECT_EQ(ready.lastProducedSnapshot->renderedFrames, 10000);

    const std::vector<StereoFrame> reference = referenceFrames(10000);
    // A wrong size throws instead of returning an empty result, and it consumes nothing: the
    // blocks played below still match the reference from frame 0.
    EXPECT_EQ(pcmFailure([&] { p->take(4095, std::nullopt); }), Failure::wrongBlockSize);
    EXPECT_EQ(pcmFailure([&] { p->take(0, std::nullopt); }), Failure::wrongBlockSize);
    std::vector<StereoFrame> played;
    for (const std::int64_t size : {4096, 4096}) {
        // Without recovery any generation is accepted.
        const auto block = p->take(size, played.empty() ? std::optional<std::uint64_t>() : 77);
        ASSERT_TRUE(block);
        played.insert(played.end(), block->begin(), block->end());
    }
    // Only 1808 frames remain, and a full block is refused rather than padded or shortened.
    EXPECT_EQ(pcmFailure([&] { p->take(4096, std::nullopt); }), Failure::wrongBlockSize);
    const auto last = p->take(1808, std::nullopt);
    ASSERT_TRUE(last);
    played.insert(played.end(), last->begin(), last->end());
    EXPECT_EQ(played, reference);
    EXPECT_EQ(p->statistics().state, AsyncPCMState::finished);
    // After the end there is no next block, so even the size that was right a moment ago is
    // refused.
    for (const std::int64_t size : {1808, 4096, 1}) {
        EXPECT_EQ(pcmFailure([&] { p->take(size, std::nullopt); }), Failure::wrongBlockSize) << size;
    }
    p.run();
    EXPECT_EQ(p->statistics().producedFrames, 10000);
}

TEST(AsyncPCMBufferSource, ConfirmationsFollowTheGridAndRefusalsChangeNothing) {
    SteppedProducer p(configuration(PlaybackExtent::finite(10000)));
    p.next();
    p.next();
    // With recovery on, leaving out the generation counts as stale. The size is the right one for
    // the last block (10000 - 8192 = 1808), so the generation is the only thing wrong with these
    // calls.
    EXPECT_EQ(pcmFailure([&] { p->take(1808, std::nullopt); }), Failure::staleGeneration);
    EXPECT_EQ(pcmFailure([&] { p->take(1808, 1); }), Failure::staleGeneration);
    EXPECT_EQ(pcmFailure([&] { p->confirm(10, 1); }), Failure::staleGeneration);

    // The confirmed frame is rounded down to the start of its block, so 5000 becomes 4096.
    p->confirm(5000, 0);
    EXPECT_EQ(p->statistics().confirmedFrame, 4096);
    const AsyncPCMStatistics before = p->statistics();
    // 4999 rounds to the same block as 5000 but still goes backwards, so the check uses the
    // unrounded frame. 8193 is one past the 8192 frames delivered.
    for (const std::int64_t frame : {4999, 8193, -1}) {
        EXPECT_EQ(pcmFailure([&] { p->confirm(frame, 0); }), Failure::invalidConfirmation) << frame;
    }
    EXPECT_EQ(p->statistics(), before);
    p->confirm(5000, 0);  // the same frame again is fine
    p->confirm(8192, 0);
    EXPECT_EQ(p->statistics().confirmedFrame, 8192);
    p.next(1808);
    p->confirm(10000, 0);
    EXPECT_EQ(p->statistics().confirmedFrame, 10000);  // the end frame, not rounded down
    // Confirmed to its end, a finite extent has nothing left to rewind to.
    EXPECT_EQ(pcmFailure([&] { p->rewindToConfirmed(0, false); }), Failure::invalidConfiguration);

    // Without recovery both confirming and rewinding are refused, even with the current generation
    // and a frame that was delivered.
    SteppedProducer plain(configuration(PlaybackExtent::continuous(), false));
    plain.next();
    EXPECT_EQ(pcmFailure([&] { plain->confirm(10, 0); }), Failure::recoveryDisabled);
    EXPECT_EQ(pcmFailure([&] { plain->rewindToConfirmed(0, false); }), Failure::recoveryDisabled);
}

TEST(AsyncPCMBufferSource, RewindReplaysFromTheConfirmedFrameWithALinearFadeIn) {
    SteppedProducer p;
    const std::vector<StereoFrame> reference = referenceFrames(4 * 4096);
    for (int i = 0; i < 3; ++i) p.next();
    // Frame 5000 is confirmed as 4096, which is why the replay below is compared with the
    // reference from 4096 on.
    p->confirm(5000, 0);

    // Refused rewinds: a fade longer than ten seconds, a negative fade, and skipping the chime
    // without a rebuild to supply new commands. None of them may use up a generation number.
    EXPECT_EQ(pcmFailure([&] { p->rewindToConfirmed(rate * 10 + 1, false); }), Failure::invalidConfiguration);
    EXPECT_EQ(pcmFailure([&] { p->rewindToConfirmed(-1, false); }), Failure::invalidConfiguration);
    EXPECT_EQ(pcmFailure([&] { p->rewindToConfirmed(0, true); }), Failure::invalidConfiguration);
    EXPECT_EQ(p.generation(), 0U);

    EXPECT_EQ(p->rewindToConfirmed(rate * 10, false), 1U);  // ten seconds is still accepted
    EXPECT_EQ(p->rewindToConfirmed(4800, false), 2U);        // replaces the unconsumed request
    const AsyncPCMStatistics rewound = p->statistics();
    // Three blocks were taken and more were queued, but all the counters fall back to the
    // confirmed block and the queue is emptied.
    EXPECT_EQ(rewound.producedFrames, 4096);
    EXPECT_EQ(rewound.deliveredFrames, 4096);
    EXPECT_EQ(rewound.confirmedFrame, 4096);
    EXPECT_EQ(rewound.queuedBlocks, 0);
    EXPECT_FALSE(rewound.lastProducedSnapshot);
    // Calls of the old generation are refused.
    p.run();
    // Generation 1 was replaced by the second rewind before the worker ever served it, so it is as
    // stale as generation 0.
    EXPECT_EQ(pcmFailure([&] { p->take(4096, 1); }), Failure::staleGeneration);
    EXPECT_EQ(pcmFailure([&] { p->confirm(4096, 1); }), Failure::staleGeneration);
    EXPECT_EQ(pcmFailure([&] { p->drainRenderEvents(1); }), Failure::staleGeneration);

    std::vector<StereoFrame> replayed = p.next();
    const std::vector<StereoFrame> second = p.next();
    replayed.insert(replayed.end(), second.begin(), second.end());
    ASSERT_EQ(replayed.size(), 8192U);
    for (std::size_t j = 0; j < replayed.size(); ++j) {
        const StereoFrame original = reference[4096 + j];
        // The gain is (j + 1) / 4800, capped at 1: frame 0 gets 1/4800, frame 2399 gets one half
        // and frame 4799 is the first at full level. It is computed in double and then narrowed,
        // since the samples are compared exactly. The fade outlasts one block of 4096, so it must
        // carry on across the boundary.
        const float gain = static_cast<float>(std::min((static_cast<double>(j) + 1) / 4800.0, 1.0));
        ASSERT_EQ(replayed[j], StereoFrame(original.left * gain, original.right * gain)) << j;
    }
    EXPECT_EQ(replayed[0].left, reference[4096].left * static_cast<float>(1.0 / 4800.0));
    EXPECT_EQ(replayed[4799], reference[4096 + 4799]);
    EXPECT_EQ(replayed[4800], reference[4096 + 4800]);

    // A rewind asked for before the worker first ran (an owner that waited for its output)
    // starts from the fresh mixer.
    SteppedProducer early;
    // The worker has rendered nothing, so the confirmed frame is 0 and the fade of 100 frames
    // applies to the very first samples.
    EXPECT_EQ(early->rewindToConfirmed(100, false), 1U);
    const std::vector<StereoFrame> first = early.next();
    EXPECT_EQ(first[0], StereoFrame(reference[0].left / 100.0f, reference[0].right / 100.0f));
    EXPECT_EQ(first[99], reference[99]);
    EXPECT_EQ(std::vector<StereoFrame>(first.begin() + 100, first.end()),
              std::vector<StereoFrame>(reference.begin() + 100, reference.begin() + 4096));
}

TEST(AsyncPCMBufferSource, RewindSkipsTheInterruptedChimeWithRebuiltCommands) {
    const std::vector<PCMPlaybackCommand> commands = {chimeAt("chime-1", 5000, 6000)};
    SteppedProducer p(configuration(), mixerFactory(commands));
    for (int i = 0; i < 3; ++i) p.next();
    p->confirm(8192, 0);  // inside the chime (5000...11000)
    std::optional<PCMPlanningState> seen;
    // Asks for no fade, so the replayed samples are unscaled and the exact comparison with the
    // chime level below works. The builder runs later, on the worker, and sees the state at the
    // confirmed frame.
    p->rewindToConfirmed(0, true, [&seen](const PCMPlanningState& state) {
        seen = state;
        return std::vector<PCMPlaybackCommand>{chimeAt("chime-2", 20000, 500)};
    });
    std::vector<StereoFrame> replayed;
    // Four blocks from frame 8192 reach frame 24576, past the rest of the old chime and the whole
    // of the new one.
    for (int i = 0; i < 4; ++i) {
        const std::vector<StereoFrame> block = p.next();
        replayed.insert(replayed.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->frame, 8192);
    EXPECT_FALSE(seen->transitionInProgress);  // the chime does not count: it is skipped
    // Background again at once; the only chime samples are the rebuilt chime's (20000...20500).
    for (std::size_t j = 0; j < replayed.size(); ++j) {
        const std::int64_t frame = 8192 + static_cast<std::int64_t>(j);
        ASSERT_EQ(replayed[j].left == 0.45f, frame >= 20000 && frame < 20500) << frame;
    }
    const AsyncPCMStatistics s = p->statistics();
    ASSERT_TRUE(s.lastProducedSnapshot);
    EXPECT_EQ(s.lastProducedSnapshot->phase, PlaybackPhase::background);
    EXPECT_EQ(s.lastProducedSnapshot->chimesCompleted, 1);  // the skipped chime never completed
}

TEST(AsyncPCMBufferSource, ProductionFailures) {
    struct Case {
        const char* name;
        PCMMixerFactory factory;
        bool rewindFirst = false;
    };
    const Case cases[] = {
        {"stopped mixer",
         [] {
             auto mixer = std::make_unique<PCMPlaybackMixer>(rampClip("a", 100), nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
             mixer->installCommands({});
             return mixer;
         }},
        {"other sample rate", [] { return playingMixer({}, 44100); }},
        {"already rendered",
         [] {
             // Ten frames rendered in advance move the mixer off frame 0, where the producer
             // expects to start.
             auto mixer = playingMixer();
             mixer->render(10);
             return mixer;
         }},
        {"no mixer", [] { return std::unique_ptr<PCMPlaybackMixer>(); }},
        {"no mixer, rewound before the first block", [] { return std::unique_ptr<PCMPlaybackMixer>(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedProducer p(configuration(), c.factory);
        // A rewind asked for before the first run must not hide the missing mixer or change the
        // error reported.
        if (c.rewindFirst) p->rewindToConfirmed(0, false);
        p.run();
        EXPECT_EQ(p->statistics().state, AsyncPCMState::failed);
        EXPECT_FALSE(p->statistics().workerActive);
        // Takes the generation from the producer, because the case that rewinds first has moved on
        // to 1 and would otherwise be refused as stale.
        EXPECT_EQ(pcmFailure([&] { p->take(4096, p.generation()); }), Failure::invalidMixer);
    }

    // A failure after some blocks: those blocks are still played, then the error is handed out.
    struct FactoryFailure : std::runtime_error {
        // A type of its own shows that the factory's exception reaches the consumer unchanged and
        // is not turned into invalidMixer.
        FactoryFailure() : std::runtime_error("no mixer today") {}
    };
    SteppedProducer throwing(configuration(), []() -> std::unique_ptr<PCMPlaybackMixer> { throw FactoryFailure(); });
    throwing.run();
    EXPECT_THROW(throwing->take(4096, 0), FactoryFailure);

    // A rebuild that throws fails the generation it was asked for.
    SteppedProducer p;
    p.next();
    p->confirm(4096, 0);
    // The consumer gets the builder's own exception when it takes a block with the generation this
    // rewind returned.
    const std::uint64_t g = p->rewindToConfirmed(0, false, [](const PCMPlanningState&) -> std::vector<PCMPlaybackCommand> {
        throw std::runtime_error("planning failed");
    });
    p.run();
    EXPECT_EQ(p->statistics().state, AsyncPCMState::failed);
    EXPECT_THROW(p->take(4096, g), std::runtime_error);
}

TEST(AsyncPCMBufferSource, QueuedBlocksAreHandedOutBeforeARenderFailure) {
    // The chime's source cannot be read: the block that starts it fails to render.
    struct Unreadable final : PCMFrameSource {
        std::string name = "broken";
        const std::string& id() const override { return name; }
        std::int64_t sampleRate() const override { return rate; }
        std::int64_t frameCount() const override { return 100; }
        StereoFrame frame(std::int64_t at) const override {
            if (at == 0) return {0.5f, 0.5f};  // checked when the command runs
            throw std::runtime_error("unreadable");
        }
    };
    // The chime starts at frame 8202, inside the third block (8192 to 12287). The first two blocks
    // are rendered and queued, and the third fails when the source is read past its first frame.
    const std::vector<PCMPlaybackCommand> commands = {
        PCMPlaybackCommand("bad", 2 * 4096 + 10, PCMPlaybackCommand::Chime{std::make_shared<Unreadable>(), 0, 0})};
    SteppedProducer p(configuration(), mixerFactory(commands));
    p.run();
    const AsyncPCMStatistics failed = p->statistics();
    EXPECT_EQ(failed.state, AsyncPCMState::failed);
    EXPECT_EQ(failed.queuedBlocks, 2);
    EXPECT_EQ(p.next(), std::vector<StereoFrame>(referenceFrames(4096)));
    p.next();
    EXPECT_THROW(p->take(4096, 0), std::runtime_error);
    // Handing out the error does not clear it; the producer stays failed.
    EXPECT_EQ(p->statistics().state, AsyncPCMState::failed);

    // Only a rewind clears the failure; the same source fails the same way again.
    p->confirm(8192, 0);
    // The replay starts at frame 8192, the block with the broken chime, so this time the failure
    // comes before a single block is queued.
    const std::uint64_t g = p->rewindToConfirmed(0, false);
    EXPECT_EQ(p->statistics().state, AsyncPCMState::preparing);
    p.run();
    EXPECT_THROW(p->take(4096, g), std::runtime_error);
}

TEST(AsyncPCMBufferSource, AConsumerThatStopsConfirmingStopsProductionAtTheCheckpointLimit) {
    SteppedProducer p(configuration(PlaybackExtent::continuous(), true, 2));
    std::int64_t taken = 0;
    // Takes blocks without confirming until the worker can make no more; an empty take after a
    // full run means production has stopped.
    for (;;) {
        p.run();
        if (!p->take(4096, 0)) break;
        ++taken;
    }
    p.run();
    const AsyncPCMStatistics stalled = p->statistics();
    EXPECT_EQ(stalled.retainedCheckpoints, 11);  // capacity + 9: frames 0, 4096, ..., 10 blocks
    EXPECT_EQ(stalled.peakCheckpoints, 11);
    // One checkpoint stands at frame 0 and one after each block, so ten blocks use up the limit of
    // eleven. An eleventh block would need a twelfth checkpoint.
    EXPECT_EQ(stalled.producedFrames, 10 * 4096);
    EXPECT_EQ(taken, 10);
    EXPECT_EQ(stalled.queuedBlocks, 0);  // fewer than `capacity` blocks, yet nothing more is made
    EXPECT_EQ(stalled.peakQueuedBlocks, 2);
    EXPECT_FALSE(stalled.workerActive);

    // Confirming block 6 releases the checkpoints before it and leaves those at 6 to 10.
    // Production resumes and stops again at 12 blocks, this time because the queue of two is full.
    p->confirm(6 * 4096 + 100, 0);
    p.run();
    const AsyncPCMStatistics resumed = p->statistics();
    EXPECT_EQ(resumed.confirmedFrame, 6 * 4096);
    EXPECT_EQ(resumed.producedFrames, 12 * 4096);  // two blocks queued again
    EXPECT_EQ(resumed.retainedCheckpoints, 7);     // frames 6 to 12 blocks
    EXPECT_EQ(resumed.peakCheckpoints, 11);
}

TEST(AsyncPCMBufferSource, ContinuousCommandHistoryIsCompactedAndRewindsStillWork) {
    std::vector<PCMPlaybackCommand> commands;
    // Each chime lies within its own block: chime i covers 500 frames from i * 4096 + 1000.
    for (int i = 0; i < 8; ++i) commands.push_back(chimeAt("chime-" + std::to_string(i), 1000 + i * 4096, 500));
    const std::vector<StereoFrame> reference = referenceFrames(8 * 4096, commands);

    SteppedProducer p(configuration(), mixerFactory(commands));
    for (int i = 0; i < 4; ++i) p.next();
    // Four blocks were taken but none confirmed, so a rewind could still go back to frame 0 and
    // the whole history must be kept.
    EXPECT_EQ(p->statistics().retainedCommands, 8);
    // Confirmed as frame 12288. The third chime ended at 8192 + 1500 = 9692, so the first three
    // can go and five remain.
    p->confirm(3 * 4096 + 7, 0);
    p.run();
    // Chimes that ended before the confirmed frame are gone from the mixer's history.
    EXPECT_EQ(p->statistics().retainedCommands, 5);

    const std::uint64_t g = p->rewindToConfirmed(0, false);
    std::vector<StereoFrame> replayed;
    for (int i = 0; i < 5; ++i) {
        const std::vector<StereoFrame> block = p.next();
        replayed.insert(replayed.end(), block.begin(), block.end());
    }
    EXPECT_EQ(p.generation(), g);
    // Five blocks from block 3 end exactly at the reference's 8 * 4096 frames. Dropping the old
    // commands must not change a single replayed sample.
    EXPECT_EQ(replayed, std::vector<StereoFrame>(reference.begin() + 3 * 4096, reference.end()));

    // Without recovery the history follows the rendered frame.
    SteppedProducer plain(configuration(PlaybackExtent::continuous(), false), mixerFactory(commands));
    // Six blocks taken and four more queued put the mixer at block 10, beyond the last chime in
    // block 7, so no command needs to be kept.
    for (int i = 0; i < 6; ++i) plain.next();
    plain.run();
    EXPECT_EQ(plain->statistics().retainedCheckpoints, 0);
    EXPECT_EQ(plain->statistics().retainedCommands, 0);
}

TEST(AsyncPCMBufferSource, CancelIsFinal) {
    SteppedProducer p;
    p.next();
    // Refills the queue, so that cancel() has blocks to throw away.
    p.run();
    ASSERT_GT(p->statistics().queuedBlocks, 0);
    p->cancel();
    const AsyncPCMStatistics s = p->statistics();
    EXPECT_EQ(s.state, AsyncPCMState::cancelled);
    EXPECT_EQ(s.queuedBlocks, 0);
    EXPECT_GT(p->eventFeedStatistics().discardedBatches, 0U);
    // Generation 0 is still the current one, so these calls are refused for the cancellation
    // alone.
    EXPECT_EQ(pcmFailure([&] { p->take(4096, 0); }), Failure::cancelled);
    EXPECT_EQ(pcmFailure([&] { p->confirm(0, 0); }), Failure::cancelled);
    EXPECT_EQ(pcmFailure([&] { p->rewindToConfirmed(0, false); }), Failure::cancelled);
    EXPECT_EQ(pcmFailure([&] { p->drainRenderEvents(0); }), Failure::cancelled);
    EXPECT_EQ(p.executor->runUntilIdle(), 0U);
}

// Dropping the producer returns at once, even while the worker is inside a caller's closure
// that waits for the caller; the worker then finishes on its own.
TEST(AsyncPCMBufferSource, DestructionDoesNotWaitForTheWorker) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Held by the factory, so it goes when the worker lets go of the producer's state.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    // The mixer is built beforehand and held through a shared pointer, because a closure that
    // owned a unique pointer could not be copied. The factory moves the mixer out once it is
    // released.
    auto producer = std::make_unique<AsyncPCMBufferSource>(
        configuration(), [&entered, released, token, mixer = std::shared_ptr(playingMixer())]() mutable {
            entered.set_value();
            released.wait();
            return std::make_unique<PCMPlaybackMixer>(std::move(*mixer));
        });
    // From here the factory's closure holds the token, so the weak pointer tells when the worker
    // has let go of it.
    token.reset();
    entered.get_future().wait();
    // The worker is blocked until release is set two steps further down. A destructor that waited
    // for it would hang here.
    producer.reset();
    EXPECT_FALSE(watch.expired());  // the worker still holds the state
    release.set_value();
    // The worker lets go on its own (a deadline only guards against a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sorvanti

/*
 * Drives a live producer with a long random mix of takes, confirmations, rewinds and command
 * updates, and checks its counters after and during the calls. The main thread makes the calls
 * that change the position and mirrors the generation and frames it expects, so that its arguments
 * stay legal. An observer thread meanwhile reads statistics and drains events; it shares only the
 * producer and two atomics with the main thread. The observer must be joined before the producer
 * is cancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "PCMProducerTestSupport.h"

namespace sorvanti {
namespace {

using namespace testing;

// The checks compare fields of the one snapshot passed in, since separate reads could straddle a
// step of the worker. The producer is asked only for its limits and block size.
void expectConsistent(const AsyncPCMStatistics& s, const AsyncPCMBufferSource& producer) {
    ASSERT_LE(s.deliveredFrames, s.producedFrames);
    ASSERT_LE(s.confirmedFrame, s.deliveredFrames);
    ASSERT_LE(s.queuedBlocks, producer.capacity());
    ASSERT_LE(s.retainedCheckpoints, producer.checkpointCapacity());
    ASSERT_LE(s.peakCheckpoints, producer.checkpointCapacity());
    // The queued blocks cover exactly the frames between delivered and produced.
    ASSERT_EQ(s.producedFrames - s.deliveredFrames, s.queuedBlocks * producer.blockFrames());
    // This holds because the extent is continuous. A finite one may confirm its end off the grid:
    // 10000 frames in blocks of 4096 leave a remainder of 1808.
    ASSERT_EQ(s.confirmedFrame % producer.blockFrames(), 0);
}

// Thousands of mixed consumer and planning calls against the running worker, with a second
// thread reading statistics and draining events. Refusals the call sequence makes legitimate
// are expected; anything else, or a broken invariant at any statistics read, fails.
TEST(AsyncPCMBufferSourceStress, RandomCallsKeepTheInvariants) {
    constexpr std::int64_t block = 512;
    std::vector<PCMPlaybackCommand> commands;
    for (int i = 0; i < 40; ++i) commands.push_back(chimeAt("chime-" + std::to_string(i), 3000 + i * 7000, 800));
    AsyncPCMBufferSource producer(configuration(PlaybackExtent::continuous(), true, 3, block, 4), mixerFactory(commands));

    // A rewind before the mixer exists fails production by design: start once it does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (producer.statistics().producedFrames == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(producer.statistics().producedFrames, 0);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> drainedBatches{0};
    std::thread observer([&] {
        while (!done.load()) {
            // The drain below uses the generation from this snapshot, so a rewind between the two
            // calls is the one refusal to expect.
            const AsyncPCMStatistics s = producer.statistics();
            expectConsistent(s, producer);
            try {
                drainedBatches += producer.drainRenderEvents(s.generation).batches.size();
            } catch (const AsyncPCMFailure& error) {
                ASSERT_EQ(error, AsyncPCMFailure::Case::staleGeneration);  // a rewind came between
            }
            std::this_thread::yield();
        }
    });

    // The fixed seed repeats the same draws on each run, while the worker's timing still varies.
    std::mt19937 random(20240611);
    std::uint64_t generation = 0;
    std::int64_t delivered = 0;
    std::int64_t observed = 0;
    std::int64_t blocksTaken = 0;
    int rewinds = 0;
    int updates = 0;
    // At least 4000 calls, and on to real work of every kind however slow the worker is today
    // (the deadline only guards against a hang).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int call = 0; call < 4000 || blocksTaken < 200 || updates < 50; ++call) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << blocksTaken << " blocks, " << updates << " updates";
        const int choice = static_cast<int>(random() % 100);
        if (choice < 50) {
            if (auto taken = producer.take(block, generation)) {
                ASSERT_EQ(static_cast<std::int64_t>(taken->size()), block);
                for (const StereoFrame& f : *taken) ASSERT_TRUE(std::isfinite(f.left) && std::fabs(f.left) <= 1.0f);
                delivered += block;
                ++blocksTaken;
            } else {
                std::this_thread::yield();
            }
        } else if (choice < 75) {
            // A confirmation must lie between the last confirmed and the delivered frame. With
            // observed 600 and delivered 1024 the modulus is 425, giving 600 to 1024; the + 1 also
            // avoids a modulus of zero when both are equal.
            const std::int64_t frame = observed + static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(delivered - observed + 1));
            producer.confirm(frame, generation);
            observed = frame;
        } else if (choice < 80) {
            const bool skip = random() % 2 == 0;
            PCMCommandBuilder rebuild;
            // Skipping the current chime is refused without a rebuild, so skip forces one;
            // otherwise a second draw decides.
            if (skip || random() % 2 == 0) rebuild = [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>{}; };
            generation = producer.rewindToConfirmed(static_cast<std::int64_t>(random() % 2000), skip, rebuild);
            // The rewind lands on the block grid, below what was last observed: after confirming
            // 600 with blocks of 512, both mirrors restart at 512.
            delivered = producer.statistics().confirmedFrame;
            observed = delivered;
            ++rewinds;
        } else if (choice < 92) {
            try {
                if (random() % 2 == 0) {
                    producer.reconcileUnpreparedCommands(generation, [](const PCMPlanningState& state) {
                        return std::vector{chimeAt("extra", state.frame + 5000, 300)};
                    });
                } else {
                    producer.replaceFutureCommands(delivered + 100000, generation, [] { return std::vector<PCMPlaybackCommand>{}; });
                }
                // Reached only when the submission was accepted, so busy refusals do not count
                // towards the 50 updates the loop needs.
                ++updates;
            } catch (const AsyncCommandUpdateFailure& error) {
                ASSERT_EQ(error, AsyncCommandUpdateFailure::Case::busy);
            }
        } else if (choice < 96) {
            producer.invalidatePendingCommandUpdate();
        } else {
            expectConsistent(producer.statistics(), producer);
        }
        ASSERT_EQ(producer.statistics().state == AsyncPCMState::failed, false) << "call " << call;
        if (random() % 8 == 0) std::this_thread::yield();
    }
    done = true;
    observer.join();
    // Cancelling before the join would make the observer's drain fail as cancelled, which it does
    // not accept.
    producer.cancel();
    EXPECT_EQ(producer.statistics().state, AsyncPCMState::cancelled);
    EXPECT_GT(rewinds, 50);
    EXPECT_GT(drainedBatches.load(), 0U);
}

}  // namespace
}  // namespace sorvanti

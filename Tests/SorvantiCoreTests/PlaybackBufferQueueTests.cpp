/*
 * Checks the bookkeeping that decides how many frames to schedule next and notices when playback
 * catches up. An extent gives the size of the next block, the queue announces that size through
 * nextFrameCount, the caller commits exactly that many frames, and observe then reports the
 * playback position so that played buffers drop out. Errors arrive as BufferWindowError; an
 * underrun or a clock that moves backwards also leaves the queue interrupted. The window is a
 * finite queue that starts at frame 0.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "SorvantiCore/PlaybackBufferQueue.h"

namespace sorvanti {
namespace {

using E = BufferWindowError;
constexpr std::int64_t maxFrame = std::numeric_limits<std::int64_t>::max();

// Returns std::nullopt when nothing is thrown, so the configuration test can compare success and
// failure in one expression. Exceptions of other types pass through and fail the test.
template <typename F>
std::optional<E::Case> failure(F&& f) {
    try {
        f();
    } catch (const BufferWindowError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(PlaybackExtentTest, BlockSizesOnTheGrid) {
    const auto finite = PlaybackExtent::finite(1000);
    // Near a finite end the block shrinks to what is left: 1000 - 900 = 100, less than the 512
    // asked for. Standing exactly on the end gives 0, and one frame past it is an error.
    EXPECT_EQ(finite.nextBlockFrameCount(900, 512), 100);
    EXPECT_EQ(finite.nextBlockFrameCount(1000, 512), 0);
    EXPECT_EQ(failure([&] { finite.nextBlockFrameCount(1001, 512); }), E::Case::invalidReservation);
    EXPECT_EQ(failure([] { PlaybackExtent::finite(0).nextBlockFrameCount(0, 512); }),
              E::Case::invalidConfiguration);
    // Block sizes from 128 to 16384 are accepted, both ends included.
    EXPECT_EQ(failure([&] { finite.nextBlockFrameCount(0, 127); }), E::Case::invalidConfiguration);
    EXPECT_EQ(failure([&] { finite.nextBlockFrameCount(0, 16385); }), E::Case::invalidConfiguration);
    EXPECT_EQ(failure([&] { finite.nextBlockFrameCount(-1, 128); }), E::Case::invalidConfiguration);
    EXPECT_EQ(PlaybackExtent::continuous().nextBlockFrameCount(0, 128), 128);
    EXPECT_EQ(PlaybackExtent::continuous().nextBlockFrameCount(0, 16384), 16384);
    // A continuous extent does not shorten its last block. Only 100 frames remain below the
    // largest int64 value, so a block of 128 is refused, while starting at maxFrame - 128 fits
    // exactly.
    EXPECT_EQ(failure([] { PlaybackExtent::continuous().nextBlockFrameCount(maxFrame - 100, 128); }),
              E::Case::positionLimitReached);
    EXPECT_EQ(PlaybackExtent::continuous().nextBlockFrameCount(maxFrame - 128, 128), 128);
}

TEST(PlaybackExtentTest, EqualityComparesCaseAndEnd) {
    EXPECT_EQ(PlaybackExtent::finite(5), PlaybackExtent::finite(5));
    EXPECT_NE(PlaybackExtent::finite(5), PlaybackExtent::finite(6));
    EXPECT_NE(PlaybackExtent::finite(5), PlaybackExtent::continuous());
    EXPECT_EQ(PlaybackExtent::continuous().endFrame(), std::nullopt);
}

TEST(PlaybackBufferQueueTest, ConfigurationBoundaries) {
    struct Case {
        std::int64_t start, block, capacity;
        std::optional<std::int64_t> end;
        bool accepted;
    };
    // Capacity must lie between 2 and 32, and a finite queue needs at least one frame to play:
    // start 99 with end 100 passes, start 100 does not.
    const Case cases[] = {
        {0, 127, 4, std::nullopt, false}, {0, 16385, 4, std::nullopt, false},
        {0, 4096, 1, std::nullopt, false}, {0, 4096, 33, std::nullopt, false},
        {-1, 4096, 4, std::nullopt, false}, {100, 4096, 4, 100, false},
        {0, 128, 2, std::nullopt, true},  {0, 16384, 32, std::nullopt, true},
        {99, 4096, 4, 100, true},
    };
    for (const auto& c : cases) {
        const auto extent = c.end ? PlaybackExtent::finite(*c.end) : PlaybackExtent::continuous();
        const auto result = failure([&] { PlaybackBufferQueue(extent, c.start, c.block, c.capacity); });
        EXPECT_EQ(result, c.accepted ? std::nullopt : std::optional(E::Case::invalidConfiguration))
            << c.start << " " << c.block << " " << c.capacity;
    }
}

TEST(PlaybackBufferQueueTest, FiniteQueueAnnouncesRemainderThenZero) {
    PlaybackBufferQueue queue(PlaybackExtent::finite(10000), 0, 4096, 4);
    EXPECT_EQ(queue.nextFrameCount(), 4096);
    queue.commit(4096);
    EXPECT_EQ(queue.nextFrameCount(), 4096);
    queue.commit(4096);
    // After two full blocks 10000 - 8192 = 1808 frames remain. A commit must match the announced
    // count, so another 4096 is refused.
    EXPECT_EQ(queue.nextFrameCount(), 1808);
    EXPECT_EQ(failure([&] { queue.commit(4096); }), E::Case::invalidReservation);
    EXPECT_EQ(queue.submittedFrames(), 8192);  // refused commit changed nothing
    queue.commit(1808);
    EXPECT_EQ(queue.nextFrameCount(), 0);
    EXPECT_TRUE(queue.isFullySubmitted());
    // The entries are absolute end frames of the pending buffers, not their lengths.
    EXPECT_EQ(queue.ends(), (std::vector<std::int64_t>{4096, 8192, 10000}));
    EXPECT_EQ(queue.scheduledBuffers(), 3);
    EXPECT_EQ(queue.peakPendingBuffers(), 3);
}

TEST(PlaybackBufferQueueTest, CapacityLimitsPendingBuffers) {
    PlaybackBufferQueue queue(PlaybackExtent::continuous(), 0, 4096, 2);
    queue.commit(4096);
    queue.commit(4096);
    // Zero here means that the queue is full, not that a commit of zero frames is allowed; both
    // commits below are refused.
    EXPECT_EQ(queue.nextFrameCount(), 0);
    EXPECT_EQ(failure([&] { queue.commit(4096); }), E::Case::invalidReservation);
    EXPECT_EQ(failure([&] { queue.commit(0); }), E::Case::invalidReservation);
    EXPECT_EQ(queue.peakPendingBuffers(), 2);
}

TEST(PlaybackBufferQueueTest, ObservationDropsPlayedBuffersAndDetectsUnderrun) {
    PlaybackBufferQueue queue(PlaybackExtent::continuous(), 0, 4096, 4);
    queue.commit(4096);
    queue.commit(4096);
    // A buffer is dropped once the position reaches its end frame, so 4096 removes the first one
    // and 8191 still keeps the second.
    queue.observe(4096);
    EXPECT_EQ(queue.pendingBuffers(), 1);
    queue.observe(8191);
    EXPECT_EQ(queue.pendingBuffers(), 1);
    queue.observe(8191);  // the same position again is fine while below submitted
    // Reaching the submitted end of a continuous queue already counts as an underrun. The pending
    // buffers are cleared, but renderedFrames stays at the last accepted position, 8191.
    EXPECT_EQ(failure([&] { queue.observe(8192); }), E::Case::underrun);
    EXPECT_TRUE(queue.isInterrupted());
    EXPECT_EQ(queue.pendingBuffers(), 0);
    EXPECT_EQ(queue.renderedFrames(), 8191);
}

TEST(PlaybackBufferQueueTest, FiniteQueueClampsToEndAndFinishes) {
    PlaybackBufferQueue queue(PlaybackExtent::finite(5000), 0, 4096, 4);
    queue.commit(4096);
    queue.commit(904);
    // With 4096 + 904 = 5000 frames everything is submitted, so a position past the end is clamped
    // to 5000 and finishes the queue instead of raising an underrun.
    queue.observe(6000);
    EXPECT_EQ(queue.renderedFrames(), 5000);
    EXPECT_TRUE(queue.ends().empty());
    EXPECT_TRUE(queue.isFinished());
}

TEST(PlaybackBufferQueueTest, ClockMovedBackwardsInterruptsForGood) {
    PlaybackBufferQueue queue(PlaybackExtent::continuous(), 0, 4096, 4);
    queue.commit(4096);
    queue.commit(4096);
    queue.observe(5000);
    EXPECT_EQ(failure([&] { queue.observe(4999); }), E::Case::clockMovedBackwards);
    EXPECT_TRUE(queue.isInterrupted());
    // Position 6000 would be valid, being above 5000 and below the submitted 8192, yet the earlier
    // error still blocks it.
    EXPECT_EQ(failure([&] { queue.observe(6000); }), E::Case::interrupted);
    EXPECT_EQ(failure([&] { queue.commit(4096); }), E::Case::interrupted);
    EXPECT_EQ(queue.nextFrameCount(), 0);
    EXPECT_FALSE(queue.isFinished());
}

TEST(PlaybackBufferQueueTest, ObservingStartBeforeAnyCommitIsUnderrun) {
    PlaybackBufferQueue queue(PlaybackExtent::finite(10000), 0, 4096, 4);
    // Position 0 equals the 0 frames submitted, so a first commit has to come before the first
    // observation.
    EXPECT_EQ(failure([&] { queue.observe(0); }), E::Case::underrun);
}

TEST(PlaybackBufferQueueTest, PositionLimitIsReportedBeforeOverflow) {
    // Adding 4096 to this start would overflow int64, so the limit is reported before anything is
    // committed.
    PlaybackBufferQueue queue(PlaybackExtent::continuous(), maxFrame - 4000, 4096, 4);
    EXPECT_TRUE(queue.isPositionLimitReached());
    EXPECT_EQ(queue.nextFrameCount(), 0);
    EXPECT_EQ(failure([&] { queue.commit(4096); }), E::Case::positionLimitReached);

    PlaybackBufferQueue roomForOne(PlaybackExtent::continuous(), maxFrame - 4096, 4096, 4);
    EXPECT_FALSE(roomForOne.isPositionLimitReached());
    roomForOne.commit(4096);
    EXPECT_EQ(roomForOne.submittedFrames(), maxFrame);
    // Only one of the four places is in use, so this refusal comes from the position limit and not
    // from capacity.
    EXPECT_EQ(failure([&] { roomForOne.commit(4096); }), E::Case::positionLimitReached);
}

TEST(PlaybackBufferWindowTest, TotalFrameBoundaries) {
    PlaybackBufferWindow window(PlaybackBufferWindow::maximumTotalFrames, 4096, 4);
    EXPECT_EQ(window.queue().startFrame(), 0);
    EXPECT_EQ(window.queue().extent(), PlaybackExtent::finite(16'588'800'000));
    // The largest total is itself accepted; one frame more is refused.
    EXPECT_EQ(failure([] { PlaybackBufferWindow(16'588'800'001, 4096, 4); }), E::Case::invalidConfiguration);
    EXPECT_EQ(failure([] { PlaybackBufferWindow(0, 4096, 4); }), E::Case::invalidConfiguration);
    EXPECT_EQ(failure([] { PlaybackBufferWindow(1000, 4096, 33); }), E::Case::invalidConfiguration);
}

}  // namespace
}  // namespace sorvanti

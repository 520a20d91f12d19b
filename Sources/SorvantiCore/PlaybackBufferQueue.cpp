/*
 * Tracks how many frames have been submitted to an output and how many it has rendered, with the
 * end frame of each block still waiting. The caller asks for the next block size, commits that
 * exact size, and reports the output's clock through observe. A clock that goes backwards or
 * catches up with the submitted audio too early interrupts the queue, after which commit and
 * observe throw. The window at the end wraps a queue over a finite extent starting at frame 0.
 */
#include "SorvantiCore/PlaybackBufferQueue.h"

#include <algorithm>
#include <limits>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {
using E = BufferWindowError;
constexpr std::int64_t maxFrame = std::numeric_limits<std::int64_t>::max();
}  // namespace

PlaybackBufferQueue::PlaybackBufferQueue(PlaybackExtent extent, std::int64_t startFrame,
                                         std::int64_t blockFrames, std::int64_t capacity)
    : extent_(extent),
      startFrame_(startFrame),
      blockFrames_(blockFrames),
      capacity_(capacity),
      submittedFrames_(startFrame),
      renderedFrames_(startFrame) {
    // An extent without an end accepts any non-negative start; a finite one needs at least one
    // frame left to play.
    const bool finiteOK = !extent.endFrame() || startFrame < *extent.endFrame();
    if (startFrame < 0 || blockFrames < PlaybackExtent::minimumBlockFrames ||
        blockFrames > PlaybackExtent::maximumBlockFrames || capacity < 2 || capacity > maximumCapacity ||
        !finiteOK) {
        throw E(E::Case::invalidConfiguration);
    }
    ends_.reserve(static_cast<std::size_t>(capacity));
}

std::int64_t PlaybackBufferQueue::nextFrameCount() const {
    // Zero means that nothing can be submitted now, whether the queue is interrupted, full or out
    // of frames; it does not say which.
    if (isInterrupted_ || pendingBuffers() >= capacity_) return 0;
    try {
        return extent_.nextBlockFrameCount(submittedFrames_, blockFrames_);
    } catch (const BufferWindowError&) {
        return 0;
    }
}

bool PlaybackBufferQueue::isFullySubmitted() const {
    return extent_.endFrame() && submittedFrames_ == *extent_.endFrame();
}

bool PlaybackBufferQueue::isFinished() const {
    return !isInterrupted_ && extent_.endFrame() && renderedFrames_ == *extent_.endFrame();
}

bool PlaybackBufferQueue::isPositionLimitReached() const {
    // Subtracting from the maximum avoids the overflow that adding a block to submittedFrames_
    // could cause.
    return extent_.isContinuous() && maxFrame - submittedFrames_ < blockFrames_;
}

void PlaybackBufferQueue::commit(std::int64_t frameCount) {
    if (isInterrupted_) throw E(E::Case::interrupted);
    if (isPositionLimitReached()) throw E(E::Case::positionLimitReached);
    if (frameCount <= 0 || pendingBuffers() >= capacity_) throw E(E::Case::invalidReservation);
    std::int64_t announced = 0;
    try {
        announced = extent_.nextBlockFrameCount(submittedFrames_, blockFrames_);
    } catch (const BufferWindowError&) {
        throw E(E::Case::invalidReservation);
    }
    // A shorter or longer block than the extent announces is refused, so block boundaries stay
    // predictable.
    if (frameCount != announced) throw E(E::Case::invalidReservation);
    submittedFrames_ += frameCount;
    // Stores absolute end frames: from start 0, two blocks of 4096 give 4096 and 8192.
    ends_.push_back(submittedFrames_);
    checked::saturatingIncrement(scheduledBuffers_);
    peakPendingBuffers_ = std::max(peakPendingBuffers_, pendingBuffers());
}

void PlaybackBufferQueue::observe(std::int64_t renderedFrame) {
    if (isInterrupted_) throw E(E::Case::interrupted);
    // Reporting the same frame twice is fine; only a smaller one counts as moving backwards.
    if (renderedFrame < renderedFrames_) {
        interrupt();
        throw E(E::Case::clockMovedBackwards);
    }
    if (const auto end = extent_.endFrame()) {
        // Reaching submittedFrames_ is already an underrun while more audio is due. Once the final
        // block is in, the clock may run past the end and is clamped to it.
        if (renderedFrame < submittedFrames_ || submittedFrames_ == *end) {
            renderedFrames_ = std::min(renderedFrame, *end);
            dropRenderedEnds();
            return;
        }
    } else if (renderedFrame < submittedFrames_) {
        renderedFrames_ = renderedFrame;
        dropRenderedEnds();
        return;
    }
    interrupt();
    throw E(E::Case::underrun);
}

void PlaybackBufferQueue::interrupt() {
    isInterrupted_ = true;
    ends_.clear();
}

void PlaybackBufferQueue::dropRenderedEnds() {
    // A partly played block stays: with ends 4096 and 8192 and 5000 frames rendered, only 4096 is
    // dropped.
    const auto firstPending =
        std::find_if(ends_.begin(), ends_.end(), [&](std::int64_t end) { return end > renderedFrames_; });
    ends_.erase(ends_.begin(), firstPending);
}

namespace {
// Returns its argument so that the check can sit in the initializer list, where a bad total stops
// construction.
std::int64_t checkedTotal(std::int64_t totalFrames) {
    if (totalFrames < 1 || totalFrames > PlaybackBufferWindow::maximumTotalFrames) {
        throw E(E::Case::invalidConfiguration);
    }
    return totalFrames;
}
}  // namespace

PlaybackBufferWindow::PlaybackBufferWindow(std::int64_t totalFrames, std::int64_t blockFrames,
                                           std::int64_t capacity)
    : totalFrames_(checkedTotal(totalFrames)),
      queue_(PlaybackExtent::finite(totalFrames), 0, blockFrames, capacity) {}

}  // namespace sorvanti

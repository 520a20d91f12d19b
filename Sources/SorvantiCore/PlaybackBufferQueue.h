#pragma once

#include <cstdint>
#include <vector>

#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiCore/PlaybackExtent.h"

namespace sorvanti {

// Bookkeeping of the short queue of fixed-size buffers scheduled ahead of an output device: how
// large the next buffer must be, which buffers are pending, how far the output has been
// submitted and rendered. A plain value owned by one session; not thread-safe.
// Every failure is a BufferWindowError; only clockMovedBackwards and underrun also interrupt.
class PlaybackBufferQueue {
public:
    // Throws invalidConfiguration unless startFrame >= 0, blockFrames in 128...16384, capacity
    // in 2...maximumCapacity and, for a finite extent, startFrame below the end frame.
    static constexpr std::int64_t maximumCapacity = 32;
    PlaybackBufferQueue(PlaybackExtent extent, std::int64_t startFrame, std::int64_t blockFrames,
                        std::int64_t capacity);

    const PlaybackExtent& extent() const { return extent_; }
    std::int64_t startFrame() const { return startFrame_; }
    std::int64_t blockFrames() const { return blockFrames_; }
    std::int64_t capacity() const { return capacity_; }
    // Exclusive end of everything committed so far.
    std::int64_t submittedFrames() const { return submittedFrames_; }
    // Last observed rendered position.
    std::int64_t renderedFrames() const { return renderedFrames_; }
    std::int64_t peakPendingBuffers() const { return peakPendingBuffers_; }
    // Buffers committed in total, saturating.
    std::int64_t scheduledBuffers() const { return scheduledBuffers_; }
    bool isInterrupted() const { return isInterrupted_; }
    // End frames of the buffers not yet rendered, in commit order.
    const std::vector<std::int64_t>& ends() const { return ends_; }

    std::int64_t pendingBuffers() const { return static_cast<std::int64_t>(ends_.size()); }
    // 0 when interrupted or full; otherwise the extent's next block size (0 when that fails).
    std::int64_t nextFrameCount() const;
    bool isFullySubmitted() const;
    bool isFinished() const;
    bool isPositionLimitReached() const;

    // Records one buffer handed to the output. Throws interrupted, positionLimitReached, or
    // invalidReservation (count not positive, queue full, or not the announced size). A failed
    // commit changes nothing.
    void commit(std::int64_t frameCount);
    // Records the device's rendered position (absolute output frame). Throws interrupted;
    // clockMovedBackwards and underrun interrupt the queue before they are thrown.
    void observe(std::int64_t renderedFrame);
    // Stops the queue for good and drops the pending ends; positions stay for diagnostics.
    void interrupt();

    friend bool operator==(const PlaybackBufferQueue&, const PlaybackBufferQueue&) = default;

private:
    void dropRenderedEnds();

    PlaybackExtent extent_;
    std::int64_t startFrame_;
    std::int64_t blockFrames_;
    std::int64_t capacity_;
    std::int64_t submittedFrames_;
    std::int64_t renderedFrames_;
    std::int64_t peakPendingBuffers_ = 0;
    std::int64_t scheduledBuffers_ = 0;
    bool isInterrupted_ = false;
    std::vector<std::int64_t> ends_;
};

// The buffer queue over a finite span from frame 0, described by its total length.
class PlaybackBufferWindow {
public:
    // Throws invalidConfiguration unless totalFrames is 1...16588800000 (one day at 192 kHz),
    // blockFrames 128...16384 and capacity 2...32.
    PlaybackBufferWindow(std::int64_t totalFrames, std::int64_t blockFrames, std::int64_t capacity);

    static constexpr std::int64_t maximumTotalFrames = 16'588'800'000;

    std::int64_t totalFrames() const { return totalFrames_; }
    const PlaybackBufferQueue& queue() const { return queue_; }
    std::int64_t blockFrames() const { return queue_.blockFrames(); }
    std::int64_t capacity() const { return queue_.capacity(); }
    std::int64_t submittedFrames() const { return queue_.submittedFrames(); }
    std::int64_t renderedFrames() const { return queue_.renderedFrames(); }
    std::int64_t peakPendingBuffers() const { return queue_.peakPendingBuffers(); }
    std::int64_t scheduledBuffers() const { return queue_.scheduledBuffers(); }
    bool isInterrupted() const { return queue_.isInterrupted(); }
    std::int64_t pendingBuffers() const { return queue_.pendingBuffers(); }
    bool isFinished() const { return queue_.isFinished(); }
    std::int64_t nextFrameCount() const { return queue_.nextFrameCount(); }

    void commit(std::int64_t frameCount) { queue_.commit(frameCount); }
    void observe(std::int64_t renderedFrame) { queue_.observe(renderedFrame); }
    void interrupt() { queue_.interrupt(); }

    friend bool operator==(const PlaybackBufferWindow&, const PlaybackBufferWindow&) = default;

private:
    std::int64_t totalFrames_;
    PlaybackBufferQueue queue_;
};

}  // namespace sorvanti

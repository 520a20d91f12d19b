#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiCore/PlaybackBufferQueue.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/StereoFrame.h"

namespace sorvanti {

// Raw values equal the case names.
enum class BufferedAudioSessionState { idle, running, finished, halted };
// Why the session is or is not being supplied; changes only at the end of each fill.
enum class BufferedAudioSupplyState { notRequested, ready, waitingForProducer, fullySubmitted, halted };

std::string_view rawValue(BufferedAudioSessionState state);
std::string_view rawValue(BufferedAudioSupplyState state);
std::optional<BufferedAudioSessionState> sessionStateFromRaw(std::string_view raw);
std::optional<BufferedAudioSupplyState> supplyStateFromRaw(std::string_view raw);

// The engine-free bookkeeping of one output session: the buffer window, the session's state
// machine, the top-up loop that pulls blocks from a source and schedules them, and the player
// frame's evidence position. A value owned by the session; one thread.
//
// Operations in the wrong state throw AudioSessionFailure invalidState and change nothing. A
// source error, a bad block, a scheduling or commit error, a clock going backwards, an underrun
// and running out of frame numbers halt the timeline before the error is rethrown.
class AudioSessionTimeline {
public:
    static constexpr std::int64_t blockFrames = 4096;
    static constexpr std::int64_t bufferCapacity = 4;

    // The buffers a window needs ahead of a device that renders `cycleFrames` at once: one
    // cycle and three blocks more, so that what is left after a cycle still covers the next
    // while the owner tops up late; at least bufferCapacity, at most maximumBufferCapacity.
    static constexpr std::int64_t bufferCapacityFor(std::int64_t cycleFrames) {
        const std::int64_t cycleBlocks = cycleFrames <= 0 ? 0 : (cycleFrames + blockFrames - 1) / blockFrames;
        return std::clamp<std::int64_t>(cycleBlocks + 3, bufferCapacity, maximumBufferCapacity);
    }
    // The window ahead of the longest I/O buffer a device renders (AudioHardware) at 48 kHz.
    static constexpr std::int64_t maximumBufferCapacity = 28;

    // Returns a block of exactly the asked frame count, or nothing when no block is ready.
    using Producer = std::function<std::optional<std::vector<StereoFrame>>(std::int64_t frameCount)>;
    using Scheduler = std::function<void(const std::vector<StereoFrame>& block)>;

    // A window over `extent` from frame 0: `capacity` buffers of 4096 frames (2...32). Throws
    // the window's BufferWindowError (invalidConfiguration for a finite extent ending at 0 or
    // below, and for a capacity out of range).
    explicit AudioSessionTimeline(PlaybackExtent extent, std::int64_t capacity = bufferCapacity);

    const PlaybackBufferQueue& window() const { return window_; }
    BufferedAudioSessionState state() const { return state_; }
    BufferedAudioSupplyState supplyState() const { return supplyState_; }

    // Schedules as many blocks as the window has room for and the source delivers. Every sample
    // must be finite and within -1...1 (AudioSessionFailure invalidProducer). Throws
    // BufferWindowError positionLimitReached when a continuous window has no room for a block.
    void fill(const Producer& producer, const Scheduler& schedule);
    // idle -> running; AudioSessionFailure producerNotReady (not halting) without a pending buffer.
    void start();
    // Records the output's rendered frame; the window's errors halt.
    void observe(std::int64_t renderedFrame);
    // The evidence frame of a player frame under the coverage rule (AudioHostClockFailure
    // invalidPlayerTime); only while running.
    std::int64_t evidenceFrame(std::int64_t playerFrame) const;
    // running -> finished once a finite extent has been rendered to its end; else invalidState.
    void finish();
    // Interrupts the window; state and supply become halted. A finished timeline is left as is.
    void halt();

private:
    PlaybackBufferQueue window_;
    BufferedAudioSessionState state_ = BufferedAudioSessionState::idle;
    BufferedAudioSupplyState supplyState_ = BufferedAudioSupplyState::notRequested;
};

}  // namespace sorvanti

/*
 * Tracks how far one output has been submitted and rendered, and decides from that when more
 * blocks are pulled and which calls are allowed. A first fill() must leave a pending buffer before
 * start() succeeds; after that, observe() and fill() alternate until finish() or halt(). Producer
 * and scheduler are passed in as callables, so no audio engine is touched here. An error inside
 * the fill loop halts the timeline first and then reaches the caller.
 */
#include "SorvantiAudio/Output/AudioSessionTimeline.h"

#include <array>
#include <limits>

#include "SorvantiAudio/Output/AudioPlaybackPosition.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"

namespace sorvanti {

namespace {

using S = AudioSessionFailure;

// Both tables are indexed by enumerator value, so their order must match the enum declarations;
// at() throws for a value outside the table.
constexpr std::array<std::string_view, 4> sessionStateNames = {"idle", "running", "finished", "halted"};
constexpr std::array<std::string_view, 5> supplyStateNames = {"notRequested", "ready", "waitingForProducer",
                                                              "fullySubmitted", "halted"};

// The index of the matching name becomes the enumerator, the reverse of rawValue(). The match is
// exact, including case.
template <typename T, std::size_t N>
std::optional<T> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<T>(i);
    }
    return std::nullopt;
}

// Finite and within -1...1: NaN fails both comparisons and infinities fall outside. No early
// exit, so the loop vectorises; every block passes through here.
bool validSamples(const std::vector<StereoFrame>& block) {
    int invalid = 0;
    for (const StereoFrame& frame : block) {
        invalid |= !(frame.left >= -1.0f) | !(frame.left <= 1.0f) | !(frame.right >= -1.0f) | !(frame.right <= 1.0f);
    }
    return invalid == 0;
}

}  // namespace

std::string_view rawValue(BufferedAudioSessionState state) {
    return sessionStateNames.at(static_cast<std::size_t>(state));
}
std::string_view rawValue(BufferedAudioSupplyState state) { return supplyStateNames.at(static_cast<std::size_t>(state)); }
std::optional<BufferedAudioSessionState> sessionStateFromRaw(std::string_view raw) {
    return fromRaw<BufferedAudioSessionState>(sessionStateNames, raw);
}
std::optional<BufferedAudioSupplyState> supplyStateFromRaw(std::string_view raw) {
    return fromRaw<BufferedAudioSupplyState>(supplyStateNames, raw);
}

AudioSessionTimeline::AudioSessionTimeline(PlaybackExtent extent, std::int64_t capacity)
    : window_(extent, 0, blockFrames, capacity) {}

// bufferCapacityFor() clamps to maximumBufferCapacity, so this keeps its results within the
// queue's upper limit.
static_assert(AudioSessionTimeline::maximumBufferCapacity <= PlaybackBufferQueue::maximumCapacity);

void AudioSessionTimeline::halt() {
    // A finished timeline stays finished: both end states are final.
    if (state_ == BufferedAudioSessionState::finished) return;
    window_.interrupt();
    state_ = BufferedAudioSessionState::halted;
    supplyState_ = BufferedAudioSupplyState::halted;
}

void AudioSessionTimeline::fill(const Producer& producer, const Scheduler& schedule) {
    if (state_ != BufferedAudioSessionState::idle && state_ != BufferedAudioSessionState::running) {
        throw S(S::Case::invalidState);
    }
    // A continuous extent has no end to stop at, so room for a whole block is checked before the
    // source is asked. Subtracting from the maximum avoids forming a sum that could itself
    // overflow.
    if (window_.extent().isContinuous() &&
        std::numeric_limits<std::int64_t>::max() - window_.submittedFrames() < window_.blockFrames()) {
        halt();
        throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    }
    for (;;) {
        const std::int64_t frameCount = window_.nextFrameCount();
        if (frameCount < 1) {
            supplyState_ = window_.isFullySubmitted() ? BufferedAudioSupplyState::fullySubmitted
                                                      : BufferedAudioSupplyState::ready;
            return;
        }
        std::optional<std::vector<StereoFrame>> block;
        try {
            block = producer(frameCount);
        } catch (...) {
            halt();
            throw;
        }
        // No block is not an error: blocks scheduled earlier in this call stay queued, and a later
        // fill() asks again.
        if (!block) {
            supplyState_ = BufferedAudioSupplyState::waitingForProducer;
            return;
        }
        // Checked before scheduling, so a block of the wrong length or with bad samples never
        // reaches the scheduler.
        if (static_cast<std::int64_t>(block->size()) != frameCount || !validSamples(*block)) {
            halt();
            throw S(S::Case::invalidProducer);
        }
        try {
            // Commit comes second so that frames count as submitted only after the scheduler has
            // taken them.
            schedule(*block);
            window_.commit(frameCount);
        } catch (...) {
            halt();
            throw;
        }
    }
}

void AudioSessionTimeline::start() {
    if (state_ != BufferedAudioSessionState::idle) throw S(S::Case::invalidState);
    if (window_.pendingBuffers() < 1) throw S(S::Case::producerNotReady);
    state_ = BufferedAudioSessionState::running;
}

void AudioSessionTimeline::observe(std::int64_t renderedFrame) {
    if (state_ != BufferedAudioSessionState::running) throw S(S::Case::invalidState);
    try {
        window_.observe(renderedFrame);
    } catch (const BufferWindowError&) {
        halt();
        throw;
    }
}

std::int64_t AudioSessionTimeline::evidenceFrame(std::int64_t playerFrame) const {
    if (state_ != BufferedAudioSessionState::running) throw S(S::Case::invalidState);
    // A refused frame throws without halting the timeline; the method is const and only reads the
    // window.
    return AudioPlaybackPosition::coverage(playerFrame, window_.submittedFrames(), window_.extent());
}

void AudioSessionTimeline::finish() {
    const auto end = window_.extent().endFrame();
    // The rendered count must equal the end exactly: with an end of 10000, 9999 is refused. A
    // continuous extent has no end, so it can never finish here, only halt.
    if (state_ != BufferedAudioSessionState::running || window_.isInterrupted() || !end ||
        window_.renderedFrames() != *end) {
        throw S(S::Case::invalidState);
    }
    state_ = BufferedAudioSessionState::finished;
}

}  // namespace sorvanti

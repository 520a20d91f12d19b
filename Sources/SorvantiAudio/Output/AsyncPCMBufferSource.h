#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Output/AsyncCommandUpdate.h"
#include "SorvantiAudio/Output/PCMEventFeed.h"
#include "SorvantiCore/PCMCommandPlan.h"
#include "SorvantiCore/PCMPlaybackMixer.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/PlaybackSnapshot.h"
#include "SorvantiCore/StereoFrame.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/SerialExecutor.h"

namespace sorvanti {

class AsyncPCMFailure : public Error {
    SORVANTI_ERROR_CASES(AsyncPCMFailure, invalidConfiguration, wrongBlockSize, cancelled, invalidMixer,
                         staleGeneration, invalidConfirmation, recoveryDisabled)
};

// Raw values equal the case names.
enum class AsyncPCMState { preparing, buffered, finished, failed, cancelled };

std::string_view rawValue(AsyncPCMState state);
std::optional<AsyncPCMState> asyncPCMStateFromRawValue(std::string_view text);

// One consistent copy of the producer's state.
struct AsyncPCMStatistics {
    AsyncPCMState state = AsyncPCMState::preparing;
    PlaybackExtent extent = PlaybackExtent::continuous();
    std::int64_t producedFrames = 0;
    std::int64_t deliveredFrames = 0;
    std::int64_t queuedBlocks = 0;
    std::int64_t peakQueuedBlocks = 0;
    bool workerActive = false;
    std::optional<PlaybackSnapshot> lastProducedSnapshot;
    std::uint64_t generation = 0;
    std::int64_t confirmedFrame = 0;
    std::int64_t retainedCheckpoints = 0;
    std::int64_t peakCheckpoints = 0;
    std::int64_t retainedCommands = 0;
    std::optional<PCMCommandDiagnostics> lastProducedCommandDiagnostics;
    std::optional<PCMPlanningState> lastProducedPlanningState;

    friend bool operator==(const AsyncPCMStatistics&, const AsyncPCMStatistics&) = default;
};

// Makes the producer's mixer: called at most once, on the worker, before the first block. It
// must be safe to call from that thread; an error it throws fails production.
using PCMMixerFactory = std::function<std::unique_ptr<PCMPlaybackMixer>()>;

// Renders the mixer's output ahead of playback on a worker and keeps a bounded queue of ready
// blocks for the output. The consumer takes blocks of exactly the block grid's size and
// confirms how far the output really rendered; with recovery enabled the worker keeps a mixer
// checkpoint at every block boundary from the confirmed frame on, so that playback can be
// rewound to the confirmed frame (optionally with rebuilt commands, skipping an interrupted
// chime) and resumed with a linear fade-in. Command updates reach the mixer between two
// blocks without blocking the caller, and the render events of every produced block go into a
// bounded event feed.
//
// Threads: any thread may call the public operations; each holds the producer's one lock for
// its whole duration and none waits for the worker. The worker runs on the executor (by default
// a serial queue labelled "sorvanti.pcm-preparation") and holds the lock only for bookkeeping
// and for committing a command update. Queued work keeps the producer's state alive; the
// destructor cancels and returns at once, even while the worker runs a caller's closure.
//
// Consumer errors (wrongBlockSize, staleGeneration, invalidConfirmation, recoveryDisabled,
// cancelled, and the submission refusals) change nothing. Production errors (the mixer factory,
// the mixer, the rebuild closure, the sanity checks as invalidMixer) fail the generation in
// which they happen: blocks already queued are still handed out, then `take` throws the error;
// only a rewind clears it.
class AsyncPCMBufferSource final {
public:
    // `capacity` ready blocks at most, 2...64; `blockFrames` 128...16384; `eventBatchCapacity`
    // 1...64; `sampleRate` 44100 or 48000; a finite extent ends within one day of frames;
    // `outputBlocks`, 1...64, the most blocks the consumer holds taken but not yet rendered (its
    // output's window), which keep their checkpoints beyond `capacity`.
    struct Configuration {
        std::int64_t sampleRate = 0;
        PlaybackExtent extent = PlaybackExtent::continuous();
        std::int64_t blockFrames = 0;
        std::int64_t capacity = 0;
        bool recoveryEnabled = false;
        std::int64_t eventBatchCapacity = 0;
        std::int64_t outputBlocks = 4;
    };

    static constexpr std::string_view queueLabel = "sorvanti.pcm-preparation";
    // Checkpoints kept beyond `capacity` and the output's blocks while the consumer does not
    // confirm.
    static constexpr std::int64_t extraCheckpoints = 5;

    // Validates the configuration (AsyncPCMFailure invalidConfiguration, nothing started) and
    // starts rendering at once. Without an executor the producer makes its own serial queue.
    AsyncPCMBufferSource(const Configuration& configuration, PCMMixerFactory makeMixer,
                         std::shared_ptr<SerialExecutor> executor = nullptr);
    ~AsyncPCMBufferSource();
    AsyncPCMBufferSource(const AsyncPCMBufferSource&) = delete;
    AsyncPCMBufferSource& operator=(const AsyncPCMBufferSource&) = delete;

    const PlaybackExtent& extent() const;
    // The end frame of a finite extent.
    std::optional<std::int64_t> totalFrames() const;
    std::int64_t blockFrames() const;
    std::int64_t capacity() const;
    std::int64_t checkpointCapacity() const;  // capacity + outputBlocks + 5 (capacity + 9 by default)
    std::int64_t eventBatchCapacity() const;
    bool recoveryEnabled() const;
    std::int64_t sampleRate() const;

    AsyncPCMStatistics statistics() const;

    // The next ready block, or nothing when none is ready yet (never waits). `frameCount` must
    // be the grid's next block size at the delivered frame (wrongBlockSize, also for any take
    // once a finite extent is fully delivered; the extent's BufferWindowError passes through).
    // With recovery enabled `generation` must be the current one (staleGeneration); without it
    // the argument is ignored. Throws cancelled, or the production failure once the queue is
    // empty.
    std::optional<std::vector<StereoFrame>> take(std::int64_t frameCount, std::optional<std::uint64_t> generation);

    // The output has rendered up to `renderedFrame`, which must lie between the last confirmed
    // rendered frame and the delivered frame (invalidConfirmation). The confirmed frame is it
    // rounded down to the block grid, or the end frame of a finite extent exactly. Throws
    // recoveryDisabled, cancelled, staleGeneration.
    void confirm(std::int64_t renderedFrame, std::uint64_t generation);

    // Drops everything after the confirmed frame and re-renders from its checkpoint with a
    // linear fade-in of `fadeInFrames` (0...10 s of frames), first rebuilding the commands with
    // `rebuildCommands` when given, skipping the chime interrupted at that frame when asked.
    // Returns the new generation; older generations are refused from now on. Throws
    // recoveryDisabled, cancelled, invalidConfiguration (fade out of range, a chime skip
    // without a rebuild closure, a finite extent confirmed to its end). An outstanding command
    // update ends `stale`.
    std::uint64_t rewindToConfirmed(std::int64_t fadeInFrames, bool skipInterruptedChime,
                                    PCMCommandBuilder rebuildCommands = nullptr);

    // Stops production for good: queued blocks and event batches are dropped, an outstanding
    // command update ends `cancelled`.
    void cancel();

    // Command updates: the first accepted update is built and committed by the worker between
    // two blocks; its receipt is `lastCommandUpdate`. Both return the update's id and throw
    // AsyncPCMFailure cancelled or staleGeneration, AsyncCommandUpdateFailure busy (an update is
    // outstanding) or unavailable (production failed, a finite extent fully produced, or
    // `fromFrame` negative or not below the finite end). Build errors never reach the caller;
    // they become a `rejected` receipt and production goes on with the old commands.
    UUID replaceFutureCommands(std::int64_t fromFrame, std::uint64_t generation,
                               std::function<std::vector<PCMPlaybackCommand>()> build);
    UUID reconcileUnpreparedCommands(std::uint64_t generation, PCMCommandBuilder build);
    // Ends the outstanding update as `stale`; one already being prepared commits nothing.
    void invalidatePendingCommandUpdate();
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const;

    PCMEventFeedSnapshot eventFeedStatistics() const;
    // Hands over the queued render-event batches. Throws cancelled, staleGeneration (the
    // batches stay queued).
    PCMEventFeedDrain drainRenderEvents(std::uint64_t generation);

private:
    // The state shared with queued work, and the worker.
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace sorvanti

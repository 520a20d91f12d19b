/*
 * Renders audio ahead of its consumer on a worker and hands it out block by block, with an
 * optional rewind to an earlier frame. Public calls work on shared fields under one mutex and
 * leave requests there; pumpStep picks them up and drives the mixer, rendering with the lock
 * released. Each rewind raises a generation number, and a block begun under an older number is
 * dropped instead of being queued. With recovery on, the consumer passes the current generation to
 * take, then reports its progress through confirm, which frees checkpoints and so makes room for
 * further rendering.
 */
#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

// Indexed by the numeric value of AsyncPCMState, so the order here has to follow the enum.
constexpr names::OrderedNames<5> stateNames{"preparing", "buffered", "finished", "failed", "cancelled"};

[[noreturn]] void fail(AsyncPCMFailure::Case c) { throw AsyncPCMFailure(c); }

// Runs before Core exists, so Core can rely on these ranges. A finite extent may last one day at
// most: at 48000 frames per second that is 48000 * 86400 = 4147200000 frames. A continuous extent
// has no end frame and passes the last test.
bool validConfiguration(const AsyncPCMBufferSource::Configuration& c) {
    if (c.sampleRate != 44100 && c.sampleRate != 48000) return false;
    if (c.capacity < 2 || c.capacity > 64 || c.eventBatchCapacity < 1 || c.eventBatchCapacity > 64) return false;
    if (c.outputBlocks < 1 || c.outputBlocks > 64) return false;
    if (c.blockFrames < PlaybackExtent::minimumBlockFrames || c.blockFrames > PlaybackExtent::maximumBlockFrames) {
        return false;
    }
    const std::optional<std::int64_t> end = c.extent.endFrame();
    return !end || (*end >= 1 && *end <= c.sampleRate * 86400);
}

}  // namespace

std::string_view rawValue(AsyncPCMState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<AsyncPCMState> asyncPCMStateFromRawValue(std::string_view text) {
    return names::caseNamed<AsyncPCMState>(stateNames, text);
}

// Shared by the source and its queued job, so a step still running when the source is destroyed
// keeps valid state. Methods ending in Locked expect the caller to hold `mutex`, which is not
// recursive; the others take it themselves where they need it.
struct AsyncPCMBufferSource::Core : std::enable_shared_from_this<AsyncPCMBufferSource::Core> {
    // A rewind request as rewindToConfirmed leaves it for the worker. `frame` is the confirmed
    // frame at that moment and must have a checkpoint; an empty `rebuild` means the restored
    // checkpoint's own commands stay in force.
    struct Rewind {
        std::int64_t frame = 0;
        std::int64_t fade = 0;
        bool skipChime = false;
        PCMCommandBuilder rebuild;
    };

    Core(const Configuration& c, PCMMixerFactory factory, std::shared_ptr<SerialExecutor> queue)
        : configuration(c),
          checkpointCapacity(c.capacity + c.outputBlocks + extraCheckpoints),
          makeMixer(std::move(factory)),
          executor(std::move(queue)),
          eventFeed(c.eventBatchCapacity, UUID::random()) {}

    // Configuration, fixed.
    const Configuration configuration;
    // One checkpoint is saved per block, so the limit leaves room for the queued blocks and for
    // outputBlocks more that were delivered but are not confirmed yet, plus extraCheckpoints.
    const std::int64_t checkpointCapacity;
    const PCMMixerFactory makeMixer;

    // Worker-owned: touched only by the running pump step, never under the lock's protection.
    std::unique_ptr<PCMPlaybackMixer> mixer;
    // Checkpoints by rendered frame, filled while recovery is enabled. The entry at the confirmed
    // frame has to survive pruning, because that is where a rewind restores.
    std::map<std::int64_t, PCMPlaybackCheckpoint> saved;
    // Start and length in frames of the fade-in after the last rewind; a length of 0 means no
    // fade.
    std::int64_t fadeOrigin = 0;
    std::int64_t fadeFrames = 0;

    // Shared: read and written only while holding `mutex`.
    mutable std::mutex mutex;
    // Null once the source is destroyed, which also stops requestRunLocked from submitting.
    std::shared_ptr<SerialExecutor> executor;
    std::deque<std::vector<StereoFrame>> blocks;
    // Frame counters, not block counters. They keep the order confirmed <= observed <= delivered
    // <= produced, and a rewind sets all four to the confirmed frame.
    std::int64_t produced = 0;
    std::int64_t delivered = 0;
    std::int64_t peak = 0;
    // True from the moment the executor accepts a job until a step decides to park. It changes
    // under the lock together with that decision, so a request made afterwards starts a new job.
    bool scheduled = false;
    bool cancelled = false;
    std::exception_ptr failure;
    std::optional<PlaybackSnapshot> lastSnapshot;
    std::uint64_t generation = 0;
    std::int64_t confirmed = 0;
    std::int64_t observed = 0;
    std::optional<Rewind> pendingRewind;
    // Copies of sizes the worker owns, refreshed in pumpStep, so statistics never has to read
    // `saved` or the mixer from another thread.
    std::int64_t checkpointCount = 0;
    std::int64_t peakCheckpointCount = 0;
    std::int64_t retainedCommandCount = 0;
    std::optional<PCMCommandDiagnostics> lastCommands;
    std::optional<PCMPlanningState> lastPlanningState;
    std::optional<WorkerCommandUpdate> pendingCommandUpdate;
    // True from acceptance until the update has its outcome. It can stay true after an
    // invalidation while the worker still holds the update; until then new updates are refused as
    // busy.
    bool commandUpdateOutstanding = false;
    std::optional<AsyncCommandUpdateReceipt> lastUpdate;
    // The id of the update that may still be committed. Clearing it is how a cancel, rewind or
    // invalidation reaches an update the worker is already preparing.
    std::optional<UUID> validUpdateID;
    PCMEventFeed eventFeed;

    bool finite() const { return configuration.extent.isFinite(); }
    std::int64_t endFrame() const { return configuration.extent.endFrame().value_or(0); }

    // Caller holds the lock.
    void requestRunLocked() {
        // At most one job is queued or running, and that is what lets pumpStep use the mixer
        // without the lock. If the executor refuses the job, `scheduled` stays false and the next
        // request tries again.
        if (scheduled || cancelled || !executor) return;
        if (executor->submit([core = shared_from_this()] {
                while (core->pumpStep()) {
                }
            })) {
            scheduled = true;
        }
    }

    // Caller holds the lock.
    void invalidateCommandUpdateLocked(AsyncCommandUpdateState state) {
        // With nothing outstanding the last receipt is final, so an applied update is not
        // relabelled as stale.
        if (!commandUpdateOutstanding || !lastUpdate) return;
        validUpdateID.reset();
        AsyncCommandUpdateReceipt receipt = *lastUpdate;
        receipt.state = state;
        receipt.preparedThroughFrame.reset();
        receipt.detail.clear();
        lastUpdate = std::move(receipt);
        // An update the worker already holds stays outstanding until its apply step records it.
        if (pendingCommandUpdate) {
            pendingCommandUpdate.reset();
            commandUpdateOutstanding = false;
        }
    }

    // Caller holds the lock.
    void cancelLocked() {
        // Nothing sets this back, so a cancel is final. The mixer is left alone because the worker
        // may be using it; the flag is noticed at the next step or commit.
        cancelled = true;
        blocks.clear();
        eventFeed.discard();
        invalidateCommandUpdateLocked(AsyncCommandUpdateState::cancelled);
    }

    PlaybackPlanningHorizon horizonFrom(std::int64_t first) const {
        // The span is cut to what is left of the integer range, so first + span cannot overflow.
        // From frame 0 at 48000 the horizon ends at 4147200000.
        const std::int64_t span =
            std::min(std::numeric_limits<std::int64_t>::max() - first, configuration.sampleRate * 86400);
        return PlaybackPlanningHorizon(first, first + span, configuration.sampleRate);
    }

    // One step of the worker: at most one rewind, pruning, compaction, command update or block.
    // True asks to be called again.
    bool pumpStep() {
        std::uint64_t g = 0;
        std::int64_t c = 0;
        std::optional<Rewind> rewind;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                scheduled = false;
                return false;
            }
            // Generation and confirmed frame are noted here and compared again later, since other
            // threads can change both while the lock is released.
            g = generation;
            c = confirmed;
            rewind = std::move(pendingRewind);
            pendingRewind.reset();
        }
        try {
            if (rewind) {
                if (!performRewind(*rewind, g)) return true;
            } else if (configuration.recoveryEnabled) {
                // Drops the checkpoints before the confirmed frame and keeps the one at it. With
                // entries at 0, 1024, 2048 and 3072 and c = 2048, the last two remain.
                saved.erase(saved.begin(), saved.lower_bound(c));
            }
            // Done on each step for a continuous extent, whose command history has no end frame to
            // bound it.
            if (configuration.extent.isContinuous() && mixer) compactHistory(c);
            std::int64_t p = 0;
            {
                std::unique_lock lock(mutex);
                retainedCommandCount = mixer ? mixer->retainedCommandCount() : 0;
                checkpointCount = static_cast<std::int64_t>(saved.size());
                peakCheckpointCount = std::max(peakCheckpointCount, checkpointCount);
                // A rewind or confirmation arrived since the step began. Its run request did
                // nothing because `scheduled` is true, so parking now on old figures could leave
                // that work undone; going round again picks it up.
                if (generation != g || (configuration.recoveryEnabled && confirmed != c)) return true;
                // Comes before the capacity test, so an update is applied even when the queue is
                // full. Without a mixer the update waits while renderBlock creates one.
                if (mixer && !failure && !cancelled && pendingCommandUpdate) {
                    WorkerCommandUpdate update = std::move(*pendingCommandUpdate);
                    pendingCommandUpdate.reset();
                    const std::int64_t m = mixer->snapshot().renderedFrames;
                    lastUpdate = AsyncCommandUpdateReceipt{update.id, update.generation, update.fromFrame.value_or(m),
                                                           AsyncCommandUpdateState::preparing, m, {}};
                    // The builder is the caller's code and may be slow or call back into this
                    // source, so it must run with the lock released.
                    lock.unlock();
                    applyCommandUpdate(update, m);
                    return true;
                }
                // Parks when there is nothing to do: production has ended, the queue is full or no
                // checkpoint may be added. A take, confirmation, rewind or new update requests the
                // next run.
                if (cancelled || failure || (finite() && produced == endFrame()) ||
                    static_cast<std::int64_t>(blocks.size()) >= configuration.capacity ||
                    (configuration.recoveryEnabled && static_cast<std::int64_t>(saved.size()) >= checkpointCapacity)) {
                    scheduled = false;
                    return false;
                }
                p = produced;
            }
            return renderBlock(p, g);
        } catch (...) {
            // Unwinding has already released any lock taken in the try block, so failProduction
            // can take the mutex again.
            return failProduction(std::current_exception(), g);
        }
    }

    // Restores the checkpoint at the rewind frame and installs rebuilt commands. False when the
    // generation moved on or the producer was cancelled before the commit.
    bool performRewind(const Rewind& request, std::uint64_t g) {
        const std::int64_t r = request.frame;
        // A rewind to frame 0 may come before the worker ever ran (an owner that waited for its
        // output first): the fresh mixer is that checkpoint.
        if (!mixer && r == 0) makeMixerNow();
        const auto found = saved.find(r);
        if (!mixer || found == saved.end()) fail(AsyncPCMFailure::Case::invalidMixer);
        // `saved` stays untouched until the rebuilt commands are committed. If the rebuild throws
        // or a newer rewind overtakes this one, the next attempt still finds its checkpoint.
        mixer->restore(found->second);
        if (request.rebuild) {
            const bool continuous = configuration.extent.isContinuous();
            std::vector<PCMPlaybackCommand> commands = request.rebuild(mixer->recoveryPlanningState(request.skipChime));
            PreparedPCMCommandUpdate prepared;
            if (request.skipChime) {
                prepared = mixer->prepareChimeSkippingRecovery(
                    std::move(commands), continuous ? std::optional(horizonFrom(r)) : std::nullopt);
            } else if (continuous) {
                prepared = mixer->prepareCommandUpdate(r, std::move(commands),
                                                       horizonFrom(mixer->snapshot().renderedFrames));
            } else {
                prepared = mixer->prepareCommandUpdate(r, std::move(commands));
            }
            // The check and the commit share one lock, so no newer rewind or cancel can come
            // between them. Returning false sends pumpStep round again to find the newer request.
            std::lock_guard lock(mutex);
            if (cancelled || generation != g) return false;
            mixer->commitCommandUpdate(prepared);
        }
        // The remaining checkpoints belong to the replaced timeline. A new one is taken at r
        // because the commit changed the commands the old one carried, and a second rewind may
        // return to this frame.
        saved.clear();
        saved.emplace(r, mixer->checkpoint());
        fadeOrigin = r;
        fadeFrames = request.fade;
        return true;
    }

    void compactHistory(std::int64_t c) {
        // With recovery on, a rewind can still return to the confirmed frame, so history from
        // there on is kept. Without it, whatever was rendered is final.
        const std::int64_t floor = configuration.recoveryEnabled ? c : mixer->snapshot().renderedFrames;
        if (mixer->commandHistoryFloor() >= floor) return;
        // Copies (they share the mixer's state): on an error `saved` stays as it was.
        std::vector<PCMPlaybackCheckpoint> kept;
        kept.reserve(saved.size());
        for (const auto& entry : saved) kept.push_back(entry.second);
        std::vector<PCMPlaybackCheckpoint> rewritten = mixer->compactCommandHistory(floor, std::move(kept));
        saved.clear();
        for (PCMPlaybackCheckpoint& checkpoint : rewritten) {
            const std::int64_t frame = checkpoint.renderedFrames();
            saved.insert_or_assign(frame, std::move(checkpoint));
        }
    }

    // Creates the mixer on the worker at first need. It is checked before it is stored, so a
    // refused mixer never becomes the current one.
    void makeMixerNow() {
        std::unique_ptr<PCMPlaybackMixer> made = makeMixer();
        if (!made || made->sampleRate() != configuration.sampleRate) fail(AsyncPCMFailure::Case::invalidMixer);
        const PlaybackSnapshot initial = made->snapshot();
        if (initial.renderedFrames != 0 || initial.phase == PlaybackPhase::stopped) {
            fail(AsyncPCMFailure::Case::invalidMixer);
        }
        mixer = std::move(made);
        // The starting checkpoint, so a rewind is possible before the first confirmation.
        if (configuration.recoveryEnabled) saved.insert_or_assign(0, mixer->checkpoint());
    }

    bool renderBlock(std::int64_t p, std::uint64_t g) {
        const std::int64_t n = configuration.extent.nextBlockFrameCount(p, configuration.blockFrames);
        if (!mixer) makeMixerNow();
        {
            std::lock_guard lock(mutex);
            // Spares rendering a block that would be dropped. True makes the next step handle the
            // cancel or the rewind.
            if (cancelled || generation != g) return true;
        }
        std::vector<StereoFrame> block = mixer->render(n);
        PlaybackSnapshot snapshot = mixer->snapshot();
        PCMCommandDiagnostics diagnostics = mixer->commandDiagnostics();
        PCMPlanningState planning = mixer->planningState();
        std::optional<PCMRenderEventBatch> events = mixer->lastRenderEvents();
        // The mixer must have made exactly n frames and stand at p + n; otherwise `produced` and
        // the checkpoint keys would no longer match its position.
        if (static_cast<std::int64_t>(block.size()) != n || snapshot.renderedFrames != p + n) {
            fail(AsyncPCMFailure::Case::invalidMixer);
        }
        // Changes the finished block and not the mixer, so checkpoints carry no trace of the fade.
        applyFade(block, p);
        // Keyed by the frame where the next block begins. If the check below drops the block
        // because of a rewind, performRewind clears this entry as well.
        if (configuration.recoveryEnabled) saved.insert_or_assign(p + n, mixer->checkpoint());
        std::lock_guard lock(mutex);
        // Rendering ran unlocked, so the generation is tested again. Queueing an old block here
        // would put frames of the former timeline after the rewind point.
        if (cancelled || generation != g) return true;
        blocks.push_back(std::move(block));
        produced += n;
        peak = std::max(peak, static_cast<std::int64_t>(blocks.size()));
        lastSnapshot = std::move(snapshot);
        lastCommands = std::move(diagnostics);
        lastPlanningState = std::move(planning);
        if (events) eventFeed.append(std::move(*events));
        return true;
    }

    // Frame j of the block at `p` gets min((p - origin + j + 1) / fade, 1), so the first frame
    // after a rewind is already audible and the fade's last frame has gain 1.
    void applyFade(std::vector<StereoFrame>& block, std::int64_t p) const {
        if (fadeFrames < 1) return;
        // The offset carries the fade across blocks. With a fade of 1000 frames and a block
        // starting 512 frames after the origin, the first frame has position 513 and gain 0.513;
        // the loop ends at j = 487, where the position reaches 1000.
        const std::int64_t offset = p - fadeOrigin;
        const auto fade = static_cast<double>(fadeFrames);
        for (std::size_t j = 0; j < block.size(); ++j) {
            const std::int64_t position = offset + static_cast<std::int64_t>(j) + 1;
            if (position >= fadeFrames) break;  // gain 1 from here on
            const auto gain = static_cast<float>(std::min(static_cast<double>(position) / fade, 1.0));
            block[j].left *= gain;
            block[j].right *= gain;
        }
    }

    bool failProduction(std::exception_ptr error, std::uint64_t g) {
        std::lock_guard lock(mutex);
        // True keeps the worker going, and its next step takes up the rewind that replaced the
        // generation.
        if (generation != g) return true;  // an error of a replaced generation is dropped
        if (!cancelled) failure = std::move(error);
        // A failed producer takes up no more updates, so a waiting one is rejected here; otherwise
        // its submitter would poll a queued receipt without end.
        if (pendingCommandUpdate) {
            const WorkerCommandUpdate& update = *pendingCommandUpdate;
            lastUpdate = AsyncCommandUpdateReceipt{update.id,          update.generation, update.fromFrame,
                                                   AsyncCommandUpdateState::rejected, std::nullopt,
                                                   "PCM preparation failed"};
            pendingCommandUpdate.reset();
            commandUpdateOutstanding = false;
            validUpdateID.reset();
        }
        scheduled = false;
        return false;
    }

    // Builds, prepares and (under the lock, after checking it is still wanted) commits one
    // update. Never fails production: every outcome becomes the receipt.
    void applyCommandUpdate(const WorkerCommandUpdate& update, std::int64_t m) {
        std::optional<PreparedPCMCommandUpdate> prepared;
        std::exception_ptr error;
        // Preparation leaves the commit for later, so an error here costs just this update and
        // rendering goes on with the commands already in force.
        try {
            std::vector<PCMPlaybackCommand> commands = update.build(mixer->planningState());
            const std::int64_t from = update.fromFrame.value_or(m);
            if (configuration.extent.isContinuous()) {
                prepared = mixer->prepareCommandUpdate(from, std::move(commands),
                                                       horizonFrom(mixer->snapshot().renderedFrames));
            } else {
                prepared = mixer->prepareCommandUpdate(from, std::move(commands));
            }
        } catch (...) {
            error = std::current_exception();
        }
        const std::int64_t r = mixer->snapshot().renderedFrames;
        AsyncCommandUpdateReceipt receipt{update.id, update.generation, update.fromFrame,
                                          AsyncCommandUpdateState::stale, std::nullopt, {}};
        // The error text is built before the lock is taken, to keep the locked part short.
        std::string detail = error ? commandUpdateDetail(error) : std::string();
        std::lock_guard lock(mutex);
        // A rewind changes the generation and an invalidation clears the id; either one makes the
        // prepared commands unwanted.
        const bool wanted = update.generation == generation && validUpdateID == update.id;
        // An error of an update that is no longer wanted is reported as cancelled or stale, not as
        // rejected, though the receipt keeps the error's text.
        if (error) {
            receipt.state = cancelled ? AsyncCommandUpdateState::cancelled
                                      : (wanted ? AsyncCommandUpdateState::rejected : AsyncCommandUpdateState::stale);
            receipt.fromFrame = update.fromFrame.value_or(m);
            receipt.preparedThroughFrame = m;
            receipt.detail = std::move(detail);
        } else if (cancelled) {
            receipt.state = AsyncCommandUpdateState::cancelled;
        } else if (wanted) {
            try {
                // Committed under the lock, so a rewind, cancel or invalidation comes either
                // before the test above or after the commit.
                mixer->commitCommandUpdate(*prepared);
                receipt.state = AsyncCommandUpdateState::applied;
                receipt.fromFrame = update.fromFrame.value_or(r);
                receipt.preparedThroughFrame = r;
            } catch (...) {
                receipt.state = AsyncCommandUpdateState::rejected;
                receipt.detail = commandUpdateDetail(std::current_exception());
            }
        }
        // Overwrites the receipt of this same update: no other could be accepted while it was
        // outstanding.
        lastUpdate = std::move(receipt);
        commandUpdateOutstanding = false;
        validUpdateID.reset();
    }

    // Accepts one update at a time and returns before it is built; the outcome appears in
    // `lastUpdate`. The tests run in a fixed order, so a cancelled source reports that first, then
    // an old generation, then busy.
    UUID enqueueCommandUpdate(std::optional<std::int64_t> fromFrame, std::uint64_t g, PCMCommandBuilder build) {
        std::lock_guard lock(mutex);
        if (cancelled) fail(AsyncPCMFailure::Case::cancelled);
        if (g != generation) fail(AsyncPCMFailure::Case::staleGeneration);
        if (commandUpdateOutstanding) throw AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::busy);
        // A start frame must lie inside a finite extent: with an end of 48000, frame 47999 is
        // accepted and 48000 is not. Once all frames are produced, there is nothing left to
        // change.
        if (failure || (finite() && produced == endFrame()) ||
            (fromFrame && (*fromFrame < 0 || (finite() && *fromFrame >= endFrame())))) {
            throw AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::unavailable);
        }
        const UUID id = UUID::random();
        lastUpdate = AsyncCommandUpdateReceipt{id, g, fromFrame, AsyncCommandUpdateState::queued, std::nullopt, {}};
        pendingCommandUpdate = WorkerCommandUpdate{id, g, fromFrame, std::move(build)};
        commandUpdateOutstanding = true;
        validUpdateID = id;
        requestRunLocked();
        return id;
    }
};

AsyncPCMBufferSource::AsyncPCMBufferSource(const Configuration& configuration, PCMMixerFactory makeMixer,
                                           std::shared_ptr<SerialExecutor> executor) {
    if (!validConfiguration(configuration)) fail(AsyncPCMFailure::Case::invalidConfiguration);
    if (!executor) executor = makeSerialQueueExecutor(std::string(queueLabel));
    core_ = std::make_shared<Core>(configuration, std::move(makeMixer), std::move(executor));
    // Production starts at once. The request is made here and not in Core's constructor because
    // shared_from_this needs the finished shared pointer.
    std::lock_guard lock(core_->mutex);
    core_->requestRunLocked();
}

AsyncPCMBufferSource::~AsyncPCMBufferSource() {
    // Declared outside the locked block, so if this is the last reference, the executor is
    // destroyed after the mutex is released.
    std::shared_ptr<SerialExecutor> executor;
    {
        std::lock_guard lock(core_->mutex);
        core_->cancelLocked();
        // Queued work holds the state, not the executor: no cycle through a stepped executor,
        // and the default queue is abandoned (never waited for) when it goes.
        executor = std::move(core_->executor);
    }
}

const PlaybackExtent& AsyncPCMBufferSource::extent() const { return core_->configuration.extent; }
std::optional<std::int64_t> AsyncPCMBufferSource::totalFrames() const { return core_->configuration.extent.endFrame(); }
std::int64_t AsyncPCMBufferSource::blockFrames() const { return core_->configuration.blockFrames; }
std::int64_t AsyncPCMBufferSource::capacity() const { return core_->configuration.capacity; }
std::int64_t AsyncPCMBufferSource::checkpointCapacity() const { return core_->checkpointCapacity; }
std::int64_t AsyncPCMBufferSource::eventBatchCapacity() const { return core_->configuration.eventBatchCapacity; }
bool AsyncPCMBufferSource::recoveryEnabled() const { return core_->configuration.recoveryEnabled; }
std::int64_t AsyncPCMBufferSource::sampleRate() const { return core_->configuration.sampleRate; }

AsyncPCMStatistics AsyncPCMBufferSource::statistics() const {
    const Core& c = *core_;
    std::lock_guard lock(c.mutex);
    AsyncPCMStatistics s;
    // The order sets the precedence: cancelled hides everything else, and a failure shows even
    // while good blocks are still queued.
    if (c.cancelled) {
        s.state = AsyncPCMState::cancelled;
    } else if (c.failure) {
        s.state = AsyncPCMState::failed;
    } else if (c.finite() && c.delivered == c.endFrame()) {
        s.state = AsyncPCMState::finished;
    } else {
        s.state = c.blocks.empty() ? AsyncPCMState::preparing : AsyncPCMState::buffered;
    }
    s.extent = c.configuration.extent;
    s.producedFrames = c.produced;
    s.deliveredFrames = c.delivered;
    s.queuedBlocks = static_cast<std::int64_t>(c.blocks.size());
    s.peakQueuedBlocks = c.peak;
    s.workerActive = c.scheduled;
    s.lastProducedSnapshot = c.lastSnapshot;
    s.generation = c.generation;
    s.confirmedFrame = c.confirmed;
    s.retainedCheckpoints = c.checkpointCount;
    s.peakCheckpoints = c.peakCheckpointCount;
    s.retainedCommands = c.retainedCommandCount;
    s.lastProducedCommandDiagnostics = c.lastCommands;
    s.lastProducedPlanningState = c.lastPlanningState;
    return s;
}

// Never waits: an empty result means the block is not ready and the caller should ask again. The
// requested size must equal the next block's, which may be shorter at the end of a finite extent.
std::optional<std::vector<StereoFrame>> AsyncPCMBufferSource::take(std::int64_t frameCount,
                                                                  std::optional<std::uint64_t> generation) {
    Core& c = *core_;
    std::lock_guard lock(c.mutex);
    if (c.cancelled) fail(AsyncPCMFailure::Case::cancelled);
    // With recovery enabled an absent generation is refused too, since an empty optional never
    // equals a number. Without recovery the argument is ignored.
    if (c.configuration.recoveryEnabled && generation != c.generation) fail(AsyncPCMFailure::Case::staleGeneration);
    const std::int64_t expected = c.configuration.extent.nextBlockFrameCount(c.delivered, c.configuration.blockFrames);
    if (frameCount <= 0 || frameCount != expected) fail(AsyncPCMFailure::Case::wrongBlockSize);
    // Blocks made before a failure are still handed out; the stored error is thrown once the queue
    // is empty.
    if (!c.blocks.empty()) {
        std::vector<StereoFrame> block = std::move(c.blocks.front());
        c.blocks.pop_front();
        c.delivered += static_cast<std::int64_t>(block.size());
        c.requestRunLocked();
        return block;
    }
    if (c.failure) std::rethrow_exception(c.failure);
    c.requestRunLocked();
    return std::nullopt;
}

void AsyncPCMBufferSource::confirm(std::int64_t renderedFrame, std::uint64_t generation) {
    Core& c = *core_;
    std::lock_guard lock(c.mutex);
    if (!c.configuration.recoveryEnabled) fail(AsyncPCMFailure::Case::recoveryDisabled);
    if (c.cancelled) fail(AsyncPCMFailure::Case::cancelled);
    if (generation != c.generation) fail(AsyncPCMFailure::Case::staleGeneration);
    // Confirmations may not go backwards or pass what was delivered. Repeating the last frame is
    // allowed.
    if (renderedFrame < c.observed || renderedFrame > c.delivered) fail(AsyncPCMFailure::Case::invalidConfirmation);
    c.observed = renderedFrame;
    const std::int64_t block = c.configuration.blockFrames;
    // Rounds down to a block boundary, because checkpoints exist there. With blocks of 1024
    // frames, 2500 confirms 2048. The end frame is taken as it is, since the last block may be
    // short and its checkpoint sits exactly there.
    const std::int64_t confirmed =
        c.finite() && renderedFrame == c.endFrame() ? renderedFrame : renderedFrame / block * block;
    // The worker only has new work (pruning, room for a checkpoint) once the confirmed frame
    // moves; the output confirms every few milliseconds, a block boundary passes far less often.
    if (confirmed == c.confirmed) return;
    c.confirmed = confirmed;
    c.requestRunLocked();
}

// Resets the shared state at once and leaves the mixer to the worker, so the new generation is
// valid for take before the worker has restored anything. Until then take returns nothing.
std::uint64_t AsyncPCMBufferSource::rewindToConfirmed(std::int64_t fadeInFrames, bool skipInterruptedChime,
                                                      PCMCommandBuilder rebuildCommands) {
    Core& c = *core_;
    std::lock_guard lock(c.mutex);
    if (!c.configuration.recoveryEnabled) fail(AsyncPCMFailure::Case::recoveryDisabled);
    if (c.cancelled) fail(AsyncPCMFailure::Case::cancelled);
    // Skipping a chime needs a builder for the new commands. A fade may last up to ten seconds,
    // 480000 frames at 48000, and a finite extent must have frames left after the confirmed one.
    if ((skipInterruptedChime && !rebuildCommands) || fadeInFrames < 0 ||
        fadeInFrames > c.configuration.sampleRate * 10 || (c.finite() && c.endFrame() <= c.confirmed)) {
        fail(AsyncPCMFailure::Case::invalidConfiguration);
    }
    ++c.generation;
    // Replaces a request the worker has not taken yet. Both name the same frame, as confirmations
    // need delivered blocks.
    c.pendingRewind = Core::Rewind{c.confirmed, fadeInFrames, skipInterruptedChime, std::move(rebuildCommands)};
    // Updates were planned against the old timeline, so a waiting one ends here and one in
    // preparation loses its right to commit.
    c.invalidateCommandUpdateLocked(AsyncCommandUpdateState::stale);
    c.blocks.clear();
    c.produced = c.confirmed;
    c.delivered = c.confirmed;
    c.observed = c.confirmed;
    c.eventFeed.restart(c.generation, c.confirmed);
    // Lets a failed producer start again; with the error kept, the worker would park instead of
    // rendering.
    c.failure = nullptr;
    c.lastSnapshot.reset();
    c.lastCommands.reset();
    c.lastPlanningState.reset();
    c.requestRunLocked();
    return c.generation;
}

void AsyncPCMBufferSource::cancel() {
    std::lock_guard lock(core_->mutex);
    core_->cancelLocked();
}

UUID AsyncPCMBufferSource::replaceFutureCommands(std::int64_t fromFrame, std::uint64_t generation,
                                                 std::function<std::vector<PCMPlaybackCommand>()> build) {
    // Fits a builder that ignores the planning state into the common path. The start frame is the
    // caller's, unlike in reconcileUnpreparedCommands.
    return core_->enqueueCommandUpdate(fromFrame, generation,
                                       [build = std::move(build)](const PCMPlanningState&) { return build(); });
}

UUID AsyncPCMBufferSource::reconcileUnpreparedCommands(std::uint64_t generation, PCMCommandBuilder build) {
    // The start frame is left open because the worker may still be rendering; it is settled as the
    // mixer's rendered frame when the update is taken up.
    return core_->enqueueCommandUpdate(std::nullopt, generation, std::move(build));
}

void AsyncPCMBufferSource::invalidatePendingCommandUpdate() {
    std::lock_guard lock(core_->mutex);
    // A waiting update is dropped at once. One the worker already holds is marked stale but blocks
    // new submissions until its step is over.
    core_->invalidateCommandUpdateLocked(AsyncCommandUpdateState::stale);
}

std::optional<AsyncCommandUpdateReceipt> AsyncPCMBufferSource::lastCommandUpdate() const {
    std::lock_guard lock(core_->mutex);
    return core_->lastUpdate;
}

PCMEventFeedSnapshot AsyncPCMBufferSource::eventFeedStatistics() const {
    std::lock_guard lock(core_->mutex);
    return core_->eventFeed.snapshot();
}

PCMEventFeedDrain AsyncPCMBufferSource::drainRenderEvents(std::uint64_t generation) {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled) fail(AsyncPCMFailure::Case::cancelled);
    // A rewind restarts the feed, so a reader with the old generation must not take events of the
    // new timeline for its own.
    if (generation != core_->generation) fail(AsyncPCMFailure::Case::staleGeneration);
    return core_->eventFeed.drain();
}

}  // namespace sorvanti

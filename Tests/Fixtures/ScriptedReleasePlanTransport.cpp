/*
 * Stands in for a release plan transport by holding a snapshot, a receipt and a record of
 * submissions under one mutex. Tests set the snapshot, queue actions and refusals, then let the
 * code under test submit; an accepted submission is recorded and leaves a `queued` receipt. The
 * test then settles that receipt directly or by running the recorded build. Methods ending in
 * `Locked` expect the caller to hold the mutex, and foreign code runs outside it, except for the
 * callback of `editStatistics`.
 */
#include "Fixtures/ScriptedReleasePlanTransport.h"

#include <future>
#include <stdexcept>
#include <utility>

namespace sorvanti::fixtures {
namespace {

AsyncPCMStatistics bufferingAtStart(const PlaybackExtent& extent) {
    AsyncPCMStatistics statistics;
    statistics.state = AsyncPCMState::buffered;
    statistics.extent = extent;
    return statistics;
}

// A receipt in another state has already ended, and neither invalidation nor cancellation may
// rewrite it.
bool outstanding(const std::optional<AsyncCommandUpdateReceipt>& receipt) {
    return receipt && (receipt->state == AsyncCommandUpdateState::queued ||
                       receipt->state == AsyncCommandUpdateState::preparing);
}

}  // namespace

std::vector<std::string> ScriptedReleasePlanTransport::BuildOutcome::ids() const {
    std::vector<std::string> ids;
    for (const PCMPlaybackCommand& command : commands) ids.push_back(command.id);
    return ids;
}

ScriptedReleasePlanTransport::ScriptedReleasePlanTransport(PlaybackExtent extent)
    : extent_(extent),
      snapshot_{.output = HotelReleasePlanOutput::standalonePCM(),
                .generation = 0,
                .source = bufferingAtStart(extent)} {}

// Replaces everything at once, including the generation; the statistics inside are not brought
// into line with it.
void ScriptedReleasePlanTransport::setSnapshot(HotelReleasePlanTransportSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

void ScriptedReleasePlanTransport::setOutput(HotelReleasePlanOutput output) {
    std::lock_guard lock(mutex_);
    snapshot_.output = std::move(output);
}

void ScriptedReleasePlanTransport::setGeneration(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    snapshot_.generation = generation;
    if (snapshot_.source) snapshot_.source->generation = generation;
}

// Call with the mutex held, and use the reference only while it is held. Statistics made here take
// over the snapshot's generation, so calling setGeneration(3) and then setFrames on a snapshot
// without statistics yields generation 3 in both places.
AsyncPCMStatistics& ScriptedReleasePlanTransport::statisticsLocked() {
    if (!snapshot_.source) {
        snapshot_.source = bufferingAtStart(extent_);
        snapshot_.source->generation = snapshot_.generation;
    }
    return *snapshot_.source;
}

void ScriptedReleasePlanTransport::setFrames(std::int64_t produced, std::int64_t delivered) {
    std::lock_guard lock(mutex_);
    AsyncPCMStatistics& statistics = statisticsLocked();
    statistics.producedFrames = produced;
    statistics.deliveredFrames = delivered;
}

void ScriptedReleasePlanTransport::setStatistics(std::optional<AsyncPCMStatistics> statistics) {
    std::lock_guard lock(mutex_);
    snapshot_.source = std::move(statistics);
}

// `edit` runs under the lock, so it must not call this object again: the mutex is not recursive.
void ScriptedReleasePlanTransport::editStatistics(const std::function<void(AsyncPCMStatistics&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(statisticsLocked());
}

void ScriptedReleasePlanTransport::refuseNextSubmission(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(error));
}

void ScriptedReleasePlanTransport::whenNextSubmitted(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    submissionActions_.push_back(std::move(action));
}

// Returns a copy, so later submissions do not disturb what the test is looking at.
std::vector<ScriptedReleasePlanTransport::Submission> ScriptedReleasePlanTransport::submissions() const {
    std::lock_guard lock(mutex_);
    return submissions_;
}

std::size_t ScriptedReleasePlanTransport::submissionCount() const {
    std::lock_guard lock(mutex_);
    return submissions_.size();
}

std::size_t ScriptedReleasePlanTransport::invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
}

std::size_t ScriptedReleasePlanTransport::cancellations() const {
    std::lock_guard lock(mutex_);
    return cancellations_;
}

void ScriptedReleasePlanTransport::setLastCommandUpdate(std::optional<AsyncCommandUpdateReceipt> receipt) {
    std::lock_guard lock(mutex_);
    receipt_ = std::move(receipt);
}

// Call with the mutex held: the reference points into the vector, and a later submission may move
// its elements.
const ScriptedReleasePlanTransport::Submission& ScriptedReleasePlanTransport::lastLocked() const {
    if (submissions_.empty()) throw std::logic_error("no submission was accepted");
    return submissions_.back();
}

// Overwrites whatever receipt is there, even one that has already ended. Refused submissions were
// never recorded, so "last" means the last accepted one; without one this throws and the receipt
// stays as it was.
void ScriptedReleasePlanTransport::finishLast(AsyncCommandUpdateState state, std::optional<std::int64_t> fromFrame,
                                              std::optional<std::int64_t> preparedThroughFrame, std::string detail) {
    std::lock_guard lock(mutex_);
    const Submission& last = lastLocked();
    receipt_ = AsyncCommandUpdateReceipt{.id = last.id,
                                         .generation = last.generation,
                                         .fromFrame = fromFrame,
                                         .state = state,
                                         .preparedThroughFrame = preparedThroughFrame,
                                         .detail = std::move(detail)};
}

void ScriptedReleasePlanTransport::applyLast(std::int64_t frame) {
    finishLast(AsyncCommandUpdateState::applied, frame, frame);
}

void ScriptedReleasePlanTransport::rejectLast(std::string detail, std::optional<std::int64_t> fromFrame) {
    finishLast(AsyncCommandUpdateState::rejected, fromFrame, fromFrame, std::move(detail));
}

// An index past the end throws std::out_of_range. An exception from the build itself does not
// escape but comes back in the outcome.
ScriptedReleasePlanTransport::BuildOutcome ScriptedReleasePlanTransport::run(std::size_t index,
                                                                             const PCMPlanningState& state) const {
    PCMCommandBuilder build;
    {
        // Only the copying of the build is locked, so a running build may call this transport
        // without deadlock.
        std::lock_guard lock(mutex_);
        build = submissions_.at(index).build;
    }
    // The producer calls builds on its own queue: so does this, on a thread of its own.
    return std::async(std::launch::async, [build = std::move(build), state] {
               BuildOutcome outcome;
               try {
                   outcome.commands = build(state);
               } catch (...) {
                   // Keeps the original exception, so a test can rethrow it and check its type as
                   // well as the detail text.
                   outcome.error = std::current_exception();
                   outcome.detail = commandUpdateDetail(outcome.error);
               }
               return outcome;
           })
        .get();
}

// A build that succeeds at frame 4800 leaves an `applied` receipt from 4800, prepared through
// 4800. The lock is released between counting, running and finishing, so nothing else may submit
// meanwhile: the receipt goes to whichever submission is last at the end.
ScriptedReleasePlanTransport::BuildOutcome ScriptedReleasePlanTransport::runLast(const PCMPlanningState& state) {
    const std::size_t count = submissionCount();
    if (count == 0) throw std::logic_error("no submission was accepted");
    BuildOutcome outcome = run(count - 1, state);
    if (outcome.succeeded()) {
        applyLast(state.frame);
    } else {
        rejectLast(outcome.detail, state.frame);
    }
    return outcome;
}

HotelReleasePlanTransportSnapshot ScriptedReleasePlanTransport::releasePlanSnapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::optional<AsyncCommandUpdateReceipt> ScriptedReleasePlanTransport::lastCommandUpdate() const {
    std::lock_guard lock(mutex_);
    return receipt_;
}

// Each call uses up at most one action and one refusal, in that order. With two refusals queued,
// the first two calls throw and the third is accepted. A refused call leaves the recorded
// submissions and the receipt untouched.
UUID ScriptedReleasePlanTransport::submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                                                     PCMCommandBuilder build) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        // The action is taken out under the lock but run after its release, because it will
        // typically call the setters, which lock the same mutex.
        if (!submissionActions_.empty()) {
            action = std::move(submissionActions_.front());
            submissionActions_.pop_front();
        }
    }
    if (action) action();
    // Locked again only after the action, so a refusal the action queues already applies to this
    // submission.
    std::lock_guard lock(mutex_);
    if (!refusals_.empty()) {
        std::exception_ptr refusal = refusals_.front();
        refusals_.pop_front();
        std::rethrow_exception(refusal);
    }
    // `generation` and `outputEpoch` are recorded without comparing them with the snapshot, so a
    // test can inspect even outdated values.
    const UUID id = UUID::random();
    submissions_.push_back(
        Submission{.id = id, .generation = generation, .outputEpoch = outputEpoch, .build = std::move(build)});
    receipt_ = AsyncCommandUpdateReceipt{.id = id,
                                         .generation = generation,
                                         .fromFrame = std::nullopt,
                                         .state = AsyncCommandUpdateState::queued,
                                         .preparedThroughFrame = std::nullopt,
                                         .detail = {}};
    return id;
}

// Call with the mutex held. The id, generation and fromFrame stay, so the ended receipt still
// names its submission.
void ScriptedReleasePlanTransport::endOutstandingLocked(AsyncCommandUpdateState state) {
    if (!outstanding(receipt_)) return;
    receipt_->state = state;
    receipt_->preparedThroughFrame.reset();
    receipt_->detail.clear();
}

// The call is counted even when no update is outstanding. Recorded submissions remain, so their
// builds can still be run afterwards.
void ScriptedReleasePlanTransport::invalidatePendingCommandUpdate() {
    std::lock_guard lock(mutex_);
    ++invalidations_;
    endOutstandingLocked(AsyncCommandUpdateState::stale);
}

// Queued actions and refusals survive, and a later submission is still accepted unless a refusal
// is waiting.
void ScriptedReleasePlanTransport::cancel() {
    std::lock_guard lock(mutex_);
    ++cancellations_;
    endOutstandingLocked(AsyncCommandUpdateState::cancelled);
    snapshot_.output = HotelReleasePlanOutput::cancelled();
    if (snapshot_.source) snapshot_.source->state = AsyncPCMState::cancelled;
}

// Each lane's playlist is followed by its content here, whereas the state lists both playlists
// first. The state is never in a transition; a test that needs one sets the flag on the result.
PCMPlanningState planningStateAt(std::int64_t frame, std::optional<std::string> playlistA,
                                 std::optional<PCMPlaylistContentID> contentA, std::optional<std::string> playlistB,
                                 std::optional<PCMPlaylistContentID> contentB) {
    return PCMPlanningState{.frame = frame,
                            .playlistA = std::move(playlistA),
                            .playlistB = std::move(playlistB),
                            .playlistContentA = std::move(contentA),
                            .playlistContentB = std::move(contentB),
                            .transitionInProgress = false};
}

}  // namespace sorvanti::fixtures

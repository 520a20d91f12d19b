// Command plans, updates, checkpoints, history compaction and recovery of PCMPlaybackMixer.
#include <algorithm>

#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti {

namespace {

// Marked noreturn, so control never continues past a failed check.
[[noreturn]] void fail(PCMCommandError::Case c) { throw PCMCommandError(c); }

bool inChime(PlaybackPhase phase) { return phase == PlaybackPhase::fadingForChime || phase == PlaybackPhase::chime; }

// Number of leading commands (ordered by frame) whose frame lies before `frame`.
std::int64_t countBefore(const std::vector<PCMPlaybackCommand>& commands, std::int64_t frame) {
    // The binary search relies on ascending frames. Commands exactly at `frame` are not counted:
    // frames 0, 100, 100, 200 with frame 100 give 1.
    const auto it = std::partition_point(commands.begin(), commands.end(),
                                         [frame](const PCMPlaybackCommand& c) { return c.frame < frame; });
    return static_cast<std::int64_t>(it - commands.begin());
}

}  // namespace

// The first plan is accepted only on a stopped mixer that has rendered nothing. The revision goes
// from 0 to 1, so a second call fails; later changes go through prepareCommandUpdate and
// commitCommandUpdate.
void PCMPlaybackMixer::installCommands(std::vector<PCMPlaybackCommand> commands) {
    if (state_.renderedFrames != 0 || state_.phase != PlaybackPhase::stopped || commandRevision_ != 0) {
        fail(PCMCommandError::Case::alreadyStarted);
    }
    // The plan is built before any member is assigned, so a rejected list leaves the mixer as it
    // was.
    PCMCommandPlan plan(std::move(commands), sampleRate_, route_);
    commands_ = plan.shared();
    commandRevision_ = 1;
}

// Builds a candidate list without touching the mixer: the current commands before `fromFrame`,
// followed by the replacements. Nothing takes effect until commitCommandUpdate accepts the result.
PreparedPCMCommandUpdate PCMPlaybackMixer::prepareCommandUpdate(
    std::int64_t fromFrame, std::vector<PCMPlaybackCommand> replacingWith,
    const std::optional<PlaybackPlanningHorizon>& horizon) const {
    using Case = PCMCommandError::Case;
    if (commandRevision_ != 1 || state_.phase == PlaybackPhase::stopped) fail(Case::livePlanNotInstalled);
    // Frames below renderedFrames have already been produced. Editing exactly at renderedFrames is
    // still allowed.
    if (fromFrame < state_.renderedFrames) fail(Case::preparedAudioWouldChange);
    std::int64_t upper = dayFrames();
    if (horizon) {
        // A horizon counts only for the position it was made for; if rendering has moved on since,
        // its first unprepared frame no longer matches.
        if (horizon->sampleRate != sampleRate_ || horizon->firstUnpreparedFrame != state_.renderedFrames ||
            horizon->throughFrame < fromFrame) {
            fail(Case::invalidPlan);
        }
        upper = horizon->throughFrame;
    } else if (fromFrame > upper) {
        fail(Case::invalidPlan);
    }
    for (const PCMPlaybackCommand& command : replacingWith) {
        if (command.frame < fromFrame) fail(Case::invalidPlan);
    }
    // Commands at `fromFrame` itself are replaced, not kept: with frames 0, 100 and 200 and
    // fromFrame 100, only the command at 0 survives.
    const std::int64_t kept = countBefore(*commands_, fromFrame);
    std::vector<PCMPlaybackCommand> combined(commands_->begin(), commands_->begin() + kept);
    combined.insert(combined.end(), std::make_move_iterator(replacingWith.begin()),
                    std::make_move_iterator(replacingWith.end()));
    return preparedUpdate(std::move(combined), upper);
}

PreparedPCMCommandUpdate PCMPlaybackMixer::preparedUpdate(std::vector<PCMPlaybackCommand> combined,
                                                          std::int64_t upper) const {
    PCMCommandPlan plan(std::move(combined), sampleRate_, route_, upper);
    PreparedPCMCommandUpdate update;
    update.owner = checkpointOwner_;
    // The edit revision and the rendered frame tie the update to this moment. Another commit, a
    // compaction or further rendering makes commitCommandUpdate refuse it as stale.
    update.expectedRevision = editRevision_;
    update.newRevision = UUID::random();
    update.expectedFrame = state_.renderedFrames;
    update.commands = plan.shared();
    return update;
}

void PCMPlaybackMixer::commitCommandUpdate(const PreparedPCMCommandUpdate& update) {
    if (update.owner != checkpointOwner_ || update.expectedRevision != editRevision_ ||
        update.expectedFrame != state_.renderedFrames || state_.phase == PlaybackPhase::stopped ||
        !update.commands) {
        fail(PCMCommandError::Case::staleUpdate);
    }
    // Drawn first: a failing generator must leave the mixer unchanged.
    const UUID epoch = update.skipsInterruptedChime ? UUID::random() : historyEpoch_;
    commands_ = update.commands;
    editRevision_ = update.newRevision;
    // An ordinary update changes only commands at or after the current frame, so the consumed ones
    // keep their indexes and the cursor and playback state stay valid.
    if (!update.skipsInterruptedChime) return;
    // From here on the chime is abandoned: its clip, cursor and ramps are cleared and both lanes
    // rest at gain 1, so that rendering continues as plain background.
    state_.chime = nullptr;
    state_.chimeCommandID.reset();
    state_.chimeCursor = 0;
    state_.resumeFadeIn = 0;
    state_.chimeRamp = GainRamp{};
    state_.a.ramp = GainRamp::resting(1);
    state_.b.ramp = GainRamp::resting(1);
    state_.phase = PlaybackPhase::background;
    lastRenderEvents_.reset();
    // The dropped chime command sat below the cursor, so each later index moved down by one. With
    // the cursor at 5 and index 3 removed, the next command is now at 4; leaving the cursor at 5
    // would skip it.
    if (update.removedConsumedIndex) --state_.commandCursor.next;
    // The new epoch makes validate refuse checkpoints taken before the skip, whose cursors and
    // chime state belong to the old list.
    historyEpoch_ = epoch;
    commandHistoryFloor_ = state_.renderedFrames;
}

PCMPlaybackCheckpoint PCMPlaybackMixer::checkpoint() const {
    PCMPlaybackCheckpoint c;
    c.owner_ = checkpointOwner_;
    c.commandRevision_ = commandRevision_;
    c.historyEpoch_ = historyEpoch_;
    // Shares the immutable command list instead of copying it, so a checkpoint keeps its list even
    // after commands_ is replaced.
    c.commands_ = commands_;
    c.state_ = state_;
    return c;
}

// A checkpoint stays usable after future commands were replaced; only the commands it had already
// consumed must still be the same.
void PCMPlaybackMixer::validate(const PCMPlaybackCheckpoint& c) const {
    const auto invalid = [] { throw PCMPlaybackError(PCMPlaybackError::Case::invalidCheckpoint); };
    if (c.owner_ != checkpointOwner_ || c.commandRevision_ != commandRevision_ || c.historyEpoch_ != historyEpoch_) {
        invalid();
    }
    if (c.state_.renderedFrames < commandHistoryFloor_) invalid();
    // Counted in the current list, not the checkpoint's. If playback went back from 500 to 200 and
    // a command was added at 300, a checkpoint at 500 now finds one more consumed command than its
    // cursor says and is refused.
    const std::int64_t consumed = countBefore(*commands_, c.state_.renderedFrames);
    if (consumed != c.state_.commandCursor.next) invalid();
    // The bound keeps the loop inside the checkpoint's own list as well as the current one.
    const std::int64_t shared = std::min<std::int64_t>(consumed, static_cast<std::int64_t>(c.commands_->size()));
    for (std::int64_t i = 0; i < shared; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // Equal counts are not enough, since a consumed command may have been swapped for another.
        if ((*commands_)[index].identity != (*c.commands_)[index].identity) invalid();
    }
}

// Moves the playback state back but leaves commands_ alone, so playback goes on with the current
// plan. The last render events are cleared because they describe a block from before the jump.
void PCMPlaybackMixer::restore(const PCMPlaybackCheckpoint& checkpoint) {
    validate(checkpoint);
    state_ = checkpoint.state_;
    lastRenderEvents_.reset();
}

// Drops finished commands before the boundary and returns the given checkpoints rewritten to
// match. Once the epoch changes, checkpoints not passed in no longer validate.
std::vector<PCMPlaybackCheckpoint> PCMPlaybackMixer::compactCommandHistory(
    std::int64_t beforeFrame, std::vector<PCMPlaybackCheckpoint> preserving) {
    using Case = PCMCommandError::Case;
    const std::int64_t f = beforeFrame;
    if (f < commandHistoryFloor_ || f > state_.renderedFrames || preserving.size() > 128) {
        fail(Case::invalidHistoryBoundary);
    }
    for (const PCMPlaybackCheckpoint& c : preserving) {
        if (c.renderedFrames() < f || c.renderedFrames() > state_.renderedFrames) fail(Case::invalidHistoryBoundary);
    }
    // All checkpoints are validated before the first change, so one bad entry rejects the whole
    // call with nothing altered.
    for (const PCMPlaybackCheckpoint& c : preserving) validate(c);
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < state_.commandCursor.next; ++i) {
        const PCMPlaybackCommand& command = (*commands_)[static_cast<std::size_t>(i)];
        // Only an unbroken prefix can go, because cursors are shifted by a single count. With f =
        // 1000 and commands blocking until 200, 1200 and 600 in that order, k is 1: the second
        // stops the scan although the third has ended.
        if (command.frame >= f || command.blockingEndFrame() > f) break;
        ++k;
    }
    // With neither the floor nor the list changing, the epoch is kept and other checkpoints remain
    // valid.
    if (f == commandHistoryFloor_ && k == 0) return preserving;
    const UUID epoch = UUID::random();
    const UUID revision = UUID::random();
    // Nothing to drop: the immutable list is shared rather than copied (a producer without
    // recovery moves the floor on every block).
    const PCMCommandList remaining =
        k == 0 ? commands_
               : std::make_shared<const std::vector<PCMPlaybackCommand>>(commands_->begin() + k, commands_->end());
    for (PCMPlaybackCheckpoint& c : preserving) {
        // Each preserved checkpoint lies at or after f, so it has consumed all k dropped commands;
        // a cursor of 7 with k = 3 becomes 4.
        c.state_.commandCursor.next -= k;
        c.historyEpoch_ = epoch;
        c.commands_ = remaining;
    }
    commands_ = remaining;
    state_.commandCursor.next -= k;
    historyEpoch_ = epoch;
    commandHistoryFloor_ = f;
    // Updates prepared earlier still contain the dropped commands, so a new revision makes them
    // stale.
    editRevision_ = revision;
    return preserving;
}

PCMPlanningState PCMPlaybackMixer::recoveryPlanningState(bool skippingInterruptedChime) const {
    PCMPlanningState s = planningState();
    if (skippingInterruptedChime && inChime(state_.phase)) {
        // With the chime about to be skipped, only a clip still pending on a lane counts as a
        // transition in progress.
        s.transitionInProgress = state_.a.pendingClip != nullptr || state_.b.pendingClip != nullptr;
    }
    return s;
}

PreparedPCMCommandUpdate PCMPlaybackMixer::prepareChimeSkippingRecovery(
    std::vector<PCMPlaybackCommand> replacingWith, const std::optional<PlaybackPlanningHorizon>& horizon) const {
    // Outside a chime there is nothing to skip, and an ordinary update from the current frame does
    // the job.
    if (!inChime(state_.phase)) return prepareCommandUpdate(state_.renderedFrames, std::move(replacingWith), horizon);
    using Case = PCMCommandError::Case;
    const std::int64_t now = state_.renderedFrames;
    if (commandRevision_ != 1) fail(Case::invalidPlan);
    for (const PCMPlaybackCommand& command : replacingWith) {
        if (command.frame < now) fail(Case::invalidPlan);
    }
    std::int64_t upper = dayFrames();
    if (horizon) {
        if (horizon->sampleRate != sampleRate_ || horizon->firstUnpreparedFrame != now) fail(Case::invalidPlan);
        upper = horizon->throughFrame;
    }
    std::optional<std::int64_t> removed;
    // The playing chime's command was already consumed, so the search stops at the cursor. Without
    // a command id nothing is removed; an id that cannot be found fails the call.
    if (state_.chimeCommandID) {
        for (std::int64_t i = 0; i < state_.commandCursor.next; ++i) {
            if ((*commands_)[static_cast<std::size_t>(i)].id == *state_.chimeCommandID) {
                removed = i;
                break;
            }
        }
        if (!removed) fail(Case::invalidPlan);
    }
    const std::int64_t kept = countBefore(*commands_, now);
    std::vector<PCMPlaybackCommand> combined;
    combined.reserve(static_cast<std::size_t>(kept) + replacingWith.size());
    for (std::int64_t i = 0; i < kept; ++i) {
        if (removed && i == *removed) continue;
        combined.push_back((*commands_)[static_cast<std::size_t>(i)]);
    }
    combined.insert(combined.end(), std::make_move_iterator(replacingWith.begin()),
                    std::make_move_iterator(replacingWith.end()));
    PreparedPCMCommandUpdate update = preparedUpdate(std::move(combined), upper);
    update.skipsInterruptedChime = true;
    // Commit needs to know that an index was removed in order to step the cursor back.
    update.removedConsumedIndex = removed;
    return update;
}

}  // namespace sorvanti

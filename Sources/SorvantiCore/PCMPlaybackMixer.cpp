/*
 * Mixes two background lanes and a chime into output frames through a small phase machine. The
 * playing operations check their arguments, aim gain ramps and set a phase; later phase changes
 * happen during rendering, when ramps come to rest or a chime runs out. `render` cuts a block at
 * the frames where commands fall due, runs each through `execute`, and has `renderBlock` produce
 * the frames between them. Everything a rollback must bring back lives in `state_`, so undoing a
 * failed render or command is one assignment. A new mixer is stopped and gives silence until
 * `start`.
 */
#include "SorvantiCore/PCMPlaybackMixer.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

[[noreturn]] void fail(PCMPlaybackError::Case c) { throw PCMPlaybackError(c); }

bool validGain(double g, double ceiling) { return std::isfinite(g) && g >= 0 && g <= ceiling; }

// The comparison includes full scale, so 1.0 and -1.0 pass; NaN and infinities do not.
bool validSample(float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; }

// The phases in which lanes are read and their ramps step. In the others the lane cursors stand
// still, which is why the background resumes after a chime where it left off.
bool rendersLanes(PlaybackPhase phase) {
    return phase == PlaybackPhase::background || phase == PlaybackPhase::fadingForChime ||
           phase == PlaybackPhase::stoppingBackground;
}

}  // namespace

PCMPlaybackMixer::PCMPlaybackMixer(PCMFrameSourceHandle a, PCMFrameSourceHandle b, PlaybackRoute route,
                                   double gainA, double gainB, double masterGain)
    : route_(route) {
    initialize(std::move(a), std::move(b), gainA, gainB, masterGain);
}

PCMPlaybackMixer::PCMPlaybackMixer(const PCMPlaylist& playlistA, const std::optional<PCMPlaylist>& playlistB,
                                   PlaybackRoute route, double gainA, double gainB, double masterGain)
    : route_(route) {
    // A missing second playlist is an error only when the route plays lane B; under `stereoA` it
    // is never looked at.
    if (usesLaneB()) {
        if (!playlistB) throw PCMPlaylistError(PCMPlaylistError::Case::invalidConfiguration);
        if (playlistB->sampleRate() != playlistA.sampleRate()) fail(PCMPlaybackError::Case::sampleRateMismatch);
    }
    PlaylistLaneState stateA(playlistA);
    PCMFrameSourceHandle firstA = stateA.initial(0);
    std::optional<PlaylistLaneState> stateB;
    PCMFrameSourceHandle firstB;
    if (usesLaneB()) {
        stateB.emplace(*playlistB);
        firstB = stateB->initial(0);
    }
    initialize(std::move(firstA), std::move(firstB), gainA, gainB, masterGain);
    // The playlists are attached last because `initialize` replaces both lanes with fresh ones,
    // which would drop a playlist set earlier.
    state_.a.playlist = std::move(stateA);
    if (stateB) state_.b.playlist = std::move(stateB);
}

void PCMPlaybackMixer::initialize(PCMFrameSourceHandle a, PCMFrameSourceHandle b, double gainA, double gainB,
                                  double masterGain) {
    using Case = PCMPlaybackError::Case;
    if (!a || a->id().empty() || a->frameCount() < 1 || a->sampleRate() < minimumPCMSampleRate ||
        a->sampleRate() > maximumPCMSampleRate) {
        fail(Case::invalidClip);
    }
    // Lane B needs no range check of its own: its rate must equal lane A's, which has just been
    // checked.
    if (usesLaneB()) {
        if (!b || b->id().empty() || b->frameCount() < 1) fail(Case::invalidClip);
        if (b->sampleRate() != a->sampleRate()) fail(Case::sampleRateMismatch);
    }
    // The master ceiling leaves room for `mix`: two full-scale lanes at gain 1 sum to 2.0, and 2.0
    // * 0.5 is 1.0.
    if (!validGain(gainA, 1) || !validGain(masterGain, 0.5) || (usesLaneB() && !validGain(gainB, 1))) {
        fail(Case::invalidGain);
    }
    sampleRate_ = a->sampleRate();
    masterGain_ = static_cast<float>(masterGain);
    if (!usesLaneB()) {
        // One silent frame stands in for the unused lane so that its `clip` is never null;
        // `snapshot` reads the id of both clips whatever the route.
        b = PCMClip::make("unused-b", sampleRate_, {StereoFrame::silence()});
        gainB = 0;
    }
    state_.a = PCMLane(std::move(a), gainA);
    state_.b = PCMLane(std::move(b), gainB);
    checkpointOwner_ = UUID::random();
    editRevision_ = UUID::random();
    historyEpoch_ = UUID::random();
    // An empty list rather than a null one, since the render path and the accessors dereference
    // `commands_` without a check.
    commands_ = std::make_shared<const std::vector<PCMPlaybackCommand>>();
}

// Accepts 0 to 60 seconds inclusive, counted in frames: at 48000 Hz the longest fade is 2880000
// frames. Zero means no fade.
void PCMPlaybackMixer::checkFade(std::int64_t frames) const {
    if (frames < 0 || frames > sampleRate_ * 60) fail(PCMPlaybackError::Case::invalidDuration);
}

// Works only from `stopped`. After a stop the lanes keep their cursors, so a restart goes on from
// the old position rather than from the beginning of the clip.
void PCMPlaybackMixer::start(std::int64_t fadeInFrames) {
    checkFade(fadeInFrames);
    if (state_.phase != PlaybackPhase::stopped) fail(PCMPlaybackError::Case::transitionBusy);
    state_.a.ramp.aim(1, fadeInFrames);
    // Under `stereoA` lane B is never stepped, so a ramp aimed here with a length does not run
    // down. Code that waits for ramps must therefore leave lane B out on that route.
    state_.b.ramp.aim(1, fadeInFrames);
    state_.phase = PlaybackPhase::background;
}

void PCMPlaybackMixer::switchClip(PCMFrameSourceHandle clip, PlaybackSource source, std::int64_t fadeOutFrames,
                                  std::int64_t fadeInFrames) {
    using Case = PCMPlaybackError::Case;
    if (source == PlaybackSource::b && !usesLaneB()) fail(Case::inactiveSource);
    checkFade(fadeOutFrames);
    checkFade(fadeInFrames);
    if (!clip || clip->id().empty() || clip->frameCount() < 1) fail(Case::invalidClip);
    if (clip->sampleRate() != sampleRate_) fail(Case::sampleRateMismatch);
    PCMLane& target = lane(source);
    // A lane holds one waiting switch at a time. The phase stays `background` during a switch, so
    // the other lane may still begin its own.
    if (state_.phase != PlaybackPhase::background || target.pendingClip) fail(Case::transitionBusy);
    // All checks are done by now, so a refused switch leaves the lane untouched. The old clip
    // keeps sounding under the falling ramp until `PCMLane::next` swaps in the new one.
    target.pendingClip = std::move(clip);
    target.switchFadeIn = fadeInFrames;
    target.ramp.aim(0, fadeOutFrames);
}

void PCMPlaybackMixer::switchPlaylist(const PCMPlaylist& playlist, PlaybackSource source,
                                      std::int64_t fadeOutFrames, std::int64_t fadeInFrames) {
    using Case = PCMPlaybackError::Case;
    if (source == PlaybackSource::b && !usesLaneB()) fail(Case::inactiveSource);
    checkFade(fadeOutFrames);
    checkFade(fadeInFrames);
    if (playlist.sampleRate() != sampleRate_) fail(Case::sampleRateMismatch);
    // These checks repeat those in `switchClip` so that a switch bound to be refused does not open
    // the playlist's first track.
    if (state_.phase != PlaybackPhase::background || lane(source).pendingClip) fail(Case::transitionBusy);
    PlaylistLaneState incoming(playlist);
    PCMFrameSourceHandle first = incoming.initial(state_.renderedFrames);
    switchClip(std::move(first), source, fadeOutFrames, fadeInFrames);
    // Set only once `switchClip` has accepted the first track. `PCMLane::next` later installs clip
    // and playlist together, so the two must belong to the same switch.
    lane(source).pendingPlaylist = std::move(incoming);
}

void PCMPlaybackMixer::playChime(PCMFrameSourceHandle chime, std::int64_t fadeOutFrames,
                                 std::int64_t resumeFadeInFrames) {
    using Case = PCMPlaybackError::Case;
    checkFade(fadeOutFrames);
    checkFade(resumeFadeInFrames);
    if (!chime || chime->id().empty() || chime->frameCount() < 1) fail(Case::invalidClip);
    if (chime->sampleRate() != sampleRate_) fail(Case::sampleRateMismatch);
    if (state_.phase == PlaybackPhase::stopped) fail(Case::notPlaying);
    if (state_.phase != PlaybackPhase::background) fail(Case::transitionBusy);
    // A waiting switch uses the same ramp as the chime's fade-out. When it ran out, the lane would
    // swap clips and aim back at 1, and the background would rise again instead of resting for the
    // chime.
    if (state_.a.pendingClip || state_.b.pendingClip) fail(Case::transitionBusy);
    state_.chime = std::move(chime);
    // A chime played directly has no command id; `execute` fills it in after this call returns.
    state_.chimeCommandID.reset();
    state_.chimeCursor = 0;
    state_.resumeFadeIn = resumeFadeInFrames;
    // The chime enters at full gain; its ramp moves only if `stop` is called while it sounds.
    state_.chimeRamp = GainRamp::resting(1);
    state_.a.ramp.aim(0, fadeOutFrames);
    state_.b.ramp.aim(0, fadeOutFrames);
    state_.phase = PlaybackPhase::fadingForChime;
}

void PCMPlaybackMixer::stop(std::int64_t fadeOutFrames) {
    checkFade(fadeOutFrames);
    if (state_.phase == PlaybackPhase::stopped) return;
    // Waiting switches are dropped, since a lane reaching zero would otherwise swap in the new
    // clip and fade up again during the stop.
    for (PCMLane* l : {&state_.a, &state_.b}) {
        l->pendingClip = nullptr;
        l->pendingPlaylist.reset();
    }
    // During a chime the lanes are already faded out, so only the chime's ramp has to fall. A
    // repeated stop aims the ramp anew with the new length.
    if (state_.phase == PlaybackPhase::chime || state_.phase == PlaybackPhase::stoppingChime) {
        state_.chimeRamp.aim(0, fadeOutFrames);
        state_.phase = PlaybackPhase::stoppingChime;
    } else {
        state_.a.ramp.aim(0, fadeOutFrames);
        state_.b.ramp.aim(0, fadeOutFrames);
        // A chime still waiting for the background to fade is given up here, before it has been
        // counted or reported as started.
        state_.chime = nullptr;
        state_.phase = PlaybackPhase::stoppingBackground;
    }
}

void PCMPlaybackMixer::appendPlaylists(const std::vector<PCMPlaylistAppend>& appends) {
    PCMPlaylistAppend::validate(appends, sampleRate_, route_);
    const PlaybackPhase p = state_.phase;
    if (p != PlaybackPhase::background && p != PlaybackPhase::fadingForChime && p != PlaybackPhase::chime) {
        fail(PCMPlaybackError::Case::notPlaying);
    }
    // Appends are applied to copies and installed together at the end, so a failure on the second
    // one does not leave the first in place.
    std::optional<PlaylistLaneState> copyA = state_.a.playlist;
    std::optional<PlaylistLaneState> copyB = state_.b.playlist;
    for (const PCMPlaylistAppend& append : appends) {
        if (lane(append.source).pendingClip) fail(PCMPlaybackError::Case::transitionBusy);
        std::optional<PlaylistLaneState>& copy = append.source == PlaybackSource::a ? copyA : copyB;
        // The append names the content it was made for. A lane without a playlist, or one whose
        // content has changed since, is refused.
        if (!copy || copy->definition().contentID() != append.expectedContentID()) {
            throw PCMPlaylistAppendError(PCMPlaylistAppendError::Case::stalePlaylist);
        }
        copy->applyAppend(append.replacement);
    }
    state_.a.playlist = std::move(copyA);
    state_.b.playlist = std::move(copyB);
}

std::vector<StereoFrame> PCMPlaybackMixer::render(std::int64_t frameCount) {
    // Holds the command cursor as well, so after a failure the commands run during this block
    // count as not yet run and come due again in the next render.
    State saved = state_;
    // Absent after a failure too: the previous block's events must not read as this block's.
    lastRenderEvents_.reset();
    PCMRenderEventCollector events;
    std::vector<StereoFrame> out;
    try {
        renderScheduledBlock(frameCount, events, out);
    } catch (...) {
        state_ = std::move(saved);
        throw;
    }
    // `saved` is still intact on this path and supplies the block's first frame. A request for 0
    // frames gives an empty `out` and leaves the events absent.
    if (!out.empty()) lastRenderEvents_ = events.finish(saved.renderedFrames, state_.renderedFrames);
    return out;
}

// Alternates between running due commands and rendering up to the next one. At frame 1000, with
// 480 frames wanted and a command at 1200, it renders 200 frames, runs the command, then renders
// 280. A command at 1480 waits for the next render, because the block is full before the loop
// looks at it.
void PCMPlaybackMixer::renderScheduledBlock(std::int64_t frameCount, PCMRenderEventCollector& events,
                                            std::vector<StereoFrame>& out) {
    if (frameCount < 0 || frameCount > sampleRate_ * 60) fail(PCMPlaybackError::Case::invalidDuration);
    if (frameCount == 0) return;
    out.reserve(static_cast<std::size_t>(frameCount));
    if (commands_->empty()) return renderBlock(frameCount, events, out);
    while (static_cast<std::int64_t>(out.size()) < frameCount) {
        const std::int64_t wanted = frameCount - static_cast<std::int64_t>(out.size());
        std::int64_t chunk = wanted;
        const std::int64_t next = state_.commandCursor.next;
        if (next >= 0 && next < static_cast<std::int64_t>(commands_->size())) {
            const PCMPlaybackCommand& command = (*commands_)[static_cast<std::size_t>(next)];
            if (command.frame == state_.renderedFrames) {
                execute(command);
                // Goes round again without rendering, so several commands stamped with the same
                // frame all run before that frame is made. This relies on `execute` recording the
                // command in the cursor.
                continue;
            }
            chunk = std::min(command.frame - state_.renderedFrames, wanted);
            // A distance below 1 means the next command lies behind the frames already rendered;
            // throwing makes `render` undo the whole block.
            if (chunk < 1) throw PCMCommandError(PCMCommandError::Case::invalidPlan);
        }
        renderBlock(chunk, events, out);
    }
}

// Runs one command as a unit: it either takes full effect or is undone and recorded with its
// error, and rendering goes on in both cases.
void PCMPlaybackMixer::execute(const PCMPlaybackCommand& command) {
    State saved = state_;
    std::exception_ptr error;
    try {
        std::visit(
            [this, &command](const auto& action) {
                using A = std::decay_t<decltype(action)>;
                if constexpr (std::is_same_v<A, PCMPlaybackCommand::SwitchPlaylist>) {
                    switchPlaylist(action.playlist, action.source, action.fadeOutFrames, action.fadeInFrames);
                } else if constexpr (std::is_same_v<A, PCMPlaybackCommand::AppendPlaylists>) {
                    appendPlaylists(action.appends);
                } else if constexpr (std::is_same_v<A, PCMPlaybackCommand::Stop>) {
                    stop(action.fadeOutFrames);
                } else {
                    if (!action.source) fail(PCMPlaybackError::Case::invalidClip);
                    // Reading the first frame now lets an unreadable or out-of-range chime be
                    // rejected as a command, instead of failing the render once the background has
                    // faded out.
                    const StereoFrame first = action.source->frame(0);
                    if (!validSample(first.left) || !validSample(first.right)) {
                        fail(PCMPlaybackError::Case::invalidFrame);
                    }
                    playChime(action.source, action.fadeOutFrames, action.resumeFadeInFrames);
                    // Must follow `playChime`, which clears the id.
                    state_.chimeCommandID = command.id;
                }
            },
            command.action);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the command, so it fails the whole render
        // rather than marking the command as rejected.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) state_ = std::move(saved);
    // The cursor is part of `state_`, so recording has to come after the rollback or it would be
    // undone with the rest.
    state_.commandCursor.record(command, error);
}

void PCMPlaybackMixer::renderBlock(std::int64_t frameCount, PCMRenderEventCollector& events,
                                   std::vector<StereoFrame>& out) {
    if (frameCount < 0 || frameCount > sampleRate_ * 60) fail(PCMPlaybackError::Case::invalidDuration);
    if (frameCount == 0) return;
    if (rendersLanes(state_.phase)) {
        // Gives playlist lanes a chance to open their next track once per block, ahead of the
        // frame loop.
        state_.a.prepare(state_.renderedFrames);
        if (usesLaneB()) state_.b.prepare(state_.renderedFrames);
    }
    for (std::int64_t i = 0; i < frameCount; ++i) {
        // The first call catches ramps already at rest, for example after a command between two
        // blocks. The second catches a fade that this frame finished; `renderedFrames` has moved
        // on by then, so its events carry the index of the next frame, and the phase is up to date
        // when the block ends.
        advancePhaseIfReady(events);
        out.push_back(outputFrame(events));
        ++state_.renderedFrames;
        advancePhaseIfReady(events);
    }
}

// While stopped neither branch applies, so the frame is silent, but `renderBlock` still counts it
// and command frames keep coming due.
StereoFrame PCMPlaybackMixer::outputFrame(PCMRenderEventCollector& events) {
    float left = 0;
    float right = 0;
    const PlaybackPhase phase = state_.phase;
    if (rendersLanes(phase)) {
        const StereoFrame a = state_.a.next(state_.renderedFrames, PlaybackSource::a, events);
        switch (route_) {
            case PlaybackRoute::stereoA:
                left = a.left;
                right = a.right;
                break;
            case PlaybackRoute::independentMono: {
                const StereoFrame b = state_.b.next(state_.renderedFrames, PlaybackSource::b, events);
                // Each lane is averaged down to one channel: a lane A frame of 0.6 and 0.2 gives
                // 0.4 on the left, and lane B does the same for the right.
                left = (a.left + a.right) * 0.5f;
                right = (b.left + b.right) * 0.5f;
                break;
            }
            case PlaybackRoute::mix: {
                const StereoFrame b = state_.b.next(state_.renderedFrames, PlaybackSource::b, events);
                left = a.left + b.left;
                right = a.right + b.right;
                break;
            }
        }
    } else if (phase == PlaybackPhase::chime || phase == PlaybackPhase::stoppingChime) {
        // A chime reaches both channels as it is, whatever the route; lane gains do not apply.
        const StereoFrame c = chimeFrame(events);
        left = c.left;
        right = c.right;
    }
    // Catches NaN or infinity from a source before it reaches the output; the throw undoes the
    // block. Finite values are not clamped.
    if (!std::isfinite(left) || !std::isfinite(right)) fail(PCMPlaybackError::Case::invalidFrame);
    return StereoFrame(left * masterGain_, right * masterGain_);
}

StereoFrame PCMPlaybackMixer::chimeFrame(PCMRenderEventCollector& events) {
    if (!state_.chime) return StereoFrame::silence();
    const float gain = static_cast<float>(state_.chimeRamp.step());
    StereoFrame frame = state_.chime->frame(state_.chimeCursor);
    ++state_.chimeCursor;
    frame.left *= gain;
    frame.right *= gain;
    if (state_.chimeCursor == state_.chime->frameCount()) {
        // `renderBlock` has not counted this frame yet, hence the 1. A 3-frame chime starting at
        // frame 100 fills 100 to 102 and completes at 103.
        const std::int64_t after = state_.renderedFrames + 1;
        if (state_.phase == PlaybackPhase::chime) {
            events.chime(PCMChimeEventKind::completed, state_.chimeCommandID, state_.chime->id(), after);
            checked::saturatingIncrement(state_.chimesCompleted);
            // The lanes are still marked as paused, which is how a bare-source lane knows to
            // record `resumed` on its next frame.
            state_.a.ramp.aim(1, state_.resumeFadeIn);
            state_.b.ramp.aim(1, state_.resumeFadeIn);
            state_.phase = PlaybackPhase::background;
        } else {
            // The chime ran out before its fade-out did. The stop takes effect at once, and the
            // chime is neither counted nor reported as completed.
            interruptBackground(after, events);
            state_.phase = PlaybackPhase::stopped;
        }
        // Cleared only after the events above have used its id.
        state_.chime = nullptr;
    }
    return frame;
}

void PCMPlaybackMixer::advancePhaseIfReady(PCMRenderEventCollector& events) {
    const bool lanesAtRest = state_.a.ramp.atRest() && (!usesLaneB() || state_.b.ramp.atRest());
    switch (state_.phase) {
        case PlaybackPhase::fadingForChime:
            if (!lanesAtRest) return;
            for (PlaybackSource s : {PlaybackSource::a, PlaybackSource::b}) {
                if (s == PlaybackSource::b && !usesLaneB()) continue;
                PCMLane& l = lane(s);
                // A lane that is not active, such as one whose loop ended on the previous frame,
                // has nothing to pause and will record `started` after the chime.
                if (l.activity.active && !l.activity.paused) {
                    events.record(PCMTrackEventKind::paused, s, l.clip->id(), state_.renderedFrames,
                                  PCMTrackEventReason::chime);
                    l.activity.paused = true;
                }
            }
            state_.phase = PlaybackPhase::chime;
            checked::saturatingIncrement(state_.chimesStarted);
            if (state_.chime) {
                events.chime(PCMChimeEventKind::started, state_.chimeCommandID, state_.chime->id(),
                             state_.renderedFrames);
            }
            return;
        case PlaybackPhase::stoppingBackground:
            if (!lanesAtRest) return;
            interruptBackground(state_.renderedFrames, events);
            state_.phase = PlaybackPhase::stopped;
            return;
        case PlaybackPhase::stoppingChime:
            // The stop ends here when the fade finishes first; if the chime runs out first,
            // `chimeFrame` has already ended it.
            if (!state_.chimeRamp.atRest()) return;
            interruptBackground(state_.renderedFrames, events);
            state_.chime = nullptr;
            state_.phase = PlaybackPhase::stopped;
            return;
        // The remaining phases do not wait for a ramp: `background` and `stopped` change through
        // the playing operations, and a chime ends by its length in `chimeFrame`.
        default:
            return;
    }
}

// Lanes paused by a chime are still active, so they are reported as interrupted too. Clearing the
// activity makes a bare-source lane record `started` after a restart; its cursor is left alone.
void PCMPlaybackMixer::interruptBackground(std::int64_t frame, PCMRenderEventCollector& events) {
    for (PlaybackSource s : {PlaybackSource::a, PlaybackSource::b}) {
        if (s == PlaybackSource::b && !usesLaneB()) continue;
        PCMLane& l = lane(s);
        if (l.activity.active) {
            events.record(PCMTrackEventKind::interrupted, s, l.clip->id(), frame, PCMTrackEventReason::stop);
        }
        l.activity = PCMTrackActivity{};
    }
}

PlaybackSnapshot PCMPlaybackMixer::snapshot() const {
    return PlaybackSnapshot{state_.phase,        state_.a.clip->id(),   state_.b.clip->id(),
                            state_.a.cursor,     state_.b.cursor,       state_.chimesStarted,
                            state_.chimesCompleted, state_.renderedFrames};
}

PCMPlanningState PCMPlaybackMixer::planningState() const {
    PCMPlanningState s;
    s.frame = state_.renderedFrames;
    if (state_.a.playlist) {
        s.playlistA = state_.a.playlist->definition().id();
        s.playlistContentA = state_.a.playlist->definition().contentID();
    }
    if (usesLaneB() && state_.b.playlist) {
        s.playlistB = state_.b.playlist->definition().id();
        s.playlistContentB = state_.b.playlist->definition().contentID();
    }
    // A fade-in counts as busy as well, so after `start` with a fade the transition lasts until
    // the ramps are at rest, even though the phase is already `background`.
    const auto busy = [](const PCMLane& l) { return l.pendingClip != nullptr || !l.ramp.atRest(); };
    s.transitionInProgress = state_.phase != PlaybackPhase::background || busy(state_.a) ||
                             (usesLaneB() && busy(state_.b));
    return s;
}

std::optional<PlaylistDiagnostics> PCMPlaybackMixer::playlistDiagnostics(PlaybackSource source) const {
    const PCMLane& l = source == PlaybackSource::a ? state_.a : state_.b;
    if (!l.playlist) return std::nullopt;
    return l.playlist->diagnostics();
}

}  // namespace sorvanti

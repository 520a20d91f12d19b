/*
 * Produces one background lane's audio, frame by frame. A switch waits in the pending fields until
 * the ramp has run out; `next` then swaps it in and aims the ramp back at 1. A bare source loops
 * here, while a playlist gets `clip`, `cursor` and `activity` and supplies the frame itself.
 */
#include "SorvantiCore/PCMLane.h"

namespace sorvanti {

StereoFrame PCMLane::next(std::int64_t outputFrame, PlaybackSource source, PCMRenderEventCollector& events) {
    if (pendingClip && ramp.remaining == 0) {
        if (activity.active) {
            events.record(PCMTrackEventKind::interrupted, source, clip->id(), outputFrame,
                          PCMTrackEventReason::replacement);
        }
        activity = PCMTrackActivity{};
        clip = std::move(pendingClip);
        pendingClip = nullptr;
        cursor = 0;
        playlist = std::move(pendingPlaylist);
        // A moved-from optional still holds a value, so without this a later bare-source switch
        // would install it as a playlist.
        pendingPlaylist.reset();
        ramp.aim(1, switchFadeIn);
    }
    const double rampGain = ramp.step();
    const float g = static_cast<float>(gain * rampGain);
    StereoFrame frame;
    if (!playlist) {
        frame = clip->frame(cursor);
        if (!activity.active) {
            events.record(PCMTrackEventKind::started, source, clip->id(), outputFrame);
        } else if (activity.paused) {
            events.record(PCMTrackEventKind::resumed, source, clip->id(), outputFrame, PCMTrackEventReason::chime);
        }
        activity.active = true;
        activity.paused = false;
        cursor = (cursor + 1) % clip->frameCount();
        // With 3 frames the cursor runs 0, 1, 2, 0: the end is stamped one past the last frame,
        // and the next call records a new start.
        if (cursor == 0) {
            events.record(PCMTrackEventKind::ended, source, clip->id(), outputFrame + 1);
            activity.active = false;
        }
    } else {
        frame = playlist->next(clip, cursor, outputFrame, source, activity, events);
    }
    frame.left *= g;
    frame.right *= g;
    return frame;
}

void PCMLane::prepare(std::int64_t outputFrame) {
    if (playlist) playlist->prepare(clip->id(), outputFrame);
}

}  // namespace sorvanti

#pragma once

#include <optional>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"
#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/PlaybackPlannedStart.h"
#include "SorvantiCore/PlaybackSnapshot.h"

namespace sorvanti {

// The releases taken over in place because each only appended tracks to the playlists of the
// one before, oldest first and never empty; the newest plans the future. Turns them and the
// producer's planning state into the complete command list for the unprepared frames: first a
// command that brings each lane's running playlist up to the newest content, then the newest
// programme's reconciliation. An immutable value; a pure computation that build operations run
// on the producer's queue, any thread.
class RetainedReleasePlan {
public:
    static constexpr std::string_view appendCommandPrefix = "retained-append-";

    explicit RetainedReleasePlan(SelectedHotelRelease initial);

    // The same releases with `newer` appended as the newest.
    RetainedReleasePlan appending(SelectedHotelRelease newer) const;

    const std::vector<SelectedHotelRelease>& programs() const { return programs_; }
    const SelectedHotelRelease& newest() const { return programs_.back(); }

    // The adoption command for `state`, or none when every examined lane plays the newest
    // content: lane a, then lane b unless the newest route is "stereoA". For a lane that plays
    // older content, an append from the newest retained release holding exactly that content to
    // the newest release's playlist of the same id. The command has a fresh identity, the id
    // "retained-append-<UPPER-CASE UUID>" (fresh on every call) and state.frame. Throws
    // HotelReleasePlanFailure::unknownContent (a lane without playlist or content, or content no
    // retained release holds), LocalHotelProgramError::missingPlaylist (the newest programme
    // lacks the playing playlist), and the errors of the playlists and of PCMPlaylistAppend.
    std::optional<PCMPlaybackCommand> appendCommand(const PCMPlanningState& state) const;

    // Commands from state.frame on, anchored at a clock mapping validated against `current`: a
    // continuous extent plans the rolling horizon at state.frame (its errors first), a finite one
    // up to its end frame; the adoption command, when there is one, comes first. Throws what
    // appendCommand, the horizon and the newest programme's reconciliation throw (among them
    // PCMPlaybackError::transitionBusy and LocalHotelProgramError::wrongDraft).
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackClockMapping& mapping,
                                              const PlaybackClockObservation& current, const PlaybackExtent& extent,
                                              const HotelReleaseRollingPlan& rolling) const;
    // The same anchored at a planned start, for recovery.
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackPlannedStart& plannedStart,
                                              const PlaybackExtent& extent,
                                              const HotelReleaseRollingPlan& rolling) const;

private:
    std::vector<SelectedHotelRelease> programs_;
};

}  // namespace sorvanti

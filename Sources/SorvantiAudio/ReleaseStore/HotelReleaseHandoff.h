#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"
#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiCore/PlaybackSnapshot.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

class HotelReleaseHandoffError : public Error {
    SORVANTI_ERROR_CASES(HotelReleaseHandoffError, wrongHotel, staleInstalledSelection, stalePlayingSelection,
                         backwardsSelection, unsupportedChange)
};

// How one playlist of a target release differs from the playing one.
struct HotelPlaylistContentChange {
    enum class Kind { added, removed, appended, replaced };

    std::string playlistID;
    Kind kind = Kind::replaced;
    // For `appended`: the source hashes added at the end, in playlist order; empty otherwise.
    std::vector<std::string> appendedSourceHashes{};

    friend bool operator==(const HotelPlaylistContentChange&, const HotelPlaylistContentChange&) = default;
};

// "added", "removed", "appended", "replaced".
std::string_view rawValue(HotelPlaylistContentChange::Kind kind);
// The kind whose raw value is exactly `text`; none for any other text.
std::optional<HotelPlaylistContentChange::Kind> hotelPlaylistContentChangeKind(std::string_view text);

// How a target release differs from the release that plays, and the one command that adopts it
// in place when it differs only by tracks appended to playlists. Built by the download inbox
// installer before it activates a download, and by the calendar playback when a newly prepared
// release is offered to it. A value; any thread may read it.
//
// The playlists of each release are indexed by ID and its assets by source hash. A release that
// names a playlist ID or an asset source hash twice (prepared releases never do) cannot be
// compared and is refused as unsupportedChange when the draft is built.
class HotelReleaseHandoffDraft {
public:
    // Checks, in order: equal hotel IDs of the two selections (wrongHotel); an observed selection
    // equal to the target's (staleInstalledSelection); a target generation not below the playing
    // one, and equal selections when the generations are equal (backwardsSelection). Then
    // classifies the differences. Throws unsupportedChange for a release with duplicate playlist
    // IDs or asset source hashes.
    HotelReleaseHandoffDraft(const SelectedHotelRelease& playing, SelectedHotelRelease target,
                             const std::optional<HotelReleaseSelection>& observedSelection);

    const HotelReleaseSelection& playingSelection() const { return playingSelection_; }
    const SelectedHotelRelease& target() const { return target_; }
    // True when anything of the programme other than its hotel, revision and playlists differs.
    bool configurationChanged() const { return configurationChanged_; }
    // One entry per playlist that differs, ascending by playlist ID (bytes).
    const std::vector<HotelPlaylistContentChange>& playlistChanges() const { return playlistChanges_; }
    const LocalHotelProgram& playingProgram() const { return playingProgram_; }

    // No configuration change and every playlist change `appended` (also when there is none).
    bool isAppendOnly() const;

    // Throws stalePlayingSelection unless `playing` equals playingSelection(), then
    // staleInstalledSelection unless `observedSelection` equals the target's selection.
    void revalidate(const HotelReleaseSelection& playing,
                    const std::optional<HotelReleaseSelection>& observedSelection) const;

    // The appendPlaylists command (new identity, the given `id`, at state.frame) that extends
    // the lanes of `state` still playing the playing content to the target content; none when
    // every lane already plays the target content. Lane a, and lane b unless the playing route
    // is "stereoA", must name a playlist with its content. Throws unsupportedChange (not append
    // only), stalePlayingSelection (a lane missing, unknown to either programme, playing other
    // content, or a playlist without an `appended` change), PCMPlaybackError transitionBusy
    // (only when there is something to append), and the playlist builders' errors.
    std::optional<PCMPlaybackCommand> appendCommand(const std::string& id, const PCMPlanningState& state) const;

    // revalidate, then the target programme's reconciliation adopting the append command with
    // the ID "release-append-<UPPER-CASE UUID>". Throws what those throw.
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const HotelReleaseSelection& playing,
                                              const std::optional<HotelReleaseSelection>& observedSelection,
                                              const PlaybackClockMapping& mapping,
                                              const PlaybackClockObservation& current, std::int64_t totalFrames) const;

private:
    HotelReleaseSelection playingSelection_;
    SelectedHotelRelease target_;
    bool configurationChanged_ = false;
    std::vector<HotelPlaylistContentChange> playlistChanges_;
    LocalHotelProgram playingProgram_;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiCore/DailySchedule.h"
#include "SorvantiCore/PCMPlaylist.h"
#include "SorvantiCore/PlaybackRoute.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Failures of a local programme: its definition (`invalidDefinition` programme-level rules,
// `invalidLibrary` playlist-level rules, `missingPlaylist`, `fileTooLarge`,
// `chimesNotSupported`), its preparation (`assetChanged`) and its playback (`wrongDraft`,
// `unresolvedDraft`, `playlistContentMismatch`).
class LocalHotelProgramError : public Error {
    SORVANTI_ERROR_CASES(LocalHotelProgramError, invalidDefinition, invalidLibrary, missingPlaylist, fileTooLarge,
                         chimesNotSupported, wrongDraft, unresolvedDraft, assetChanged, playlistContentMismatch)
};

// One playlist of a programme: its tracks named by the SHA-256 of their source audio, in play
// order. Stored unchecked; LocalHotelProgram::validateDefinition checks it. Built with named
// fields: {.id = "day", .sourceHashes = {...}, .seed = 7}.
struct LocalPlaylistDefinition {
    std::string id{};
    std::vector<std::string> sourceHashes{};
    PlaylistOrder order = PlaylistOrder::inOrder;
    std::uint64_t seed = 0;
    std::int64_t edgeFadeFrames = 0;
    std::optional<PlaylistNormalization> normalization{};

    // The JSON object; "normalization" left out when absent.
    JsonValue toJson() const;
    // Requires every key but "normalization" (absent or null: none); other keys ignored.
    // Throws JsonError (also outOfRange for an unknown order text).
    static LocalPlaylistDefinition fromJson(const JsonObjectReader& object);

    friend bool operator==(const LocalPlaylistDefinition&, const LocalPlaylistDefinition&) = default;
};

// A hotel's background-music programme: lane schedules, route, gains, fades and playlists; all
// frame counts at 48000 Hz. Stored unchecked; LocalHotelProgram::validateDefinition checks it.
// Built with named fields (lane a has no default and must be named):
// {.schemaVersion = 1, .hotelID = "hotel", .a = schedule, .gainA = 0.8, .playlists = {...}}.
struct LocalHotelProgramDefinition {
    std::int64_t schemaVersion = 0;
    std::string deploymentStatus{};
    std::string hotelID{};
    std::string revision{};
    PlaybackRoute route = PlaybackRoute::stereoA;
    DailySchedule a;
    std::optional<DailySchedule> b{};
    bool chimesEnabled = false;
    double gainA = 0;
    double gainB = 0;
    double masterGain = 0;
    std::int64_t startupFadeFrames = 0;
    std::int64_t changeFadeOutFrames = 0;
    std::int64_t changeFadeInFrames = 0;
    std::vector<LocalPlaylistDefinition> playlists{};

    // The JSON object; "b" left out when absent. Throws JsonError nonFinite for a non-finite
    // gain.
    JsonValue toJson() const;
    // Requires every key but "b" (absent or null: none); other keys ignored. Throws JsonError
    // and, from the schedules, ScheduleError.
    static LocalHotelProgramDefinition fromJson(const JsonObjectReader& object);
    static LocalHotelProgramDefinition decode(std::string_view bytes);

    friend bool operator==(const LocalHotelProgramDefinition&, const LocalHotelProgramDefinition&) = default;
};

}  // namespace sorvanti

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
// order. Stored unchecked; LocalHotelProgram::validateDefinition checks it.
struct LocalPlaylistDefinition {
    std::string id;
    std::vector<std::string> sourceHashes;
    PlaylistOrder order = PlaylistOrder::inOrder;
    std::uint64_t seed = 0;
    std::int64_t edgeFadeFrames = 0;
    std::optional<PlaylistNormalization> normalization;

    LocalPlaylistDefinition(std::string id, std::vector<std::string> sourceHashes, PlaylistOrder order,
                            std::uint64_t seed, std::int64_t edgeFadeFrames,
                            std::optional<PlaylistNormalization> normalization)
        : id(std::move(id)), sourceHashes(std::move(sourceHashes)), order(order), seed(seed),
          edgeFadeFrames(edgeFadeFrames), normalization(std::move(normalization)) {}

    // The JSON object; "normalization" left out when absent.
    JsonValue toJson() const;
    // Requires every key but "normalization" (absent or null: none); other keys ignored.
    // Throws JsonError (also outOfRange for an unknown order text).
    static LocalPlaylistDefinition fromJson(const JsonObjectReader& object);

    friend bool operator==(const LocalPlaylistDefinition&, const LocalPlaylistDefinition&) = default;
};

// A hotel's background-music programme: lane schedules, route, gains, fades and playlists; all
// frame counts at 48000 Hz. Stored unchecked; LocalHotelProgram::validateDefinition checks it.
struct LocalHotelProgramDefinition {
    std::int64_t schemaVersion;
    std::string deploymentStatus;
    std::string hotelID;
    std::string revision;
    PlaybackRoute route;
    DailySchedule a;
    std::optional<DailySchedule> b;
    bool chimesEnabled;
    double gainA;
    double gainB;
    double masterGain;
    std::int64_t startupFadeFrames;
    std::int64_t changeFadeOutFrames;
    std::int64_t changeFadeInFrames;
    std::vector<LocalPlaylistDefinition> playlists;

    LocalHotelProgramDefinition(std::int64_t schemaVersion, std::string deploymentStatus, std::string hotelID,
                                std::string revision, PlaybackRoute route, DailySchedule a,
                                std::optional<DailySchedule> b, bool chimesEnabled, double gainA, double gainB,
                                double masterGain, std::int64_t startupFadeFrames, std::int64_t changeFadeOutFrames,
                                std::int64_t changeFadeInFrames, std::vector<LocalPlaylistDefinition> playlists)
        : schemaVersion(schemaVersion), deploymentStatus(std::move(deploymentStatus)), hotelID(std::move(hotelID)),
          revision(std::move(revision)), route(route), a(std::move(a)), b(std::move(b)),
          chimesEnabled(chimesEnabled), gainA(gainA), gainB(gainB), masterGain(masterGain),
          startupFadeFrames(startupFadeFrames), changeFadeOutFrames(changeFadeOutFrames),
          changeFadeInFrames(changeFadeInFrames), playlists(std::move(playlists)) {}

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

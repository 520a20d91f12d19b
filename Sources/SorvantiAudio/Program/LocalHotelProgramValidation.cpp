/*
 * Checks a hotel program definition and turns it into a schedule planner, the playlists its
 * schedules name and the source hashes to verify. The first rule that fails throws, so no partial
 * result is returned. Scalar settings are checked first, then the planner is built from the
 * schedules, then the playlists are checked and recorded by id. The ids found in the planner are
 * matched against those records last, and the result is assembled from both.
 */
#include <cmath>

#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

constexpr std::int64_t maximumFadeFrames = 2880000;
constexpr std::int64_t maximumEdgeFadeFrames = 480000;
constexpr std::size_t maximumPlaylists = 256;
constexpr std::size_t maximumHashes = 10000;

void require(bool condition, LocalHotelProgramError::Case failure) {
    if (!condition) throw LocalHotelProgramError(failure);
}

// Both bounds are included; NaN and the infinities fail.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

// Accepts exactly 64 lowercase hex digits. Uppercase is refused, so a digest has one spelling and
// plain text comparison is enough to find duplicates.
bool LocalHotelProgram::validHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

LocalHotelProgram::ValidatedDefinition LocalHotelProgram::validateDefinition(
    const LocalHotelProgramDefinition& definition, bool verifyEveryPlaylist) {
    using Case = LocalHotelProgramError::Case;
    using NormalizationCase = PlaylistNormalizationError::Case;
    const bool usesB = definition.route != PlaybackRoute::stereoA;

    require((definition.schemaVersion == 1 || definition.schemaVersion == 2) &&
                definition.deploymentStatus == "developmentOnly",
            Case::invalidDefinition);
    // On the stereoA route a missing b is fine, and one that is present is left out of the planner
    // below.
    require(!usesB || definition.b.has_value(), Case::invalidDefinition);
    require(within(definition.gainA, 0, 1) && within(definition.gainB, 0, 1) && within(definition.masterGain, 0, 0.5),
            Case::invalidDefinition);
    for (std::int64_t fade : {definition.startupFadeFrames, definition.changeFadeOutFrames,
                              definition.changeFadeInFrames}) {
        require(fade >= 0 && fade <= maximumFadeFrames, Case::invalidDefinition);
    }
    require(!definition.chimesEnabled, Case::chimesNotSupported);

    HotelSchedulePlanner planner(definition.hotelID, definition.revision, definition.a,
                                 usesB ? definition.b : std::nullopt);

    require(!definition.playlists.empty() && definition.playlists.size() <= maximumPlaylists, Case::invalidLibrary);
    std::map<std::string, LocalPlaylistDefinition> recorded;
    std::size_t totalHashes = 0;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        require(!text::isBlank(playlist.id) && playlist.id.size() <= 128, Case::invalidLibrary);
        // The check comes before the emplace at the end of the loop, which would silently keep the
        // first playlist of a repeated id.
        require(!recorded.contains(playlist.id), Case::invalidLibrary);
        const std::vector<std::string>& hashes = playlist.sourceHashes;
        require(!hashes.empty() && hashes.size() <= maximumHashes, Case::invalidLibrary);
        std::set<std::string> seen;
        for (const std::string& hash : hashes) {
            require(validHash(hash) && seen.insert(hash).second, Case::invalidLibrary);
        }
        require(playlist.edgeFadeFrames >= 0 && playlist.edgeFadeFrames <= maximumEdgeFadeFrames,
                Case::invalidLibrary);
        if (definition.schemaVersion == 2) {
            if (!playlist.normalization) throw PlaylistNormalizationError(NormalizationCase::missingMeasurement);
            const std::vector<TrackLoudness>& tracks = playlist.normalization->tracks;
            bool matches = tracks.size() == hashes.size();
            // Equal sizes are established first, so hashes[i] stays in range. Tracks must follow
            // the order of sourceHashes, not merely hold the same set.
            for (std::size_t i = 0; matches && i < tracks.size(); ++i) matches = tracks[i].sourceSHA256 == hashes[i];
            if (!matches) throw PlaylistNormalizationError(NormalizationCase::unexpectedMeasurement);
        } else if (playlist.normalization) {
            throw PlaylistNormalizationError(NormalizationCase::missingMeasurement);
        }
        totalHashes += hashes.size();
        // The cap also applies to the sum, and a hash listed by two playlists counts twice. Two
        // playlists of 6000 hashes each pass the check on their own size, but the second brings
        // the total to 12000 and fails.
        require(totalHashes <= maximumHashes, Case::invalidLibrary);
        recorded.emplace(playlist.id, playlist);
    }

    std::set<std::string> named;
    for (const ScheduleEntry& entry : planner.a().entries()) named.insert(entry.playlistID);
    if (planner.b()) {
        for (const ScheduleEntry& entry : planner.b()->entries()) named.insert(entry.playlistID);
    }
    // Every scheduled id must have a record, which is what keeps recorded.at below from throwing.
    for (const std::string& id : named) require(recorded.contains(id), Case::missingPlaylist);

    ValidatedDefinition result{std::move(planner), {}, {}};
    for (const std::string& id : named) result.playlists.emplace(id, recorded.at(id));
    // Schema 2 verifies the hashes of unscheduled playlists too, whatever the caller asked for.
    // With schema 1 and the flag off, only the scheduled ones count.
    const bool everyPlaylist = verifyEveryPlaylist || definition.schemaVersion == 2;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        if (everyPlaylist || named.contains(playlist.id)) {
            result.hashesToVerify.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
        }
    }
    return result;
}

}  // namespace sorvanti

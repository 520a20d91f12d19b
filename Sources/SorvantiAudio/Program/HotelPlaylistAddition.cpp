/*
 * Works out what a programme becomes when sources are appended to the playlist of one schedule
 * slot. The constructor checks the request by itself; plan then checks it against a definition,
 * from the hotel through the slot and its playlist to the measurements and the size limit. The
 * input definition stays untouched: changes go into a copy, made only once there is something to
 * append. The copy's revision is computed last, over the extended content.
 */
#include "SorvantiAudio/Program/HotelPlaylistAddition.h"

#include <algorithm>
#include <map>
#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelPlaylistAdditionError::Case;

// The order of the calls decides which error a request with several faults reports.
void require(bool condition, Case errorCase) {
    if (!condition) throw HotelPlaylistAdditionError(errorCase);
}

}  // namespace

HotelPlaylistAddition::HotelPlaylistAddition(std::string hotelID, PlaybackSource source, TimeOfDay startsAt,
                                             std::string expectedPlaylistID, std::vector<std::string> sourceHashes,
                                             std::vector<TrackLoudness> measurements)
    : hotelID_(std::move(hotelID)), source_(source), startsAt_(startsAt),
      expectedPlaylistID_(std::move(expectedPlaylistID)), sourceHashes_(std::move(sourceHashes)),
      measurements_(std::move(measurements)) {
    require(HotelReleaseFiles::validID(hotelID_) && HotelReleaseFiles::validID(expectedPlaylistID_),
            Case::invalidRequest);
    require(!sourceHashes_.empty() && sourceHashes_.size() <= maximumSources, Case::invalidRequest);
    require(std::all_of(sourceHashes_.begin(), sourceHashes_.end(), HotelReleaseFiles::validHash),
            Case::invalidRequest);
    require(measurements_.size() <= maximumSources, Case::invalidRequest);
    // Two measurements of one source collapse into one set element, so a size below the list's
    // reveals a repeat.
    std::set<std::string> measured;
    for (const auto& measurement : measurements_) measured.insert(measurement.sourceSHA256);
    require(measured.size() == measurements_.size(), Case::invalidRequest);
    const std::set<std::string> sources(sourceHashes_.begin(), sourceHashes_.end());
    // std::includes needs both ranges sorted, which the sets provide; this also rejects a
    // measurement for a source that was not requested.
    require(std::includes(sources.begin(), sources.end(), measured.begin(), measured.end()), Case::invalidRequest);
}

HotelPlaylistAdditionPlan HotelPlaylistAddition::plan(const PreparedHotelRelease& release) const {
    return plan(release.manifest().program);
}

HotelPlaylistAdditionPlan HotelPlaylistAddition::plan(const LocalHotelProgramDefinition& d) const {
    if (d.hotelID != hotelID_) throw HotelReleaseError(HotelReleaseError::Case::wrongHotel);
    // Must come before the next line, which dereferences d.b for any source other than a.
    require(source_ == PlaybackSource::a || d.b.has_value(), Case::missingSlot);
    const DailySchedule& schedule = source_ == PlaybackSource::a ? d.a : *d.b;
    const auto slot = std::find_if(schedule.entries().begin(), schedule.entries().end(),
                                   [&](const ScheduleEntry& e) { return e.startsAt == startsAt_; });
    require(slot != schedule.entries().end(), Case::missingSlot);
    require(slot->playlistID == expectedPlaylistID_, Case::playlistMismatch);
    const auto target = std::find_if(d.playlists.begin(), d.playlists.end(),
                                     [&](const LocalPlaylistDefinition& p) { return p.id == expectedPlaylistID_; });
    require(target != d.playlists.end(), Case::playlistMismatch);
    std::size_t slotsPlayingIt = 0;
    // Both schedules are counted, whichever source was asked for, because an append changes what
    // every slot naming this playlist plays. One slot in a and one in b give 2 and are refused.
    const auto count = [&](const DailySchedule& s) {
        for (const auto& entry : s.entries()) slotsPlayingIt += entry.playlistID == expectedPlaylistID_ ? 1 : 0;
    };
    count(d.a);
    if (d.b) count(*d.b);
    require(slotsPlayingIt == 1, Case::sharedPlaylist);
    require(measurements_.empty() || d.schemaVersion == 2, Case::invalidRequest);

    // A measurement may be sent again for a track that already has one, but only if it is
    // identical; this holds even when nothing ends up being appended.
    if (target->normalization) {
        std::map<std::string, const TrackLoudness*> stored;
        for (const auto& track : target->normalization->tracks) stored.emplace(track.sourceSHA256, &track);
        for (const auto& measurement : measurements_) {
            const auto found = stored.find(measurement.sourceSHA256);
            if (found != stored.end() && !(*found->second == measurement)) {
                throw PlaylistNormalizationError(PlaylistNormalizationError::Case::contentMismatch);
            }
        }
    }

    // With x in the playlist, a request for x, y, y, z appends y, z: present drops x and seen
    // drops the second y.
    const std::set<std::string> present(target->sourceHashes.begin(), target->sourceHashes.end());
    std::vector<std::string> added;
    std::set<std::string> seen;
    for (const auto& hash : sourceHashes_) {
        if (!present.contains(hash) && seen.insert(hash).second) added.push_back(hash);
    }
    // A source listed in two playlists counts twice here, since list lengths are added up and not
    // distinct hashes.
    std::size_t total = added.size();
    for (const auto& playlist : d.playlists) total += playlist.sourceHashes.size();
    require(total <= maximumSources, Case::limitExceeded);
    if (added.empty()) return {d, {}};

    LocalHotelProgramDefinition next = d;
    LocalPlaylistDefinition& playlist = next.playlists[static_cast<std::size_t>(target - d.playlists.begin())];
    // Each appended track needs its own record, or the normalised playlist would hold a track
    // without loudness data. For a playlist without normalisation the measurements are not used.
    if (playlist.normalization) {
        for (const auto& hash : added) {
            const auto measurement =
                std::find_if(measurements_.begin(), measurements_.end(),
                             [&](const TrackLoudness& m) { return m.sourceSHA256 == hash; });
            if (measurement == measurements_.end()) {
                throw PlaylistNormalizationError(PlaylistNormalizationError::Case::missingMeasurement);
            }
            playlist.normalization->tracks.push_back(*measurement);
        }
    }
    playlist.sourceHashes.insert(playlist.sourceHashes.end(), added.begin(), added.end());
    // Hashed with the release's own revision still in place, so the new one names both the old
    // programme and what was appended.
    next.revision = "append-v1-" + HotelReleaseFiles::hash(writeJson(next.toJson(), JsonStyle::compact, JsonSlashes::raw));
    return {std::move(next), std::move(added)};
}

}  // namespace sorvanti

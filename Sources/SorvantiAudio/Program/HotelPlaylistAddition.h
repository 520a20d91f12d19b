#pragma once

#include <string>
#include <vector>

#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/RegisteredHotelRelease.h"
#include "SorvantiCore/DailySchedule.h"
#include "SorvantiCore/PlaybackRoute.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

class HotelPlaylistAdditionError : public Error {
    SORVANTI_ERROR_CASES(HotelPlaylistAdditionError, invalidRequest, missingSlot, playlistMismatch, sharedPlaylist,
                         limitExceeded)
};

// The new programme of an addition and the sources actually appended, in order (empty when
// nothing was new; the definition is then the release's own, revision included).
struct HotelPlaylistAdditionPlan {
    LocalHotelProgramDefinition definition;
    std::vector<std::string> addedSourceHashes;
};

// What the release store reports after registering an addition as a new release.
struct RegisteredHotelAddition {
    RegisteredHotelRelease release;
    HotelReleaseSelection expectedSelection;
    std::string playlistID;
    std::vector<std::string> addedSourceHashes;
};

// A request to append sources to the one playlist that a schedule slot of an installed release
// plays. A validated value; planning is pure and may run on any thread.
class HotelPlaylistAddition {
public:
    static constexpr std::size_t maximumSources = 10000;

    // Throws HotelPlaylistAdditionError::invalidRequest unless both identifiers are valid, there
    // are 1 to 10000 source hashes, each 64 lower-case hexadecimal digits (repeats allowed), at
    // most 10000 measurements with distinct source hashes, each one of the source hashes.
    HotelPlaylistAddition(std::string hotelID, PlaybackSource source, TimeOfDay startsAt,
                          std::string expectedPlaylistID, std::vector<std::string> sourceHashes,
                          std::vector<TrackLoudness> measurements);

    // The release's programme definition with the target playlist extended by the new sources
    // (each once, in request order) under the revision "append-v1-<sha256 of its JSON>". Throws
    // HotelReleaseError::wrongHotel, HotelPlaylistAdditionError (missingSlot, playlistMismatch,
    // sharedPlaylist, invalidRequest for measurements with a schema other than 2,
    // limitExceeded above 10000 sources in all), PlaylistNormalizationError (contentMismatch,
    // missingMeasurement) for a normalised playlist, and JsonError from encoding. Reads only the
    // release's manifest programme; changes nothing.
    HotelPlaylistAdditionPlan plan(const PreparedHotelRelease& release) const;
    HotelPlaylistAdditionPlan plan(const LocalHotelProgramDefinition& definition) const;

    const std::string& hotelID() const { return hotelID_; }
    PlaybackSource source() const { return source_; }
    const TimeOfDay& startsAt() const { return startsAt_; }
    const std::string& expectedPlaylistID() const { return expectedPlaylistID_; }
    const std::vector<std::string>& sourceHashes() const { return sourceHashes_; }
    const std::vector<TrackLoudness>& measurements() const { return measurements_; }

private:
    std::string hotelID_;
    PlaybackSource source_;
    TimeOfDay startsAt_;
    std::string expectedPlaylistID_;
    std::vector<std::string> sourceHashes_;
    std::vector<TrackLoudness> measurements_;
};

}  // namespace sorvanti

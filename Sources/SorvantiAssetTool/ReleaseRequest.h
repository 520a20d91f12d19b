#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"

namespace sorvanti {

// The playlist addition of an "append" request, as written: the lane and time stay text until
// the request is applied, so that their own rules judge them there.
struct ReleaseRequestAddition {
    std::string lane;
    std::string startsAt;
    std::string expectedPlaylistID;
    std::vector<std::string> sourceHashes;
    std::vector<TrackLoudness> measurements;
};

// The request document of `SorvantiAssetTool release`. Plain value.
struct ReleaseRequest {
    std::string operation;
    std::string hotelID;
    std::string releaseStore;
    std::string assetStore;
    std::optional<LocalHotelProgramDefinition> definition;
    std::optional<ReleaseRequestAddition> addition;
    std::optional<HotelReleaseSelection> expectedSelection;

    // Requires "operation", "hotelID", "releaseStore" and "assetStore"; "definition", "addition"
    // and "expectedSelection" may be absent or null; a present nested object is decoded whole,
    // whichever operation uses it. Unknown keys are ignored. Values are not judged here. Throws
    // JsonError, and ScheduleError for a schedule of the definition that is not one.
    static ReleaseRequest decode(std::string_view bytes);
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"

namespace sorvanti {

// What a release holds: its programme definition and the manifests of its assets.
struct HotelReleaseManifest {
    std::int64_t schemaVersion = 1;
    LocalHotelProgramDefinition program;
    std::vector<AssetManifest> assets;
};

// A loaded, verified release: its manifest, the prepared programme and the size of its metadata.
// An immutable value; any thread may share it.
struct PreparedHotelRelease {
    std::string releaseID;
    HotelReleaseManifest manifest;
    LocalHotelProgram program;
    std::int64_t metadataBytes = 0;
};

}  // namespace sorvanti

#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"

namespace sorvanti {

class HotelReleaseStore;
class PreparedCompleteHotelRelease;

// A release whose directory was verified down to every asset byte: its ID, decoded manifest,
// the programme prepared against the release's own assets and the estimate of the memory its
// metadata needs. Only the release store's verification (and the complete release package
// reader, for the background music of its package) makes one. An immutable value; any thread
// may share it.
class PreparedHotelRelease {
public:
    const std::string& releaseID() const { return releaseID_; }
    const HotelReleaseManifest& manifest() const { return manifest_; }
    const LocalHotelProgram& program() const { return program_; }
    std::int64_t metadataBytes() const { return metadataBytes_; }

private:
    friend class HotelReleaseStore;
    friend class PreparedCompleteHotelRelease;

    PreparedHotelRelease(std::string releaseID, HotelReleaseManifest manifest, LocalHotelProgram program,
                         std::int64_t metadataBytes)
        : releaseID_(std::move(releaseID)), manifest_(std::move(manifest)), program_(std::move(program)),
          metadataBytes_(metadataBytes) {}

    std::string releaseID_;
    HotelReleaseManifest manifest_;
    LocalHotelProgram program_;
    std::int64_t metadataBytes_;
};

// A prepared release together with the selection that was live when it was prepared.
struct SelectedHotelRelease {
    HotelReleaseSelection selection;
    PreparedHotelRelease release;
};

}  // namespace sorvanti

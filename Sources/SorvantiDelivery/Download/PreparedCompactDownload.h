#pragma once

#include <filesystem>
#include <string>

#include "SorvantiAudio/Packages/PreparedCompactHotelRelease.h"

namespace sorvanti {

// Reads back the compact release that a compact preparation root's "prepared-record.json"
// names, without lock and network: safe beside a download on the same root, which publishes a
// release before it records it and never removes one. Stateless.
class PreparedCompactDownload {
public:
    static constexpr const char* identityFile = "compact-identity.json";

    PreparedCompactDownload() = delete;

    // The root (standardised) must be a private directory, its identity file and record private
    // files (SyncError invalidState; missing or a link invalidInput); the identity must name
    // this hotel, device and server (invalidState; the pinned anchor is not compared); the
    // record must be a valid compact offer for the hotel (integrity; JsonError passes through);
    // "prepared" and the release's tree private directories (a link or missing invalidInput,
    // else invalidState); the published "manifest.json" exactly the record's size (integrity,
    // before the loader runs). Then the release is loaded and its tree checked; their errors
    // pass through. Nothing on disk changes. The caller's thread; a cancellation ends the load
    // with CancellationError.
    static PreparedCompactHotelRelease load(const std::filesystem::path& root, const std::string& hotelID,
                                            const std::string& deviceID, const std::string& serverURL,
                                            const CancelToken& cancel = {});
};

}  // namespace sorvanti

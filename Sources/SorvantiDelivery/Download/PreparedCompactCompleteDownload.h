#pragma once

#include <filesystem>
#include <string>

#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"

namespace sorvanti {

// Reads back the compact-complete release that a compact-complete preparation root's
// "prepared-record.json" names, without lock and network: the compact runtime, the deployment
// code and the preparation store load what a download published through it. Safe beside a
// download on the same root, which publishes a release before it records it and never removes
// one. Stateless.
class PreparedCompactCompleteDownload {
public:
    static constexpr const char* identityFile = "compact-complete-identity.json";

    PreparedCompactCompleteDownload() = delete;

    // The root (standardised) must be a private directory, its identity file and record private
    // files (SyncError invalidState; missing or a link invalidInput); the identity must name
    // this hotel, device and server (invalidState; the pinned anchor is not compared); the
    // record must be a valid compact-complete offer for the hotel (integrity; JsonError passes
    // through); "prepared" and the release's tree private directories (a link or missing
    // invalidInput, else invalidState); the published "manifest.json" exactly the record's size
    // (integrity, before the loader runs). Then PreparedCompactCompleteRelease::load and the
    // tree check (SyncError integrity for a foreign entry; invalidInput and invalidState for
    // entries that are not private) run; their errors pass through. Nothing on disk changes.
    // The caller's thread; the result reads the published MP3s, which are never removed. A memo
    // goes to the release loader (see PlaybackMP3Pass::inspect); a cancellation ends the load
    // with CancellationError.
    static PreparedCompactCompleteRelease load(const std::filesystem::path& root, const std::string& hotelID,
                                               const std::string& deviceID, const std::string& serverURL,
                                               MP3DecodeMemo* memo = nullptr, const CancelToken& cancel = {});
};

}  // namespace sorvanti

#pragma once

#include <filesystem>
#include <string>

#include "SorvantiAudio/Packages/CompactHotelReleaseManifest.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

class MP3DecodeMemo;

// A compact BGM release package verified down to every byte, with its programme prepared over
// the decoded MP3s and the gains of their loudness receipts. The package directory holds
// exactly "manifest.json" (CompactHotelReleaseManifest, at most 1 MiB), "assets/" (one compact
// MP3 asset directory per source) and "measurements/" (one receipt per source), all private.
// An immutable value made only by `load`; any thread may share it.
class PreparedCompactHotelRelease {
public:
    // Verifies the package at `directory` for the hotel `hotelID` and returns it loaded; the
    // ID must be the SHA-256 of its "manifest.json". Decodes every MP3 once (inspection and
    // 48 kHz preparation together; with a memo, as PlaybackMP3Pass::inspect), several at a time
    // on the shared WorkerPool, with the results and the first failure of the manifest's order;
    // reads only; any thread. A cancellation ends it with CancellationError once the decodes
    // already running end.
    // Throws HotelReleaseError: corruptRelease (a malformed `expectedID`; root, "assets/" or
    // "measurements/" entries other than the listed ones; a size or digest that differs; an
    // asset whose manifest names another source; "manifest.json" changed during the load),
    // invalidManifest and limitExceeded (validate), unsafePath (a missing or non-private file
    // or directory). The errors of reading and listing (HotelReleaseFiles), JSON decoding, the
    // compact asset inspection and preparation (MP3AssetFailure, ...) and the programme
    // preparation (LocalHotelProgram::prepareCompact) pass through unchanged.
    static PreparedCompactHotelRelease load(const std::filesystem::path& directory, const std::string& expectedID,
                                            const std::string& hotelID, MP3DecodeMemo* memo = nullptr,
                                            const CancelToken& cancel = {});

    // The expected ID the package was loaded with: the SHA-256 of its "manifest.json".
    const std::string& releaseID() const { return releaseID_; }
    const CompactHotelReleaseManifest& manifest() const { return manifest_; }
    const LocalHotelProgram& program() const { return program_; }

private:
    PreparedCompactHotelRelease(std::string releaseID, CompactHotelReleaseManifest manifest, LocalHotelProgram program)
        : releaseID_(std::move(releaseID)), manifest_(std::move(manifest)), program_(std::move(program)) {}

    std::string releaseID_;
    CompactHotelReleaseManifest manifest_;
    LocalHotelProgram program_;
};

}  // namespace sorvanti

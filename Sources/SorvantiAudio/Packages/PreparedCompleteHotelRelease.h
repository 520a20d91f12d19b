#pragma once

#include <filesystem>
#include <string>

#include "SorvantiAudio/Packages/CompleteHotelReleaseManifest.h"
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"

namespace sorvanti {

// A complete release package verified down to every byte and cross-reference: the background
// music as a prepared release and the loaded chime candidate. Layout below the package
// directory (directories and files private, as HotelReleaseFiles defines):
//   manifest.json                                   CompleteHotelReleaseManifest, <= 1 MiB
//   bgm/manifest.json                               HotelReleaseManifest, <= 16 MiB
//   bgm/assets/<hash>-pcm48-stereo-f32-v1/          manifest.json, original, playback.caf
//   chimes/manifest.json, chimes/assets/...         the chime candidate (its loader checks it)
// An immutable value made only by `load`; any thread may share it.
class PreparedCompleteHotelRelease {
public:
    // Verifies the package at `directory` for the hotel `hotelID` and returns it loaded; the
    // ID must be the SHA-256 of its "manifest.json". Reads only; any thread.
    // Throws HotelReleaseError: corruptRelease (a malformed `expectedID`; entries other than
    // the expected ones in the package, "bgm", "bgm/assets" or an asset directory; a size or
    // digest that differs; a verified asset manifest other than the listed one; listed files
    // other than exactly those the two halves imply), invalidManifest (a manifest rule; the
    // background music's schema versions, hotel or asset count (1 ... 340); its assets not
    // exactly the referenced tracks, ascending; revision, route, time zone or schedule frames
    // that differ between the halves), limitExceeded (a listed manifest above its limit, a
    // total above 4 GiB, a document above its read limit), unsafePath (a missing or
    // non-private file or directory), storage(errno) (lstat failing otherwise). The errors of
    // reading, listing, JSON decoding, asset verification and hashing, programme preparation
    // and chime candidate loading pass through unchanged. The assets of both halves are
    // verified several at a time on the shared WorkerPool, with the first failure of their
    // order; a cancellation ends the load with CancellationError.
    static PreparedCompleteHotelRelease load(const std::filesystem::path& directory, const std::string& expectedID,
                                             const std::string& hotelID, const CancelToken& cancel = {});

    // The expected ID the package was loaded with: the SHA-256 of its "manifest.json".
    const std::string& releaseID() const { return releaseID_; }
    const CompleteHotelReleaseManifest& manifest() const { return manifest_; }
    // releaseID = bgmReleaseID; metadataBytes = size of "bgm/manifest.json" + 8192 + 512 per
    // asset.
    const PreparedHotelRelease& bgm() const { return bgm_; }
    const PreparedChimeCandidate& chimes() const { return chimes_; }

private:
    PreparedCompleteHotelRelease(std::string releaseID, CompleteHotelReleaseManifest manifest,
                                 PreparedHotelRelease bgm, PreparedChimeCandidate chimes)
        : releaseID_(std::move(releaseID)), manifest_(std::move(manifest)), bgm_(std::move(bgm)),
          chimes_(std::move(chimes)) {}

    std::string releaseID_;
    CompleteHotelReleaseManifest manifest_;
    PreparedHotelRelease bgm_;
    PreparedChimeCandidate chimes_;
};

}  // namespace sorvanti
